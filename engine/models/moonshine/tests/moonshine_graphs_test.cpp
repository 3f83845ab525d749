// The moonshine graphs on tiny random-weight models: agreement with an
// independent PyTorch reference (tests/reference/moonshine_ref.py), padded
// heads against unpadded ones, the per-token and reusable step decoders
// against the full decoder, the batched step against single steps, flash
// against soft-max, and the builders' argument checks.
#include "engine/models/moonshine/moonshine_graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/core/runtime/weights.h"
#include "engine/testing/decoder_checks.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/graph_runner.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/moonshine_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace {

using namespace transcribe::moonshine;
using engine_test::MoonshineFixtureConfig;
using Tok = engine_test::MoonshineTokens;

using LoadedWeights = engine_test::BoundWeightsFile<MoonshineHParams, MoonshineWeights>;

// Writes the fixture to a scratch file, then opens and binds that file, so each test goes through
// the real reader rather than in-memory weights. The returned object also keeps the file's path,
// which the reference test hands to the script. Models alive together need different file names.
std::unique_ptr<LoadedWeights> load_weights(const MoonshineFixtureConfig& config, const std::string& file) {
    transcribe_test::GgufFixture f;
    engine_test::fill_moonshine_fixture(f, config);
    auto m = std::make_unique<LoadedWeights>();
    // Tiny graphs: starting worker threads for each would cost more than they save.
    m->open_bound(f.write(engine_test::scratch_path(file)), read_hparams, bind_weights, "moonshine", 1);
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
// Reads element i, not byte i: the index is scaled by the element size, so i = 1 starts at byte 4.
// The batched step uses this to pick each row's entry from one argmax tensor.
int32_t get_i32(const ggml_tensor* t, int64_t i = 0) {
    int32_t v = 0;
    ggml_backend_tensor_get(t, &v, static_cast<size_t>(i) * sizeof v, sizeof v);
    return v;
}

// The first of equal maxima wins, and an empty vector gives 0. It serves as the host-side check on
// the argmax a graph computes itself.
int argmax(const std::vector<float>& v) {
    return static_cast<int>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Gaussian noise with a deviation of 0.3. The fixed seed makes repeated calls in one build give
// the same samples, so two models or two attention paths can be fed identical audio.
std::vector<float> random_audio(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = dist(rng);
    return v;
}

// The list is indexed by position: run_decoder slices it from n_past and run_step takes entry pos.
// Positions beyond 7 would therefore read past its end.
const std::vector<int32_t> kTokens = {Tok::kBos, 7, 19, 33, 4, 12, 3, 25};

// Encoder output copied to the host, d values for each frame in turn. A failed build leaves it
// empty with t = 0.
struct Encoded {
    std::vector<float> host;  // [d, T]
    int t = 0;
};

Encoded run_encoder(Runner& r, const LoadedWeights& m, const std::vector<float>& audio, bool flash) {
    MoonshineEncoderGraph g =
        build_encoder_graph(r.fresh(), m.w, m.hp, static_cast<int32_t>(audio.size()), flash);
    // ASSERT_* needs a function returning void, so a helper that returns a value records the
    // failure with EXPECT_* and leaves early by hand.
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    // Allocation comes before the inputs are set, because a tensor has no storage to write to
    // until then. The other helpers keep the same order: build, allocate, set, compute, read.
    r.allocate(g.graph);
    set_f32(g.audio_in, audio);
    std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
    for (int i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    set_i32(g.pos_ids, pos);
    r.compute(g.graph);
    return {get_f32(g.out), g.t_enc};
}

// A single-row cache holding e's cross keys and values.
struct Cache {
    MoonshineKvCache kv;
    // The cache's buffers come from the model's back end, so a Cache is declared after its model;
    // reverse destruction order then frees it first.
    ~Cache() { kv_cache_free(kv); }
};

// Fills the cross half of the cache only; the self half is written later by the decoder graphs. A
// failed ASSERT here returns from this helper, not from the calling test.
void init_cache(Runner& r, const LoadedWeights& m, Cache& c, const Encoded& e,
                ggml_type type = GGML_TYPE_F32) {
    ASSERT_TRUE(kv_cache_init(c.kv, m.cpu, m.hp.max_position_embeddings, e.t, m.hp.dec_d_model,
                              m.hp.dec_n_layers, type));
    // The graph's results land in c.kv's own tensors, so nothing is read back after the compute.
    // The cache has exactly e.t cross frames, and later graphs must be given that same count.
    MoonshineCrossKvGraph g = build_cross_kv_graph(r.fresh(), m.w, m.hp, c.kv, e.t);
    ASSERT_NE(g.graph, nullptr);
    r.allocate(g.graph);
    set_f32(g.encoder_out, e.host);
    r.compute(g.graph);
}

// Tokens [n_past, n_past + n) through the decoder pass; log-probabilities, or
// raw logits with argmax_only (then *best gets the argmax output).
std::vector<float> run_decoder(Runner& r, const LoadedWeights& m, const MoonshineKvCache& kv, int n_past,
                               int n, int t_enc, bool argmax_only, bool flash, int* best = nullptr) {
    // The pass also writes the keys and values of its n tokens into kv, although kv is passed as
    // const. Positions before n_past must already have been decoded into the same cache, or
    // attention reads slots that were never filled.
    MoonshineDecoderGraph g =
        build_decoder_graph(r.fresh(), m.w, m.hp, kv, n, n_past, t_enc, argmax_only, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    r.allocate(g.graph);
    set_i32(g.token_ids, std::vector<int32_t>(kTokens.begin() + n_past, kTokens.begin() + n_past + n));
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    set_i32(g.pos_ids, pos);
    // The builder may leave the mask out, hence the test. With one it spans all keys seen so far:
    // 8 tokens from 0 give 8 keys by 8 rows, while one token at n_past = 3 gives 4 keys by 1 row.
    if (g.causal_mask) set_f32(g.causal_mask, causal_mask(n_past + n, n, n_past));
    r.compute(g.graph);
    // Without an argmax output *best keeps the caller's value, which is why callers start it at
    // -1.
    if (best != nullptr && g.argmax != nullptr) *best = get_i32(g.argmax);
    return get_f32(g.logits_out);
}

// One step at position pos over a window of max_n_kv positions; raw logits.
std::vector<float> run_step(Runner& r, const LoadedWeights& m, const MoonshineKvCache& kv, int pos,
                            int max_n_kv, int t_enc, bool flash, int* best) {
    // The window has a fixed width whatever the position, so the shape of the graph does not
    // depend on pos. What changes from step to step is carried by the four inputs below. Unlike in
    // run_decoder, best must not be null.
    MoonshineStepGraph g = build_step_graph(r.fresh(), m.w, m.hp, kv, max_n_kv, t_enc, flash);
    EXPECT_NE(g.graph, nullptr);
    if (g.graph == nullptr) return {};
    r.allocate(g.graph);
    set_i32(g.token_id, std::vector<int32_t>{kTokens[static_cast<size_t>(pos)]});
    set_i32(g.pos_id, std::vector<int32_t>{pos});
    // The slot to write is an input of its own, separate from the rotary position; here the two
    // are equal because nothing is padded or shifted.
    set_i64(g.kv_idx, std::vector<int64_t>{pos});
    // Hides the slots after pos, which are unwritten or hold later tokens. At pos = 3 in a window
    // of 16, slots 0 to 3 stay visible and 12 are masked.
    set_f32(g.mask, causal_mask(max_n_kv, 1, pos));
    r.compute(g.graph);
    *best = get_i32(g.argmax);
    return get_f32(g.logits);
}

// One model shape and the bound its outputs must meet. The head width is d / heads, so the cases
// give 16, 52, 9 and 16; pad = 0 leaves that width as it is, and tol is the largest absolute
// difference allowed in any element.
struct ReferenceCase {
    const char* label;
    ggml_type matrix_type;
    ggml_type conv_type;
    int32_t d;
    int32_t heads;
    int32_t pad;
    float factor;
    float tol;
};

// All models are written first, the script then runs once over the lot, and only afterwards are
// its output files compared with the graphs. Audio and tokens reach the script through a file, so
// both sides work from the same numbers.
TEST(MoonshineGraphs, EncoderAndDecoderAgreeWithReference) {
    const ReferenceCase cases[] = {
        {"F32 weights", GGML_TYPE_F32, GGML_TYPE_F32, 32, 2, 0, 0.9f, 1e-3f},
        {"head width 52 padded to 64", GGML_TYPE_F32, GGML_TYPE_F32, 52, 1, 64, 0.9f, 1e-3f},
        {"odd head width, every dimension rotated", GGML_TYPE_F32, GGML_TYPE_F32, 36, 4, 0, 1.0f, 1e-3f},
        // F16 weights meet F16 activations in the products: a looser bound.
        {"F16 weights", GGML_TYPE_F16, GGML_TYPE_F16, 32, 2, 0, 0.9f, 2e-2f},
    };
    const std::vector<float> audio = random_audio(1700, 5);
    const int n = static_cast<int>(kTokens.size());
    transcribe_test::GgufFixture in;
    in.add_f32("audio", {static_cast<int64_t>(audio.size())}, audio);
    in.add_i32("tokens", {n}, kTokens);
    const std::string case_path = in.write(engine_test::scratch_path("moonshine_case.gguf"));

    std::vector<std::unique_ptr<LoadedWeights>> models;
    std::vector<std::string> args;
    for (const ReferenceCase& c : cases) {
        MoonshineFixtureConfig config;
        config.matrix_type = c.matrix_type;
        config.conv_type = c.conv_type;
        config.d_model = c.d;
        config.n_heads = c.heads;
        config.pad_head_dim = c.pad;
        config.partial_rotary_factor = c.factor;
        // The size is taken before the push, giving ref0 to ref3. Distinct names keep one model's
        // weights and results from overwriting another's.
        const std::string tag = "ref" + std::to_string(models.size());
        models.push_back(load_weights(config, tag + ".gguf"));
        args.insert(args.end(),
                    {models.back()->path, case_path, engine_test::scratch_path(tag + "_out.gguf")});
    }
    ASSERT_EQ(
        engine_test::run_python_reference("engine/models/moonshine/tests/reference/moonshine_ref.py", args),
        0);

    for (size_t i = 0; i < models.size(); ++i) {
        const ReferenceCase& c = cases[i];
        SCOPED_TRACE(c.label);
        const LoadedWeights& m = *models[i];
        // Each model added three arguments: weights, input, output. Model 2 therefore has its
        // output path at index 8.
        const auto ref = engine_test::read_gguf_tensors(args[i * 3 + 2]);
        ASSERT_TRUE(ref.count("enc") && ref.count("logits"));
        Runner r(m.cpu);
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash" : "soft-max");
            const Encoded e = run_encoder(r, m, audio, flash);
            // The shape is checked before the values, so a different frame count stops the case
            // instead of pairing up unrelated elements.
            ASSERT_EQ(ref.at("enc").ne, (std::vector<int64_t>{c.d, e.t}));
            EXPECT_LE(engine_test::max_abs_diff(e.host, ref.at("enc").data), c.tol);
            Cache cache;
            init_cache(r, m, cache, e);
            // Log-probabilities are requested, as the reference's "logits" tensor is compared
            // without any further normalising.
            const std::vector<float> logits = run_decoder(r, m, cache.kv, 0, n, e.t, false, flash);
            EXPECT_LE(engine_test::max_abs_diff(logits, ref.at("logits").data), c.tol);
        }
    }
}

// The two configurations differ in pad_head_dim alone, so any gap beyond rounding comes from the
// padding. The looser bound on the decoder allows for differences carried over from the encoder.
TEST(MoonshineGraphs, PaddedHeadsEqualUnpaddedHeads) {
    MoonshineFixtureConfig plain;
    plain.d_model = 52;
    plain.n_heads = 1;
    MoonshineFixtureConfig padded = plain;
    padded.pad_head_dim = 64;
    auto a = load_weights(plain, "plain.gguf");
    auto b = load_weights(padded, "padded.gguf");
    // Proves that the padding takes effect: without this the test could compare two unpadded
    // models and still pass.
    ASSERT_EQ(padded_head_dim(a->hp, 52), 52);
    ASSERT_EQ(padded_head_dim(b->hp, 52), 64);
    const std::vector<float> audio = random_audio(1500, 8);
    const int n = static_cast<int>(kTokens.size());
    Runner ra(a->cpu), rb(b->cpu);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "soft-max");
        const Encoded ea = run_encoder(ra, *a, audio, flash);
        const Encoded eb = run_encoder(rb, *b, audio, flash);
        EXPECT_LE(engine_test::max_abs_diff(ea.host, eb.host), 1e-5f);
        Cache ca, cb;
        init_cache(ra, *a, ca, ea);
        init_cache(rb, *b, cb, eb);
        EXPECT_LE(engine_test::max_abs_diff(run_decoder(ra, *a, ca.kv, 0, n, ea.t, false, flash),
                                            run_decoder(rb, *b, cb.kv, 0, n, eb.t, false, flash)),
                  1e-4f);
        // The step graph pads its cache reads too.
        int best_a = -1, best_b = -1;
        // The full pass above already filled slots 0 to 7. This step feeds token 33 again,
        // rewrites slot 3 and must ignore slots 4 to 7, which only the mask hides.
        const auto sa = run_step(ra, *a, ca.kv, 3, 16, ea.t, flash, &best_a);
        const auto sb = run_step(rb, *b, cb.kv, 3, 16, eb.t, flash, &best_b);
        EXPECT_LE(engine_test::max_abs_diff(sa, sb), 1e-4f);
        EXPECT_EQ(best_a, best_b);
    }
}

// One pass over all eight tokens sets the expected values; both incremental decoders must then
// reproduce its log-probabilities position by position and end with matching cache contents. Each
// decoder gets its own cache, so none can profit from another's entries.
TEST(MoonshineGraphs, StepGraphsMatchFullDecoder) {
    auto m = load_weights(MoonshineFixtureConfig{}, "steps.gguf");
    Runner r(m->cpu);
    const int n = static_cast<int>(kTokens.size());
    const int v = m->hp.vocab_size;
    const Encoded e = run_encoder(r, *m, random_audio(1600, 9), true);
    const std::pair<ggml_type, bool> combos[] = {
        {GGML_TYPE_F32, true}, {GGML_TYPE_F32, false}, {GGML_TYPE_F16, true}};
    for (const auto& [type, flash] : combos) {
        {
            SCOPED_TRACE(std::string(flash ? "flash" : "soft-max") +
                         (type == GGML_TYPE_F16 ? ", F16 cache" : ""));
            // A half-precision cache rounds the stored keys and values, and a full pass and a
            // stepwise one need not meet that rounding alike, so the bound is wider.
            const float tol = type == GGML_TYPE_F16 ? 2e-2f : 1e-4f;
            Cache full_cache;
            init_cache(r, *m, full_cache, e, type);
            const std::vector<float> full = run_decoder(r, *m, full_cache.kv, 0, n, e.t, false, flash);
            // Covers the whole tensor, including positions beyond the eight tokens, so the later
            // comparison also notices a write to a wrong slot.
            const std::vector<float> full_k = get_f32(full_cache.kv.k_self);

            // One token at a time through fresh decoder graphs: the first with
            // log-probabilities, the rest with raw logits and their argmax.
            Cache per_token;
            init_cache(r, *m, per_token, e, type);
            for (int pos = 0; pos < n; ++pos) {
                int best = -1;
                const std::vector<float> out =
                    run_decoder(r, *m, per_token.kv, pos, 1, e.t, pos > 0, flash, &best);
                // Only the first pass returns log-probabilities; later ones return raw logits,
                // which must be normalised before they can be compared with the full pass.
                const std::vector<float> lp = pos == 0 ? out : log_softmax(out);
                EXPECT_LE(engine_test::max_abs_diff(lp, column(full, v, pos)), tol) << "token " << pos;
                if (pos > 0) {
                    EXPECT_EQ(best, argmax(out)) << "token " << pos;
                }
            }
            EXPECT_LE(engine_test::max_abs_diff(get_f32(per_token.kv.k_self), full_k), tol);

            // The reusable step graph writes with set-rows and reads a window.
            Cache stepped;
            init_cache(r, *m, stepped, e, type);
            for (int pos = 0; pos < n; ++pos) {
                int best = -1;
                const std::vector<float> raw = run_step(r, *m, stepped.kv, pos, 16, e.t, flash, &best);
                EXPECT_LE(engine_test::max_abs_diff(log_softmax(raw), column(full, v, pos)), tol)
                    << "step " << pos;
                EXPECT_EQ(best, argmax(raw)) << "step " << pos;
            }
            // The keys were compared for the per-token decoder; here it is the values, so between
            // them the two loops cover both halves of the self cache.
            EXPECT_LE(engine_test::max_abs_diff(get_f32(stepped.kv.v_self), get_f32(full_cache.kv.v_self)),
                      tol);
        }
    }
}

// Each batched step is followed by the same step on two independent single-row caches. Those
// caches hold only their own frames and need no cross mask, so agreement shows that padding and
// neighbouring rows leave no trace in a row's logits.
TEST(MoonshineGraphs, BatchedStepEqualsSingleSteps) {
    auto m = load_weights(MoonshineFixtureConfig{}, "batched.gguf");
    Runner r(m->cpu);
    constexpr int kB = 2, kWindow = 16, kSteps = 5;
    const int v = m->hp.vocab_size, d = m->hp.dec_d_model, layers = m->hp.dec_n_layers;
    // Two lengths: the shorter row's extra frames are masked in the batch.
    const Encoded e[kB] = {run_encoder(r, *m, random_audio(2000, 20), true),
                           run_encoder(r, *m, random_audio(1300, 21), true)};
    // 2000 samples give 40 frames and 1300 give 26, so t_max is 40 and row 1 has 14 frames of
    // padding.
    const int t_max = std::max(e[0].t, e[1].t);
    ASSERT_NE(e[0].t, e[1].t);

    MoonshineKvCache batched;
    ASSERT_TRUE(kv_cache_init_batched(batched, m->cpu, kWindow, t_max, d, layers, kB, GGML_TYPE_F32));
    EXPECT_EQ(batched.n_batch, kB);
    {
        MoonshineCrossKvGraph g = build_cross_kv_graph_batched(r.fresh(), m->w, m->hp, batched, t_max, kB);
        ASSERT_NE(g.graph, nullptr);
        r.allocate(g.graph);
        // Rows lie t_max frames apart, not at their own lengths: row 1 starts at d * 40, and its
        // last 14 frames stay zero.
        std::vector<float> packed(static_cast<size_t>(d * t_max * kB), 0.0f);
        for (int b = 0; b < kB; ++b)
            std::copy(e[b].host.begin(), e[b].host.end(), packed.begin() + b * d * t_max);
        set_f32(g.encoder_out, packed);
        r.compute(g.graph);
    }
    // The mask is added to the attention scores, so minus infinity removes a frame and zero keeps
    // it. Row 1 is open at indices 40 to 65 and closed from 66 to 79.
    std::vector<float> cross_mask(static_cast<size_t>(t_max * kB), -INFINITY);
    for (int b = 0; b < kB; ++b)
        for (int t = 0; t < e[b].t; ++t) cross_mask[static_cast<size_t>(b * t_max + t)] = 0.0f;

    Cache single[kB];
    for (int b = 0; b < kB; ++b) init_cache(r, *m, single[b], e[b]);

    // After the shared start token the rows differ at every step, so mixing up rows would show in
    // the logits.
    const int32_t tokens[kB][kSteps] = {{Tok::kBos, 7, 19, 33, 4}, {Tok::kBos, 12, 3, 25, 9}};
    for (int pos = 0; pos < kSteps; ++pos) {
        MoonshineBatchedStepGraph g =
            build_step_graph_batched(r.fresh(), m->w, m->hp, batched, kWindow, t_max, kB, true);
        ASSERT_NE(g.graph, nullptr);
        r.allocate(g.graph);
        set_i32(g.token_ids, std::vector<int32_t>{tokens[0][pos], tokens[1][pos]});
        set_i32(g.pos_ids, std::vector<int32_t>{pos, pos});
        set_i64(g.kv_idx, std::vector<int64_t>{pos, pos});
        std::vector<float> self_mask = causal_mask(kWindow, 1, pos);
        self_mask.insert(self_mask.end(), self_mask.begin(), self_mask.end());
        set_f32(g.self_mask, self_mask);
        set_f32(g.cross_mask, cross_mask);
        r.compute(g.graph);
        // Copied to the host before the inner loop reuses the runner for the single-row graphs.
        const std::vector<float> logits = get_f32(g.logits);
        const int32_t row_best[kB] = {get_i32(g.argmax, 0), get_i32(g.argmax, 1)};
        for (int b = 0; b < kB; ++b) {
            SCOPED_TRACE("row " + std::to_string(b) + ", step " + std::to_string(pos));
            MoonshineStepGraph s =
                build_step_graph(r.fresh(), m->w, m->hp, single[b].kv, kWindow, e[b].t, true);
            ASSERT_NE(s.graph, nullptr);
            r.allocate(s.graph);
            set_i32(s.token_id, std::vector<int32_t>{tokens[b][pos]});
            set_i32(s.pos_id, std::vector<int32_t>{pos});
            set_i64(s.kv_idx, std::vector<int64_t>{pos});
            set_f32(s.mask, causal_mask(kWindow, 1, pos));
            r.compute(s.graph);
            EXPECT_LE(engine_test::max_abs_diff(column(logits, v, b), get_f32(s.logits)), 1e-4f);
            EXPECT_EQ(row_best[b], get_i32(s.argmax));
        }
    }
    kv_cache_free(batched);
}

TEST(MoonshineGraphs, BuildersRefuseBadArguments) {
    auto m = load_weights(MoonshineFixtureConfig{}, "args.gguf");
    Runner r(m->cpu);
    MoonshineKvCache kv;
    // The sizes 40 and 10 are the limits that the messages checked below refer to.
    ASSERT_TRUE(kv_cache_init(kv, m->cpu, 40, 10, m->hp.dec_d_model, m->hp.dec_n_layers, GGML_TYPE_F32));
    transcribe_test::LogCapture log;

    // Kernels 15, 5, 3 with strides 8, 3, 2: 14 samples are fewer than the
    // first kernel; 39 leave 4 frames for the second; 47 leave 5 and then 1
    // for the third; 95 give one encoder frame.
    for (int32_t n : {14, 39, 47}) EXPECT_EQ(encoder_frames(m->hp, n), 0) << n;
    // The smallest input that works: (95 - 15) / 8 + 1 = 11, then (11 - 5) / 3 + 1 = 3, then (3 -
    // 3) / 2 + 1 = 1. With 94 samples the stages give 10 and 2, too few for the last kernel.
    EXPECT_EQ(encoder_frames(m->hp, 95), 1);
    for (int32_t n : {14, 39, 47}) {
        EXPECT_EQ(build_encoder_graph(r.fresh(), m->w, m->hp, n, true).graph, nullptr);
        EXPECT_TRUE(log.has("moonshine encoder: input too short (n_samples=" + std::to_string(n) +
                            " produces T_enc<=0)"));
    }
    EXPECT_NE(build_encoder_graph(r.fresh(), m->w, m->hp, 95, true).graph, nullptr);
    EXPECT_EQ(build_encoder_graph(r.fresh(), m->w, m->hp, 0, true).graph, nullptr);
    // A count of exactly one also shows that the three short inputs above were reported as too
    // short and not as invalid arguments.
    EXPECT_EQ(log.count_containing("moonshine encoder: invalid arg"), 1);

    EXPECT_EQ(build_cross_kv_graph(r.fresh(), m->w, m->hp, kv, 0).graph, nullptr);
    EXPECT_EQ(log.count_containing("moonshine cross_kv: invalid arg"), 1);
    // One token after 40 cached ones needs 41 positions, just over the limit.
    EXPECT_EQ(build_decoder_graph(r.fresh(), m->w, m->hp, kv, 1, 40, 10, true, true).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine decoder_kv: n_kv=41 exceeds n_ctx=40"));
    EXPECT_EQ(build_step_graph(r.fresh(), m->w, m->hp, kv, 64, 10, true).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine step: max_n_kv=64 exceeds kv_cache.n_ctx=40"));
    EXPECT_EQ(build_step_graph(r.fresh(), m->w, m->hp, kv, 0, 10, true).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine step: invalid arg (max_n_kv=0, T_enc=10)"));
    // Window, frames and row count all fit the cache, leaving the soft-max request as the only
    // reason to refuse.
    EXPECT_EQ(build_step_graph_batched(r.fresh(), m->w, m->hp, kv, 40, 10, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine step(batched): requires flash path"));
    // A window equal to n_ctx is still accepted, and the single-row step, unlike the batched one,
    // can be built without flash attention.
    EXPECT_NE(build_step_graph(r.fresh(), m->w, m->hp, kv, 40, 10, false).graph, nullptr);
    kv_cache_free(kv);
}

}  // namespace
