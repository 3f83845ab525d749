// The streaming moonshine graphs on tiny random-weight models: the embedder,
// encoder, adapter and decoder against an independent PyTorch reference
// (tests/reference/moonshine_streaming_ref.py) with plain and padded heads and
// both attention paths, the window masks, and the builders' refusals.
#include "engine/models/moonshine_streaming/moonshine_streaming_graphs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/models/moonshine/moonshine_graphs.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"

namespace {

using engine_test::StreamingFixtureConfig;
using transcribe_test::LogCapture;
namespace ms = transcribe::moonshine_streaming;

// A model loaded from a fixture file together with its session. The expectation in the constructor
// does not end a test, so each test asserts that the session is not null before using it.
struct Loaded : engine_test::FamilyEngine {
    explicit Loaded(const std::string& path) : FamilyEngine(path, 0, 0, 1) {
        EXPECT_EQ(load_status, TRANSCRIBE_OK);
    }

    ms::MoonshineStreamingSession& s() { return *static_cast<ms::MoonshineStreamingSession*>(session); }
    const ms::MoonshineStreamingModel& m() { return *static_cast<const ms::MoonshineStreamingModel*>(model); }

    // All graphs are built in the session's single batch context, so a graph's outputs are copied
    // out before the next graph is begun.
    ggml_context* fresh() {
        EXPECT_TRUE(s().reuse_batch_ctx(16));
        return s().batch_ctx;
    }
    // The order matters: the scheduler is reset to drop the previous graph, the new one is
    // allocated, and only then does fill write the inputs, which have no memory before that. A
    // failed assertion here returns from this helper only, and the calling test goes on.
    void run(ggml_cgraph* graph, const std::function<void()>& fill) {
        ASSERT_NE(graph, nullptr);
        ASSERT_TRUE(s().ensure_scheduler(m().backends, "moonshine_streaming"));
        ggml_backend_sched_reset(s().batch_sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s().batch_sched, graph));
        fill();
        ASSERT_EQ(ggml_backend_sched_graph_compute(s().batch_sched, graph), GGML_STATUS_SUCCESS);
    }
};

std::string write_model(const StreamingFixtureConfig& config, const std::string& name) {
    transcribe_test::GgufFixture f;
    engine_test::fill_streaming_fixture(f, config);
    return f.write(engine_test::scratch_path(name));
}

// Copies the whole tensor to the host; the tensor must hold 32-bit floats.
std::vector<float> get_f32(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Writes the tensor's full size, so data must point to at least that many bytes of the tensor's
// own type.
void set(ggml_tensor* t, const void* data) {
    ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
}

// Holds the two intermediate stages next to the final output, so that a mismatch can be traced to
// the stage where it starts. T stays 0 when no graph was built.
struct EncoderOut {
    std::vector<float> linear, conv2, enc;
    int32_t T = 0;
};

EncoderOut encode(Loaded& e, const std::vector<float>& audio, bool flash) {
    const ms::MoonshineStreamingHParams& hp = e.m().hparams;
    ms::MoonshineStreamingEncoderGraph g =
        ms::build_encoder_graph(e.fresh(), e.m().weights, hp, static_cast<int32_t>(audio.size()), flash);
    EncoderOut out;
    // A fatal assertion needs a function returning void, so the failure is recorded and an empty
    // result returned.
    if (g.graph == nullptr) {
        ADD_FAILURE() << "no encoder graph";
        return out;
    }
    // Marked as outputs because the allocator may otherwise reuse the memory of intermediate
    // tensors before they are read.
    ggml_set_output(g.linear_out);
    ggml_set_output(g.conv2_out);
    e.run(g.graph, [&] {
        set(g.audio_in, audio.data());
        // One T × T buffer serves every layer, since each mask is copied into its tensor before
        // the next one is built. The windows are stored as left and right pairs, so layer l reads
        // entries 2l and 2l + 1.
        std::vector<float> mask(static_cast<size_t>(g.T) * static_cast<size_t>(g.T));
        for (size_t l = 0; l < g.layer_masks.size(); ++l) {
            ms::build_window_mask(g.T, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
            set(g.layer_masks[l], mask.data());
        }
    });
    out.linear = get_f32(g.linear_out);
    out.conv2 = get_f32(g.conv2_out);
    out.enc = get_f32(g.out);
    out.T = g.T;
    return out;
}

// Log-probabilities [V, n] of the tokens over a cross cache of the adapted frames.
std::vector<float> decode_all(Loaded& e, const std::vector<float>& adapted, int32_t T,
                              const std::vector<int32_t>& tokens, bool flash) {
    // Two graphs run in turn: the first fills the session's cross cache from the adapted frames,
    // the second decodes all the tokens over it in one pass from position 0.
    ms::MoonshineStreamingSession& s = e.s();
    EXPECT_EQ(ms::ensure_kv_cache(s, e.m(), T), TRANSCRIBE_OK);
    ms::MoonshineStreamingCrossKvGraph cg = ms::build_cross_kv_graph(e.fresh(), e.m().dec, s.kv, T);
    e.run(cg.graph, [&] { set(cg.encoder_in, adapted.data()); });
    const auto n = static_cast<int32_t>(tokens.size());
    const ms::DecoderView& dec = e.m().dec;
    // The first flag is false to get logits for every token; the argmax test passes true to get a
    // single index instead.
    transcribe::moonshine::MoonshineDecoderGraph g =
        transcribe::moonshine::build_decoder_graph(e.fresh(), dec.w, dec.hp, s.kv, n, 0, T, false, flash);
    e.run(g.graph, [&] {
        set(g.token_ids, tokens.data());
        std::vector<int32_t> pos(tokens.size());
        for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
        set(g.pos_ids, pos.data());
        // Row i belongs to token i, and minus infinity hides the tokens after it. Three tokens
        // give the rows (0, -inf, -inf), (0, 0, -inf) and (0, 0, 0).
        std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = i + 1; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = -INFINITY;
        set(g.causal_mask, mask.data());
    });
    return get_f32(g.logits_out);
}

// Written to the reference's input file and passed to decode_all, so both sides decode the same
// sequence.
const std::vector<int32_t> kTokens = {engine_test::StreamingTokens::kBos, 7, 19, 33, 4, 12, 3, 25};

// Both sides read the same model files and the same audio, so any difference comes from the
// computation. Each stage takes the previous stage's output from the engine, not from the
// reference, so errors add up along the way.
TEST(StreamingGraphs, EmbedderEncoderAdapterAndDecoderMatchTheReference) {
    struct Case {
        const char* label;
        StreamingFixtureConfig config;
    };
    StreamingFixtureConfig plain;
    StreamingFixtureConfig padded;
    padded.pad_head_dim = 16;  // encoder heads 12 → 16, decoder heads 20 → 32
    // Differs from the encoder's width of 32, so the adapter has to project, which the next line
    // turns on.
    padded.dec_d_model = 40;
    padded.adapter_has_proj = true;
    padded.partial_rotary_factor = 0.75f;
    const Case cases[] = {{"plain heads", plain}, {"padded heads and a projecting adapter", padded}};

    // 75 frames of 16 samples: both convolutions round up (75 → 38 → 19).
    const std::vector<float> audio = engine_test::uniform_noise(1200, 7, 0.4f);
    transcribe_test::GgufFixture in;
    in.add_f32("audio", {static_cast<int64_t>(audio.size())}, audio);
    in.add_i32("tokens", {static_cast<int64_t>(kTokens.size())}, kTokens);
    const std::string case_path = in.write(engine_test::scratch_path("streaming_case.gguf"));
    // One run of the script handles every case: the arguments are triples of model, input and
    // output path, six in total for the two cases.
    std::vector<std::string> args, models, outs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        models.push_back(write_model(cases[i].config, "streaming_ref" + std::to_string(i) + ".gguf"));
        outs.push_back(engine_test::scratch_path("streaming_ref" + std::to_string(i) + "_out.gguf"));
        args.insert(args.end(), {models.back(), case_path, outs.back()});
    }
    ASSERT_EQ(engine_test::run_python_reference(
                  "engine/models/moonshine_streaming/tests/reference/moonshine_streaming_ref.py", args),
              0);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        auto ref = engine_test::read_gguf_tensors(outs[i]);
        // Checked first because looking up a missing name in the map would insert an empty entry,
        // and the failure would then show up as a size or value mismatch.
        for (const char* name : {"linear", "conv2", "enc", "adapted", "logits"}) {
            ASSERT_EQ(ref.count(name), 1u) << name;
        }
        Loaded e(models[i]);
        ASSERT_NE(e.session, nullptr);
        // Both attention paths must meet the same reference, and they share one session, so the
        // second pass also shows that the caches can be filled again.
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash attention" : "soft-max attention");
            const EncoderOut out = encode(e, audio, flash);
            EXPECT_EQ(out.T, 19);
            // Compared in the order of computation, so the first failing line names the earliest
            // stage that is off. The tolerance is absolute and the same for every stage.
            EXPECT_LE(engine_test::max_abs_diff(out.linear, ref["linear"].data), 1e-3f);
            EXPECT_LE(engine_test::max_abs_diff(out.conv2, ref["conv2"].data), 1e-3f);
            EXPECT_LE(engine_test::max_abs_diff(out.enc, ref["enc"].data), 1e-3f);
            std::vector<float> adapted;
            // The whole clip is adapted at once, so its positions start at 0.
            ASSERT_EQ(ms::run_adapter(e.s(), e.m(), out.enc.data(), out.T, 0, false, adapted), TRANSCRIBE_OK);
            EXPECT_LE(engine_test::max_abs_diff(adapted, ref["adapted"].data), 1e-3f);
            const std::vector<float> logits = decode_all(e, adapted, out.T, kTokens, flash);
            EXPECT_LE(engine_test::max_abs_diff(logits, ref["logits"].data), 1e-3f);
        }
    }
}

// Compares the index the graph picks with one found on the host from the full logits of the same
// tokens.
TEST(StreamingGraphs, ArgmaxReadsTheLastTokenOnly) {
    Loaded e(write_model(StreamingFixtureConfig{}, "argmax.gguf"));
    ASSERT_NE(e.session, nullptr);
    // 640 samples are 40 frames of 16, which the two halving convolutions turn into 10 encoder
    // frames.
    const std::vector<float> audio = engine_test::uniform_noise(640, 3, 0.4f);
    const EncoderOut out = encode(e, audio, true);
    std::vector<float> adapted;
    ASSERT_EQ(ms::run_adapter(e.s(), e.m(), out.enc.data(), out.T, 0, false, adapted), TRANSCRIBE_OK);
    const std::vector<int32_t> tokens = {engine_test::StreamingTokens::kBos, 9, 17};
    const std::vector<float> logits = decode_all(e, adapted, out.T, tokens, true);
    const int32_t V = engine_test::StreamingTokens::kVocab;
    std::vector<int32_t> best(3);
    for (int32_t r = 0; r < 3; ++r) {
        // The logits lie token by token, so row r starts at r × V and the distance from its start
        // is the token id.
        const auto row = logits.begin() + r * V;
        best[static_cast<size_t>(r)] = static_cast<int32_t>(std::max_element(row, row + V) - row);
    }
    const ms::DecoderView& dec = e.m().dec;
    // Reuses the cross cache that decode_all has just filled. Decoding starts at position 0 again,
    // so the same three tokens are run a second time, now with the argmax output.
    transcribe::moonshine::MoonshineDecoderGraph g = transcribe::moonshine::build_decoder_graph(
        e.fresh(), dec.w, dec.hp, e.s().kv, 3, 0, out.T, true, true);
    e.run(g.graph, [&] {
        set(g.token_ids, tokens.data());
        const int32_t pos[] = {0, 1, 2};
        set(g.pos_ids, pos);
        // The lower-triangular mask for three tokens, written out row by row.
        const float mask[] = {0, -INFINITY, -INFINITY, 0, 0, -INFINITY, 0, 0, 0};
        set(g.causal_mask, mask);
    });
    // Starts at -1, which is no valid token id, so a value that was never written cannot match.
    int32_t argmax = -1;
    ggml_backend_tensor_get(g.argmax, &argmax, 0, sizeof argmax);
    // Only the last token's choice matters for the next decoding step.
    EXPECT_EQ(argmax, best[2]);
}

TEST(StreamingGraphs, WindowMasksAndDumpSelection) {
    // Both widths count the frame itself. For (3, 2), frame 2 sees 0 to 2 on the left and 2 to 3
    // on the right, together 0 to 3; for (2, 3) it sees 1 to 4. A width of 1 adds only the frame
    // itself, and (0, 0) leaves nothing visible.
    const struct {
        int32_t left, right;
        std::vector<int32_t> seen_by_2;  // frames frame 2 of 5 sees
    } cases[] = {
        {1, 0, {2}}, {1, 1, {2}}, {3, 2, {0, 1, 2, 3}}, {2, 3, {1, 2, 3, 4}}, {0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + ", " + std::to_string(c.right));
        std::vector<float> mask(25);
        ms::build_window_mask(5, c.left, c.right, mask.data());
        std::vector<int32_t> seen;
        for (int32_t j = 0; j < 5; ++j) {
            // Row 2 of the 5 × 5 mask starts at index 10.
            const float v = mask[static_cast<size_t>(2 * 5 + j)];
            // The mask is added to the attention scores, so a frame is either left unchanged or
            // shut out completely.
            EXPECT_TRUE(v == 0.0f || v == -INFINITY);
            if (v == 0.0f) seen.push_back(j);
        }
        EXPECT_EQ(seen, c.seen_by_2);
    }

    std::vector<int32_t> picked;
    for (int32_t b = 0; b < 24; ++b)
        if (ms::dump_block_selected(b, 24)) picked.push_back(b);
    // The expected picks are the quarter points of the last index 23, namely 0, 5.75, 11.5, 17.25
    // and 23, rounded to the nearest block.
    EXPECT_EQ(picked, (std::vector<int32_t>{0, 6, 12, 17, 23}));
    // With as few as four blocks, every one is selected.
    for (int32_t b = 0; b < 4; ++b) {
        EXPECT_TRUE(ms::dump_block_selected(b, 4));
    }
}

// A refusal has two parts, and both are checked: the builder returns a null graph, and it logs a
// message that names the reason.
TEST(StreamingGraphs, BuildersRefuseWithTheirMessages) {
    Loaded e(write_model(StreamingFixtureConfig{}, "refuse.gguf"));
    ASSERT_NE(e.session, nullptr);
    const ms::MoonshineStreamingModel& m = e.m();
    // Only the parameters change; the model has no adapter projection, so widths of 32 and 40
    // cannot be joined.
    ms::MoonshineStreamingHParams narrow = m.hparams;
    narrow.dec_d_model = 40;
    // The cases that take a cache get a properly sized one, so that they are refused for their own
    // argument.
    ASSERT_EQ(ms::ensure_kv_cache(e.s(), m, 4), TRANSCRIBE_OK);
    // Each case breaks one rule: 8 samples are less than one frame of 16, and 1290 is 80 frames
    // and 10 samples over. A null graph pointer turns into false. The commit message is cut short
    // at the context value, which differs from run to run.
    const struct {
        const char* label;
        std::function<bool()> built;
        std::string message;
    } cases[] = {
        {"too short", [&] { return ms::build_encoder_graph(e.fresh(), m.weights, m.hparams, 8, true).graph; },
         "moonshine_streaming encoder: input too short (n_samples=8 → T_enc=0)"},
        {"not whole frames",
         [&] { return ms::build_encoder_graph(e.fresh(), m.weights, m.hparams, 1290, true).graph; },
         "moonshine_streaming encoder: n_samples=1290 not a multiple of frame_len=16 (caller must right-pad "
         "before calling)"},
        {"adapter widths", [&] { return ms::build_adapter_graph(e.fresh(), m.weights, narrow, 4).graph; },
         "moonshine_streaming adapter: enc_h (32) != dec_h (40) but adapter_has_proj=false"},
        {"beyond the self cache",
         [&] {
             // Two tokens after 95 past positions need 97, one more than the cache holds.
             return transcribe::moonshine::build_decoder_graph(e.fresh(), m.dec.w, m.dec.hp, e.s().kv, 2, 95,
                                                               4, true, true)
                 .graph;
         },
         "moonshine decoder_kv: n_kv=97 exceeds n_ctx=96"},
        {"a commit without frames",
         [&] { return ms::build_cross_kv_commit_graph(e.fresh(), m.dec, e.s().kv, 0).graph; },
         "moonshine_streaming cross_kv_commit: invalid arg (ctx="},
        {"batched step without flash",
         [&] {
             // Only the final argument is at fault here: it turns flash attention off.
             return transcribe::moonshine::build_step_graph_batched(e.fresh(), m.dec.w, m.dec.hp, e.s().kv,
                                                                    64, 4, 1, false)
                 .graph;
         },
         "moonshine step(batched): requires flash path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new capture for each case, so a message logged by an earlier one cannot satisfy the
        // count.
        LogCapture log;
        EXPECT_FALSE(c.built());
        EXPECT_GE(log.count_containing(c.message), 1) << log.joined();
    }
}

}  // namespace
