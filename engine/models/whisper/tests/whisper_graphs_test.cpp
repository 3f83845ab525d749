// The whisper graphs on tiny random-weight models: agreement with an
// independent PyTorch reference (engine/models/whisper/tests/reference/whisper_ref.py), the
// cached decoding path against the full decoder, flash against soft-max, the
// batched step against single steps, and the builders' argument checks.
#include "engine/models/whisper/whisper_graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/runtime/node_kinds.h"
#include "engine/core/runtime/weights.h"
#include "engine/testing/decoder_checks.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/graph_runner.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "engine/testing/whisper_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace {

using namespace transcribe::whisper;
using engine_test::WhisperFixtureConfig;
using Tok = engine_test::WhisperFixtureTokens;

using LoadedWeights = engine_test::BoundWeightsFile<WhisperHParams, WhisperWeights>;

// Writes a tiny GGUF model under the scratch path, then opens it again through read_hparams and
// bind_weights, so each test goes through the reading and binding code as well as the graphs. The
// graphs are built on the weights held in the returned object, so it has to outlive every graph a
// test computes.
std::unique_ptr<LoadedWeights> load_weights(const WhisperFixtureConfig& config, const std::string& file) {
    transcribe_test::GgufFixture f;
    engine_test::fill_whisper_fixture(f, config);
    auto m = std::make_unique<LoadedWeights>();
    m->open_bound(f.write(engine_test::scratch_path(file)), read_hparams, bind_weights, "whisper");
    return m;
}

using Runner = engine_test::GraphRunner;
using engine_test::causal_mask;
using engine_test::column;
using engine_test::get_f32;
using engine_test::log_softmax;
using engine_test::set_f32;
using engine_test::set_i32;
using engine_test::set_i64;

// Additive mask [n_keys, n_queries]: keys at or beyond `valid` hidden.
std::vector<float> tail_mask(int n_keys, int n_queries, int valid) {
    // Laid out row by row, one row of n_keys values per query, to match ggml's order with the keys
    // in ne[0]. With n_keys 4, n_queries 2 and valid 3 the result is 0, 0, 0, -inf, 0, 0, 0, -inf.
    // When valid reaches n_keys nothing is hidden.
    std::vector<float> m(static_cast<size_t>(n_keys * n_queries), 0.0f);
    for (int i = 0; i < n_queries; ++i)
        for (int j = valid; j < n_keys; ++j) m[static_cast<size_t>(i * n_keys + j)] = -INFINITY;
    return m;
}

// Eight tokens: four control tokens, then four ordinary ids. The cached tests feed the first four
// as the prompt and the other four one step at a time, so positions run from 0 to 7 and no helper
// may index past them.
const std::vector<int32_t> kPrompt = {Tok::kSot, Tok::kEn, Tok::kTranscribe, Tok::kNoTimestamps, 7, 19,
                                      33,        4};

// The seed fixes the values within one build, but the standard leaves the algorithm of
// normal_distribution to the library. The reference script is therefore handed these very numbers
// in a file and does not draw its own.
std::vector<float> random_mel(int n_mels, int n_frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n_mels * n_frames));
    for (float& x : v) x = dist(rng);
    return v;
}

// Tensors have no memory until the graph is allocated, so the input is set after allocate and
// before compute. The function returns a value, which rules out ASSERT macros; a failed build is
// recorded by EXPECT_NE and yields an empty vector.
std::vector<float> run_encoder(Runner& r, const LoadedWeights& m, const std::vector<float>& mel, int n_frames,
                               bool flash) {
    WhisperEncoderGraph g = build_encoder_graph(r.fresh(), m.w, m.hp, n_frames, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    r.allocate(g.graph);
    set_f32(g.mel_in, mel);
    r.compute(g.graph);
    return get_f32(g.out);
}

// Runs all tokens in one pass without a cache. The output holds vocab_size values per token, one
// token after another, which is what column() later cuts apart. This result is the yardstick for
// the cached path.
std::vector<float> run_full_decoder(Runner& r, const LoadedWeights& m, const std::vector<float>& enc,
                                    int t_enc, const std::vector<int32_t>& tokens, bool flash) {
    const int n = static_cast<int>(tokens.size());
    WhisperDecoderGraph g = build_decoder_graph(r.fresh(), m.w, m.hp, n, t_enc, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    r.allocate(g.graph);
    set_i32(g.token_ids, tokens);
    set_f32(g.encoder_out, enc);
    // The builder leaves causal_mask null for a single token, which has no later position to hide,
    // so the upload is conditional.
    if (g.causal_mask) set_f32(g.causal_mask, causal_mask(n, n, 0));
    r.compute(g.graph);
    return get_f32(g.out);
}

// One pairing of weight types and input length. tol bounds the largest absolute difference of any
// single output value, for the encoder output and the logits alike.
struct ReferenceCase {
    const char* label;
    int frames;
    ggml_type matrix_type;
    ggml_type conv_type;
    float tol;
};

TEST(WhisperGraphs, EncoderAndDecoderAgreeWithReference) {
    // 40 frames give 20 encoder columns, which ggml's products take; 80 give
    // 40, which the engine's blocked products take, a layer's query, key and
    // value projections in one node.
    const ReferenceCase cases[] = {
        {"F32 weights", 40, GGML_TYPE_F32, GGML_TYPE_F32, 1e-3f},
        // F16 weights meet F16 activations in the products: a looser bound.
        {"F16 weights", 40, GGML_TYPE_F16, GGML_TYPE_F16, 1e-2f},
        {"F32 weights, blocked products", 80, GGML_TYPE_F32, GGML_TYPE_F32, 1e-3f},
        {"F16 weights, blocked products", 80, GGML_TYPE_F16, GGML_TYPE_F16, 1e-2f},
    };
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The encoder's second convolution has stride 2, so it gives one column for every two mel
        // frames: 40 frames give 20 columns, 80 give 40.
        const int kFrames = c.frames, kT = kFrames / 2;
        WhisperFixtureConfig config;
        config.matrix_type = c.matrix_type;
        config.conv_type = c.conv_type;
        // The name depends on the matrix type alone, so the blocked cases write to the same names
        // as the earlier ones. Each m lives for one iteration only, and the previous one is gone
        // before its file is written again.
        auto m = load_weights(config, std::string("ref_") + ggml_type_name(c.matrix_type) + ".gguf");
        const std::vector<float> mel = random_mel(m->hp.num_mel_bins, kFrames, 5);

        transcribe_test::GgufFixture in;
        in.add_f32("mel", {m->hp.num_mel_bins, kFrames}, mel);
        in.add_i32("tokens", {static_cast<int64_t>(kPrompt.size())}, kPrompt);
        const std::string case_path = in.write(engine_test::scratch_path("whisper_case.gguf"));
        const std::string out_path = engine_test::scratch_path("whisper_out.gguf");
        // Fatal on failure, since everything below compares against the file the script writes.
        // The script gets the same weights file, mel and tokens that the graphs use.
        ASSERT_EQ(engine_test::run_python_reference("engine/models/whisper/tests/reference/whisper_ref.py",
                                                    {m->path, case_path, out_path}),
                  0);
        const auto ref = engine_test::read_gguf_tensors(out_path);
        // Checked first because ref.at() would throw on a missing name and end the test with an
        // exception instead of a readable failure.
        ASSERT_TRUE(ref.count("enc") && ref.count("logits"));

        Runner r(m->cpu);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash" : "soft-max");
            const std::vector<float> enc = run_encoder(r, *m, mel, kFrames, flash);
            EXPECT_LE(engine_test::max_abs_diff(enc, ref.at("enc").data), c.tol);
            // The decoder is fed the engine's own encoder output, not the reference's, so the
            // logits carry the encoder's error too and the one tolerance covers the whole chain.
            const std::vector<float> logits = run_full_decoder(r, *m, enc, kT, kPrompt, flash);
            EXPECT_LE(engine_test::max_abs_diff(logits, ref.at("logits").data), c.tol);
        }
    }
}

// The encoder output of a random mel, uploaded into an enc_out on the back end.
struct Encoded {
    WhisperEncOut enc_out;
    // The same values kept in host memory, for the full decoder and the batched graphs, which take
    // the encoder output as an uploaded input. The cross graph of a single run reads
    // enc_out.tensor directly.
    std::vector<float> host;
    ~Encoded() { enc_out_free(enc_out); }
};

// Fills an object owned by the caller, so its buffer is released when that object goes out of
// scope. The function is void because ASSERT_TRUE can only return from a void function.
void encode_into(Runner& r, const LoadedWeights& m, int n_frames, uint32_t seed, Encoded& e) {
    e.host = run_encoder(r, m, random_mel(m.hp.num_mel_bins, n_frames, seed), n_frames, true);
    ASSERT_TRUE(enc_out_init(e.enc_out, ggml_backend_cpu_buffer_type(), m.hp.dec_d_model, n_frames / 2));
    set_f32(e.enc_out.tensor, e.host);
}

// Nothing is read back: computing the graph stores each decoder layer's cross keys and values in
// the cache as its effect. It must run once on a new cache before run_prompt or run_step, which
// read those tensors instead of the encoder output.
void fill_cross(Runner& r, const LoadedWeights& m, WhisperKvCache& cache, const Encoded& e) {
    WhisperDecoderGraph g =
        build_cross_kv_graph(r.fresh(), m.w, m.hp, cache, e.enc_out.tensor, e.enc_out.t_enc);
    ASSERT_NE(g.graph, nullptr);
    r.allocate(g.graph);
    r.compute(g.graph);
}

// Prompt pass over tokens [n_past, n_past + n) with the cache; log-probabilities.
// Raw logits instead when raw.
std::vector<float> run_prompt(Runner& r, const LoadedWeights& m, const WhisperKvCache& cache, int n_past,
                              int n, int t_enc, int kv_pad, bool flash, bool raw = false) {
    // Besides returning its output, this pass stores the self-attention keys and values of its
    // tokens in the cache. Slots 0 to n_past - 1 must have been filled by earlier calls.
    WhisperDecoderGraph g =
        build_decoder_kv_graph(r.fresh(), m.w, m.hp, cache, n, n_past, t_enc, kv_pad, raw, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    r.allocate(g.graph);
    // Tokens come from kPrompt by absolute position, so n_past + n may not exceed its eight
    // entries.
    set_i32(g.token_ids, std::vector<int32_t>(kPrompt.begin() + n_past, kPrompt.begin() + n_past + n));
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    set_i32(g.pos_ids, pos);
    // The graph attends over a length rounded up to a multiple of kv_pad and capped at the cache
    // size, and the mask must have exactly that width. Four tokens with kv_pad 32 attend over 32
    // slots, or over n_ctx if that is smaller; with kv_pad 1 they attend over 4.
    const int att = decoder_kv_attended_length(n_past + n, kv_pad, cache.n_ctx);
    if (g.causal_mask) set_f32(g.causal_mask, causal_mask(att, n, n_past));
    // The cache may reserve more cross slots than the encoder filled, for example 256 for 20
    // columns. The mask keeps the unfilled tail out of the attention.
    if (g.cross_mask) set_f32(g.cross_mask, tail_mask(cache.cross_n_ctx, n, t_enc));
    r.compute(g.graph);
    return get_f32(g.out);
}

// One step at position pos (cache slot pos) over a window of max_n_kv slots; raw logits.
std::vector<float> run_step(Runner& r, const LoadedWeights& m, const WhisperKvCache& cache, int pos,
                            int token, int max_n_kv, int t_enc, bool flash) {
    // The graph's shape depends on the window and not on pos, which reaches it only through
    // inputs. Here it is rebuilt on every call; a later test computes one such graph at several
    // positions.
    WhisperStepGraph g = build_step_graph(r.fresh(), m.w, m.hp, cache, max_n_kv, t_enc, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    r.allocate(g.graph);
    set_i32(g.token_ids, {token});
    set_i32(g.pos_ids, {pos});
    // kv_idx names the slot that receives this token's key and value, while pos_ids selects the
    // position embedding. The two are equal here because the cache is filled from slot 0 without
    // gaps.
    set_i64(g.kv_idx, {pos});
    // Slots 0 to pos stay visible and the rest of the window is hidden, so pos must be below
    // max_n_kv. At pos 4 in a window of 16, five slots are seen and eleven masked.
    set_f32(g.self_mask, causal_mask(max_n_kv, 1, pos));
    if (g.cross_mask) set_f32(g.cross_mask, tail_mask(cache.cross_n_ctx, 1, t_enc));
    r.compute(g.graph);
    return get_f32(g.logits);
}

// The prompt's first four tokens go through the cache in one pass and the rest in single steps.
// Each position is compared with the same column of one full pass, so a wrong position, slot or
// mask shows up at the token where it first matters.
TEST(WhisperGraphs, CachedPathMatchesFullDecoder) {
    auto m = load_weights(WhisperFixtureConfig{}, "cached.gguf");
    Runner r(m->cpu);
    // The window only has to cover the eight positions; its spare slots make the steps rely on the
    // self mask.
    constexpr int kPromptLen = 4, kWindow = 16;
    const int n = static_cast<int>(kPrompt.size());
    const int v = m->hp.vocab_size;
    // Over 40 encoder columns the cache's keys and values come from the
    // blocked products, the full decoder's one by one: into an F16 cache
    // three products to a node, whose output is then cut into the layers'
    // blocks; into an F32 cache each product writing its own block.
    struct CacheCase {
        ggml_type type;
        float tol;  // an F16 cache rounds every key and value it keeps
    };
    const CacheCase caches[] = {{GGML_TYPE_F32, 1e-4f}, {GGML_TYPE_F16, 2e-2f}};
    for (const int kFrames : {40, 80}) {
        const int kT = kFrames / 2;
        Encoded e;
        encode_into(r, *m, kFrames, 9, e);
        // Computed once with flash attention and used for the soft-max runs too, so those also
        // check that the two kinds of attention agree.
        const std::vector<float> full = run_full_decoder(r, *m, e.host, kT, kPrompt, true);

        for (const CacheCase& c : caches) {
            for (bool flash : {true, false}) {
                for (int kv_pad : {1, 32}) {
                    SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " cache, " +
                                 (flash ? "flash" : "soft-max") + ", kv_pad " + std::to_string(kv_pad) +
                                 ", " + std::to_string(kFrames) + " frames");
                    // Each combination starts from a cache of its own, so no step can pass on keys
                    // left behind by another type or attention.
                    WhisperKvCache cache;
                    ASSERT_TRUE(kv_cache_init(cache, ggml_backend_cpu_buffer_type(),
                                              m->hp.max_target_positions, kT, m->hp.dec_d_model,
                                              m->hp.dec_n_layers, c.type));
                    // A single-run cache rounds its cross length up to a multiple of 256, so both
                    // 20 and 40 columns land in 256 slots and the cross mask is put to use.
                    EXPECT_EQ(cache.cross_n_ctx, 256);
                    fill_cross(r, *m, cache, e);
                    const std::vector<float> prompt =
                        run_prompt(r, *m, cache, 0, kPromptLen, kT, kv_pad, flash);
                    ASSERT_EQ(prompt.size(), static_cast<size_t>(v * kPromptLen));
                    for (int i = 0; i < kPromptLen; ++i)
                        EXPECT_LE(engine_test::max_abs_diff(column(prompt, v, i), column(full, v, i)), c.tol)
                            << "token " << i;
                    // The order matters: the step at pos reads the slots written before it. Step 4
                    // depends on the prompt pass, and step 5 on that and on step 4.
                    for (int pos = kPromptLen; pos < n; ++pos) {
                        const std::vector<float> raw = run_step(
                            r, *m, cache, pos, kPrompt[static_cast<size_t>(pos)], kWindow, kT, flash);
                        ASSERT_EQ(raw.size(), static_cast<size_t>(v));
                        // Steps return raw logits while the full decoder returns
                        // log-probabilities, so the step's output is normalised before the two are
                        // compared.
                        EXPECT_LE(engine_test::max_abs_diff(log_softmax(raw.data(), v), column(full, v, pos)),
                                  c.tol)
                            << "step " << pos;
                    }
                    kv_cache_free(cache);
                }
            }
        }
    }
}

// Whether every node of graph that computes is one of the engine's own:
// such a graph runs as a chain on the helper pool on a busy machine.
bool custom_nodes_only(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* t = ggml_graph_node(graph, i);
        // Views and the like only give existing memory another shape and do no work at compute
        // time, so they don't count against the graph.
        if (transcribe::relabels_memory(t)) continue;
        switch (t->op) {
            case GGML_OP_CUSTOM:
            case GGML_OP_MAP_CUSTOM1:
                continue;
            default:
                // Stops at the first foreign node and names it, so a failure shows which operation
                // got into the graph.
                ADD_FAILURE() << "node " << i << " (" << t->name << ") is " << ggml_op_desc(t);
                return false;
        }
    }
    return true;
}

// Over the blocked products the encoder writes its output where it is kept,
// with the bits it gives in its own memory, and the cross keys and values go
// into an F32 cache with no copy of ggml's: both graphs are the engine's
// nodes alone.
TEST(WhisperGraphs, TheEncoderAndTheCrossCacheWriteWhereTheyAreKept) {
    auto m = load_weights(WhisperFixtureConfig{}, "kept.gguf");
    Runner r(m->cpu);
    constexpr int kFrames = 80, kT = kFrames / 2;
    const std::vector<float> mel = random_mel(m->hp.num_mel_bins, kFrames, 3);
    // The same encoder with its output in the graph's own memory, as the values to match.
    const std::vector<float> own = run_encoder(r, *m, mel, kFrames, true);

    Encoded e;
    // The destination has to exist before the graph is built, because the builder takes the tensor
    // itself and writes the result there.
    ASSERT_TRUE(enc_out_init(e.enc_out, ggml_backend_cpu_buffer_type(), m->hp.enc_d_model, kT));
    WhisperEncoderGraph g = build_encoder_graph(r.fresh(), m->w, m->hp, kFrames, true, e.enc_out.tensor);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_TRUE(custom_nodes_only(g.graph));
    r.allocate(g.graph);
    set_f32(g.mel_in, mel);
    r.compute(g.graph);
    // Exact equality, with no tolerance: where the output is kept must not change the arithmetic.
    EXPECT_EQ(get_f32(e.enc_out.tensor), own);

    WhisperKvCache cache;
    ASSERT_TRUE(kv_cache_init(cache, ggml_backend_cpu_buffer_type(), m->hp.max_target_positions, kT,
                              m->hp.dec_d_model, m->hp.dec_n_layers, GGML_TYPE_F32));
    WhisperDecoderGraph cross = build_cross_kv_graph(r.fresh(), m->w, m->hp, cache, e.enc_out.tensor, kT);
    ASSERT_NE(cross.graph, nullptr);
    // Only the make-up of this graph is checked; it is neither allocated nor computed, so the
    // cache stays unfilled.
    EXPECT_TRUE(custom_nodes_only(cross.graph));
    kv_cache_free(cache);
}

// A run keeps one step graph over a window of slots and masks the slots not
// yet written; with the single-query attention it must give the very bits of
// a decoder pass built for the step's own length, whatever the unused slots
// hold, at either cache type.
TEST(WhisperGraphs, StepOverAMaskedWindowGivesTheBitsOfAPassOfItsOwnLength) {
    // A cache of three blocks of the attention's keys, the last one short.
    WhisperFixtureConfig config;
    // Larger than the eight positions used, so nearly all of the window is unused slots for the
    // mask to hide.
    config.max_target_positions = 300;
    auto m = load_weights(config, "window.gguf");
    Runner r(m->cpu);
    constexpr int kFrames = 40, kT = kFrames / 2, kPromptLen = 4;
    const int n = static_cast<int>(kPrompt.size());
    // The whole cache, as a run's window is.
    const int window = m->hp.max_target_positions;
    Encoded e;
    encode_into(r, *m, kFrames, 13, e);
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        WhisperKvCache cache;
        ASSERT_TRUE(kv_cache_init(cache, ggml_backend_cpu_buffer_type(), m->hp.max_target_positions, kT,
                                  m->hp.dec_d_model, m->hp.dec_n_layers, type));
        // Unused slots of NaNs: a masked key weighted by zero instead of left
        // out would turn the step into NaNs.
        const std::vector<uint8_t> junk(ggml_nbytes(cache.k_self), 0xff);
        // Bytes of 0xff read as NaN in both F32 and F16, having all exponent bits set and a
        // nonzero mantissa, so one buffer serves both cache types. This has to come before the
        // prompt pass, which then overwrites slots 0 to 3 with real keys and values.
        ggml_backend_tensor_set(cache.k_self, junk.data(), 0, junk.size());
        ggml_backend_tensor_set(cache.v_self, junk.data(), 0, junk.size());
        fill_cross(r, *m, cache, e);
        // Run only for what it leaves in the cache; its output is dropped.
        run_prompt(r, *m, cache, 0, kPromptLen, kT, 1, true);
        for (int pos = kPromptLen; pos < n; ++pos) {
            SCOPED_TRACE(pos);
            // With kv_pad 1 this pass attends over exactly pos + 1 slots, 5 at pos 4, and asks for
            // raw logits to match run_step. It writes slot pos, and the step below writes the same
            // slot again from the same token, so both work from the same earlier slots.
            const std::vector<float> own = run_prompt(r, *m, cache, pos, 1, kT, 1, true, true);
            const std::vector<float> kept =
                run_step(r, *m, cache, pos, kPrompt[static_cast<size_t>(pos)], window, kT, true);
            ASSERT_EQ(own.size(), kept.size());
            // Compares the bytes, which is stricter than comparing floats: 0.0 and -0.0 would
            // count as different. The sizes were checked first, so the read stays within both
            // buffers.
            EXPECT_EQ(std::memcmp(own.data(), kept.data(), own.size() * sizeof(float)), 0)
                << "largest difference " << engine_test::max_abs_diff(own, kept);
        }
        kv_cache_free(cache);
    }
}

TEST(WhisperGraphs, BatchedStepEqualsSingleSteps) {
    auto m = load_weights(WhisperFixtureConfig{}, "batched.gguf");
    Runner r(m->cpu);
    constexpr int kFrames = 40, kT = kFrames / 2, kB = 2, kWindow = 8, kSteps = 5;
    const int v = m->hp.vocab_size, d = m->hp.dec_d_model, layers = m->hp.dec_n_layers;
    const int n_ctx = m->hp.max_target_positions;
    Encoded e[kB];
    // A different seed for each row gives each its own encoder output, so rows mixed up in the
    // batch would change the logits.
    for (int b = 0; b < kB; ++b) encode_into(r, *m, kFrames, 20u + static_cast<uint32_t>(b), e[b]);
    // Row b decodes the prompt shifted by b tokens.
    auto token_at = [](int b, int pos) {
        // Row 1 starts three tokens further on: over the five steps row 0 reads entries 0 to 4 and
        // row 1 entries 3 to 7. The modulo would wrap to the start from position 5 on.
        return kPrompt[static_cast<size_t>((pos + b * 3) % kPrompt.size())];
    };

    // Each step overwrites the row's entry, so only the logits of the last step remain. They
    // depend on every earlier step through the cache, so an error along the way can still show in
    // them.
    std::vector<std::vector<float>> single(kB);
    for (int b = 0; b < kB; ++b) {
        WhisperKvCache cache;
        ASSERT_TRUE(
            kv_cache_init(cache, ggml_backend_cpu_buffer_type(), n_ctx, kT, d, layers, GGML_TYPE_F32));
        fill_cross(r, *m, cache, e[b]);
        for (int pos = 0; pos < kSteps; ++pos)
            single[b] = run_step(r, *m, cache, pos, token_at(b, pos), kWindow, kT, true);
        kv_cache_free(cache);
    }

    WhisperKvCache cache;
    ASSERT_TRUE(kv_cache_init_batched(cache, ggml_backend_cpu_buffer_type(), n_ctx, kT, d, layers, kB,
                                      GGML_TYPE_F32));
    // A cache for several rows keeps exactly the encoder length, 20 here, with no rounding to 256.
    EXPECT_EQ(cache.cross_n_ctx, kT);
    EXPECT_STREQ(ggml_get_name(cache.k_self), "kv_self_k_b");
    {
        WhisperDecoderGraph g = build_cross_kv_graph_batched(r.fresh(), m->w, m->hp, cache, kT, kB);
        ASSERT_NE(g.graph, nullptr);
        r.allocate(g.graph);
        // The batched cross graph takes the encoder output as an input, with row 1's values
        // following all of row 0's.
        std::vector<float> both = e[0].host;
        both.insert(both.end(), e[1].host.begin(), e[1].host.end());
        set_f32(g.encoder_out, both);
        r.compute(g.graph);
    }
    std::vector<float> batched;
    for (int pos = 0; pos < kSteps; ++pos) {
        // A new graph is built at every position; what carries over between steps is in the cache
        // alone.
        WhisperStepGraph g = build_step_graph_batched(r.fresh(), m->w, m->hp, cache, kWindow, kT, kB, true);
        ASSERT_NE(g.graph, nullptr);
        r.allocate(g.graph);
        std::vector<int32_t> tokens, positions;
        std::vector<float> self_mask;
        for (int b = 0; b < kB; ++b) {
            tokens.push_back(token_at(b, pos));
            positions.push_back(pos);
            const std::vector<float> row = causal_mask(kWindow, 1, pos);
            self_mask.insert(self_mask.end(), row.begin(), row.end());
        }
        set_i32(g.token_ids, tokens);
        set_i32(g.pos_ids, positions);
        // One slot index per row. Both rows advance together, so the indices are equal.
        set_i64(g.kv_idx, {pos, pos});
        set_f32(g.self_mask, self_mask);
        // The cross slots match the encoder length exactly, so there is no tail to hide and the
        // mask is all zeros. It must still be uploaded, or the graph would read whatever its
        // memory holds.
        set_f32(g.cross_mask, std::vector<float>(static_cast<size_t>(kT * kB), 0.0f));
        r.compute(g.graph);
        batched = get_f32(g.logits);
    }
    ASSERT_EQ(batched.size(), static_cast<size_t>(v * kB));
    for (int b = 0; b < kB; ++b)
        EXPECT_LE(engine_test::max_abs_diff(column(batched, v, b), single[b]), 1e-4f) << b;
    kv_cache_free(cache);
}

// A step graph is allocated once and then computed at every position with
// only the per-step inputs uploaded, so the cross mask set at allocation must
// survive every computation.
TEST(WhisperGraphs, ReusedStepGraphsKeepTheirCrossMask) {
    auto m = load_weights(WhisperFixtureConfig{}, "reused.gguf");
    Runner r(m->cpu);
    constexpr int kFrames = 40, kT = kFrames / 2, kB = 2, kWindow = 8, kSteps = 4;
    const int v = m->hp.vocab_size, d = m->hp.dec_d_model, layers = m->hp.dec_n_layers;
    const int n_ctx = m->hp.max_target_positions;
    Encoded e;
    encode_into(r, *m, kFrames, 11, e);

    {
        SCOPED_TRACE("single step, cross mask over the reserved tail");
        WhisperKvCache cache;
        ASSERT_TRUE(
            kv_cache_init(cache, ggml_backend_cpu_buffer_type(), n_ctx, kT, d, layers, GGML_TYPE_F32));
        fill_cross(r, *m, cache, e);
        // The expected values: each position gets a new graph with every input uploaded, so no
        // mask has to last beyond one computation.
        std::vector<std::vector<float>> fresh;
        for (int pos = 0; pos < kSteps; ++pos)
            fresh.push_back(
                run_step(r, *m, cache, pos, kPrompt[static_cast<size_t>(pos)], kWindow, kT, true));
        // Runs over the same cache, whose slots 0 to 3 are already filled. Each step rewrites its
        // own slot and masks the later ones, so the leftovers don't reach the result.
        WhisperStepGraph g = build_step_graph(r.fresh(), m->w, m->hp, cache, kWindow, kT, true);
        ASSERT_NE(g.cross_mask, nullptr);
        r.allocate(g.graph);
        // Uploaded once, before the loop. ggml's graph allocator may give a tensor's memory to
        // later nodes once its last reader has run; a mask treated that way would serve the first
        // position and be overwritten by the second.
        set_f32(g.cross_mask, tail_mask(cache.cross_n_ctx, 1, kT));
        for (int pos = 0; pos < kSteps; ++pos) {
            set_i32(g.token_ids, {kPrompt[static_cast<size_t>(pos)]});
            set_i32(g.pos_ids, {pos});
            set_i64(g.kv_idx, {pos});
            set_f32(g.self_mask, causal_mask(kWindow, 1, pos));
            r.compute(g.graph);
            EXPECT_LE(engine_test::max_abs_diff(get_f32(g.logits), fresh[static_cast<size_t>(pos)]), 1e-5f)
                << pos;
        }
        kv_cache_free(cache);
    }
    {
        SCOPED_TRACE("batched step");
        WhisperKvCache cache;
        ASSERT_TRUE(kv_cache_init_batched(cache, ggml_backend_cpu_buffer_type(), n_ctx, kT, d, layers, kB,
                                          GGML_TYPE_F32));
        {
            WhisperDecoderGraph g = build_cross_kv_graph_batched(r.fresh(), m->w, m->hp, cache, kT, kB);
            ASSERT_NE(g.graph, nullptr);
            r.allocate(g.graph);
            std::vector<float> both = e.host;
            both.insert(both.end(), e.host.begin(), e.host.end());
            set_f32(g.encoder_out, both);
            r.compute(g.graph);
        }
        // Row 1 sees only the first half of the encoder frames.
        std::vector<float> cross = tail_mask(kT, 1, kT);
        // Of 20 columns the first 10 stay visible, so the joined mask is 20 zeros for row 0, then
        // 10 zeros and 10 times -inf for row 1.
        const std::vector<float> half = tail_mask(kT, 1, kT / 2);
        cross.insert(cross.end(), half.begin(), half.end());
        // Uploads everything except the cross mask, which is left to the caller so that the reuse
        // loop below can set it just once.
        auto set_step = [&](const WhisperStepGraph& g, int pos) {
            set_i32(g.token_ids, std::vector<int32_t>(kB, kPrompt[static_cast<size_t>(pos)]));
            set_i32(g.pos_ids, std::vector<int32_t>(kB, pos));
            set_i64(g.kv_idx, std::vector<int64_t>(kB, pos));
            const std::vector<float> row = causal_mask(kWindow, 1, pos);
            std::vector<float> self = row;
            self.insert(self.end(), row.begin(), row.end());
            set_f32(g.self_mask, self);
        };
        std::vector<std::vector<float>> fresh;
        for (int pos = 0; pos < kSteps; ++pos) {
            WhisperStepGraph g =
                build_step_graph_batched(r.fresh(), m->w, m->hp, cache, kWindow, kT, kB, true);
            ASSERT_NE(g.graph, nullptr);
            r.allocate(g.graph);
            set_step(g, pos);
            set_f32(g.cross_mask, cross);
            r.compute(g.graph);
            fresh.push_back(get_f32(g.logits));
        }
        // Both rows have the same tokens and encoder output, so only the cross masks can set them
        // apart. Without this check a graph that ignored its cross mask would pass the comparison
        // below.
        EXPECT_GT(engine_test::max_abs_diff(column(fresh.back(), v, 0), column(fresh.back(), v, 1)), 1e-3f)
            << "the rows' cross masks differ";
        WhisperStepGraph g = build_step_graph_batched(r.fresh(), m->w, m->hp, cache, kWindow, kT, kB, true);
        r.allocate(g.graph);
        set_f32(g.cross_mask, cross);
        for (int pos = 0; pos < kSteps; ++pos) {
            set_step(g, pos);
            r.compute(g.graph);
            EXPECT_LE(engine_test::max_abs_diff(get_f32(g.logits), fresh[static_cast<size_t>(pos)]), 1e-5f)
                << pos;
        }
        kv_cache_free(cache);
    }
}

TEST(WhisperGraphs, BuildersRefuseBadArguments) {
    auto m = load_weights(WhisperFixtureConfig{}, "args.gguf");
    Runner r(m->cpu);
    WhisperKvCache cache;
    // Small round sizes, 32 self slots and 20 encoder columns, so that the limits in the messages
    // below are easy to follow.
    ASSERT_TRUE(kv_cache_init(cache, ggml_backend_cpu_buffer_type(), 32, 20, m->hp.dec_d_model,
                              m->hp.dec_n_layers, GGML_TYPE_F32));
    const int max_src = m->hp.max_source_positions;
    const int max_tgt = m->hp.max_target_positions;
    transcribe_test::LogCapture log;

    // The builder call is an argument, so it has already run and logged by the time the body looks
    // for the line. Clearing the log afterwards keeps one refusal's message from satisfying the
    // next check.
    auto expect_line = [&](bool built, const std::string& line) {
        EXPECT_FALSE(built) << line;
        EXPECT_TRUE(log.has(line, 3)) << "missing: " << line << "\n" << log.joined();
        log.clear();
    };
    // The longest input accepted, right at the limit; the refusals below sit just outside it.
    EXPECT_NE(build_encoder_graph(r.fresh(), m->w, m->hp, 2 * max_src, true).graph, nullptr);
    EXPECT_EQ(encoder_output_length(m->hp, 2 * max_src), max_src);
    expect_line(build_encoder_graph(r.fresh(), m->w, m->hp, 0, true).graph != nullptr,
                "whisper encoder: invalid arg (n_mel_frames=0)");
    expect_line(build_encoder_graph(r.fresh(), m->w, m->hp, 2 * max_src + 1, true).graph != nullptr,
                "whisper encoder: n_mel_frames=" + std::to_string(2 * max_src + 1) +
                    " must be even (stride-2 conv2 would produce fractional T_enc)");
    // The shortest even length that is too long: it passes the parity check and gives one column
    // more than the model has positions for.
    expect_line(build_encoder_graph(r.fresh(), m->w, m->hp, 2 * max_src + 2, true).graph != nullptr,
                "whisper encoder: T_enc=" + std::to_string(max_src + 1) +
                    " exceeds max_source_positions=" + std::to_string(max_src));
    expect_line(build_decoder_graph(r.fresh(), m->w, m->hp, max_tgt + 1, 20, true).graph != nullptr,
                "whisper decoder: seq_len=" + std::to_string(max_tgt + 1) +
                    " exceeds max_target_positions=" + std::to_string(max_tgt));
    // The boundary from both sides: 30 past slots plus 2 tokens fill the 32 exactly and are
    // accepted, while 3 tokens make 33 and are refused.
    EXPECT_NE(build_decoder_kv_graph(r.fresh(), m->w, m->hp, cache, 2, 30, 20, 1, false, true).graph,
              nullptr);
    expect_line(
        build_decoder_kv_graph(r.fresh(), m->w, m->hp, cache, 3, 30, 20, 1, false, true).graph != nullptr,
        "whisper decoder_kv: n_kv=33 exceeds n_ctx=32");
    expect_line(build_step_graph(r.fresh(), m->w, m->hp, cache, 33, 20, true).graph != nullptr,
                "whisper step: max_n_kv=33 exceeds kv_cache.n_ctx=32");
    WhisperStepGraph s = build_step_graph(r.fresh(), m->w, m->hp, cache, 0, 20, true);
    // A refused step graph reports a window of 0 along with its null graph.
    EXPECT_EQ(s.max_n_kv, 0);
    expect_line(s.graph != nullptr, "whisper step: invalid arg (max_n_kv=0, T_enc=20)");
    expect_line(build_step_graph_batched(r.fresh(), m->w, m->hp, cache, 8, 20, 2, false).graph != nullptr,
                "whisper step(batched): requires flash path");
    EXPECT_EQ(build_cross_kv_graph(r.fresh(), m->w, m->hp, cache, nullptr, 20).graph, nullptr);
    // This message is matched by its beginning and its end instead of as a whole line. The count
    // of one for the ending relies on the log having been cleared, since the refused step above
    // ends in the same text.
    EXPECT_EQ(log.count_containing("whisper cross_kv: invalid arg (ctx="), 1);
    EXPECT_EQ(log.count_containing(", T_enc=20)"), 1);
    kv_cache_free(cache);
}

TEST(WhisperGraphs, MasksAndOutputsFollowTheShapeOfTheCall) {
    auto m = load_weights(WhisperFixtureConfig{}, "shapes.gguf");
    Runner r(m->cpu);
    const int d = m->hp.dec_d_model, layers = m->hp.dec_n_layers;

    // A one-token full pass needs no causal mask.
    WhisperDecoderGraph one = build_decoder_graph(r.fresh(), m->w, m->hp, 1, 20, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_EQ(ggml_graph_get_tensor(one.graph, "dec.causal_mask"), nullptr);

    WhisperKvCache cache;
    ASSERT_TRUE(kv_cache_init(cache, ggml_backend_cpu_buffer_type(), 64, 20, d, layers, GGML_TYPE_F32));
    // One token with nothing before it and kv_pad 1 attends over a single slot, its own, so no
    // causal mask is made.
    WhisperDecoderGraph g = build_decoder_kv_graph(r.fresh(), m->w, m->hp, cache, 1, 0, 20, 1, false, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.causal_mask, nullptr);
    ASSERT_NE(g.cross_mask, nullptr);  // 20 encoder frames in a slot of 256
    EXPECT_EQ(g.cross_mask->ne[0], 256);

    // 41 rounds up to the next multiple of 32, which is 64, and 3 rounds up to 32. With only 48
    // slots the 64 is cut to 48, and kv_pad 1 leaves 41 as it is.
    EXPECT_EQ(decoder_kv_attended_length(41, 32, 64), 64);
    EXPECT_EQ(decoder_kv_attended_length(3, 32, 64), 32);
    EXPECT_EQ(decoder_kv_attended_length(41, 32, 48), 48);
    EXPECT_EQ(decoder_kv_attended_length(41, 1, 64), 41);
    // Also a single token, but 40 past slots plus one make 41, padded to 64. The 23 slots beyond
    // it must be hidden, so here the mask exists.
    g = build_decoder_kv_graph(r.fresh(), m->w, m->hp, cache, 1, 40, 20, 32, false, true);
    ASSERT_NE(g.causal_mask, nullptr);
    EXPECT_EQ(g.causal_mask->ne[0], 64);
    EXPECT_EQ(g.causal_mask->ne[1], 1);
    EXPECT_NE(ggml_graph_get_tensor(g.graph, "dec.logits"), nullptr);

    g = build_decoder_kv_graph(r.fresh(), m->w, m->hp, cache, 2, 0, 20, 1, true, false);
    ASSERT_NE(g.graph, nullptr);
    // With raw set, the graph ends at the logits, and the log-probability tensor dec.logits is not
    // part of it at all.
    EXPECT_STREQ(ggml_get_name(g.out), "dec.logits_raw");
    EXPECT_EQ(ggml_graph_get_tensor(g.graph, "dec.logits"), nullptr);
    EXPECT_NE(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), nullptr);
    kv_cache_free(cache);

    // A 30-second window: 1500 frames in a slot of 1536.
    ASSERT_TRUE(kv_cache_init(cache, ggml_backend_cpu_buffer_type(), 8, 1500, d, layers, GGML_TYPE_F16));
    // 1500 rounds up to 6 times 256, so 36 slots of the tail need masking.
    EXPECT_EQ(cache.cross_n_ctx, 1536);
    WhisperStepGraph s = build_step_graph(r.fresh(), m->w, m->hp, cache, 8, 1500, false);
    ASSERT_NE(s.cross_mask, nullptr);
    EXPECT_EQ(s.cross_mask->ne[0], 1536);
    kv_cache_free(cache);
    ASSERT_TRUE(
        kv_cache_init_batched(cache, ggml_backend_cpu_buffer_type(), 8, 1500, d, layers, 1, GGML_TYPE_F16));
    // A batch of one gets the single-run layout: the rounded cross length and tensor names without
    // the _b suffix.
    EXPECT_EQ(cache.cross_n_ctx, 1536);
    EXPECT_STREQ(ggml_get_name(cache.k_cross), "kv_cross_k");
    ASSERT_TRUE(
        kv_cache_init_batched(cache, ggml_backend_cpu_buffer_type(), 8, 1500, d, layers, 3, GGML_TYPE_F16));
    // With three rows the cross length is again the exact encoder length.
    EXPECT_EQ(cache.cross_n_ctx, 1500);
    EXPECT_EQ(cache.n_batch, 3);

    transcribe_test::LogCapture log;
    // Keys and values are stored as F32 or F16 only. A quantised type is refused, and the message
    // gives it by its ggml type number.
    EXPECT_FALSE(kv_cache_init(cache, ggml_backend_cpu_buffer_type(), 8, 20, d, layers, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has("whisper kv_cache: unsupported kv_type=8 (only F16/F32)", 3)) << log.joined();
    kv_cache_free(cache);
}

}  // namespace
