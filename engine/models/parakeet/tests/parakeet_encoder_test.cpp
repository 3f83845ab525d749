// The Parakeet encoder graph against an independent PyTorch reference of the
// whole encoder (subsampling, x scaling, speaker kernels, blocks with every
// attention style, prompt projection), computed from the same model file and
// the run's own features.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/parakeet/encoder_graph.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/run.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "support/parakeet_fixture.h"
#include "transcribe.h"

namespace {

using engine_test::ParakeetEngine;
using engine_test::ParakeetFixture;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

struct EncoderCase {
    const char* name;
    std::function<void(ParakeetFixture&)> setup;
    float bound;
    const char* language = nullptr;
    int32_t prompt_id = 0;
    bool flash = false;
};

using transcribe_test::ScopedEnv;

// Two F32 blocks stay within 2.5e-3 of the float64 reference (one block of the
// core's own test within 1e-3); a positional table off by one frame moves the
// output by more than 0.07.
constexpr float kF32Bound = 2.5e-3f;

TEST(ParakeetEncoder, MatchesTheReferenceForEveryEncoderKind) {
    const std::vector<EncoderCase> cases = {
        {"regular, x scaling", [](ParakeetFixture&) {}, kF32Bound},
        {"limited window",
         [](ParakeetFixture& f) {
             f.att_left = 5;
             f.att_right = 2;
             f.xscaling = false;
         },
         kF32Bound},
        // An odd table as long as a centred one, whose position 0 is row 3,
        // not its middle row: the split position weight then takes the
        // whole table, not its halves.
        {"uneven window of an odd length",
         [](ParakeetFixture& f) {
             f.att_left = 3;
             f.att_right = 1;
         },
         kF32Bound},
        {"chunked_limited, causal convolution",
         [](ParakeetFixture& f) {
             f.head = "rnnt";
             f.style = "chunked_limited";
             f.att_left = 4;
             f.att_right = 1;
             f.conv_left = 8;
             f.conv_right = 0;
         },
         kF32Bound},
        {"layer norm in the convolution, no biases",
         [](ParakeetFixture& f) {
             f.conv_norm = "layer_norm";
             f.use_bias = false;
         },
         kF32Bound},
        {"speaker kernels with background",
         [](ParakeetFixture& f) {
             f.speaker_kernels = true;
             f.background_kernel = true;
         },
         kF32Bound},
        {"prompt, language given", [](ParakeetFixture& f) { f.num_prompts = 3; }, kF32Bound, "de-DE", 1},
        {"prompt, first dictionary entry", [](ParakeetFixture& f) { f.num_prompts = 3; }, kF32Bound, nullptr,
         0},
        // Flash attention takes the positional scores as an F16 mask.
        {"flash attention", [](ParakeetFixture&) {}, 5e-3f, nullptr, 0, true},
        // F16 matrices: the products then round their inputs to F16 too.
        {"f16 matrices", [](ParakeetFixture& f) { f.matrix_type = GGML_TYPE_F16; }, 2e-2f},
        // Q5_1 matrices, run on Q8_0 copies (no batched CPU kernel reads
        // Q5_1): the reference reads the file's values; the copies round each
        // weight by at most 1/254 of its block's largest, the products round
        // their inputs to Q8_0 as well.
        {"q5_1 matrices", [](ParakeetFixture& f) { f.matrix_type = GGML_TYPE_Q5_1; }, 3e-2f},
        // The catalog's Q8_0 with flash attention: on the copies made for
        // batched products the keys and values stay F32.
        {"q8_0 matrices, flash attention", [](ParakeetFixture& f) { f.matrix_type = GGML_TYPE_Q8_0; }, 2e-2f,
         nullptr, 0, true},
    };
    TempDir dir;
    const std::vector<float> audio = engine_test::test_audio(16000);
    // Every case runs first; the reference then runs once over all of them.
    std::vector<std::string> args;
    std::vector<std::vector<float>> outputs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const EncoderCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", c.flash ? nullptr : "1");
        ParakeetFixture fx;
        c.setup(fx);
        const std::string model = fx.write(dir, "enc" + std::to_string(i) + ".gguf");
        ParakeetEngine e(model);
        ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
        if (fx.matrix_type == GGML_TYPE_Q5_1) {
            for (const auto& l : e.m().weights.layers) {
                EXPECT_EQ(l.w.ff1_linear1_w->type, transcribe::batched_copy_type(0));
                EXPECT_EQ(l.w.pos_w->type, transcribe::batched_copy_type(0));
                EXPECT_EQ(l.w.ff2_linear2_w->type, transcribe::batched_copy_type(0));
            }
        }
        ASSERT_EQ(e.run(audio, 4, c.language), TRANSCRIBE_OK);
        const auto& s = e.s();
        const int32_t n_frames = static_cast<int32_t>(s.mel.size()) / fx.n_mels;
        GgufFixture cf;
        cf.set_str("case", "parakeet_encoder")
            .set_str("model", model.c_str())
            .set_i32("prompt_id", c.prompt_id);
        cf.add_f32("mel", {n_frames, fx.n_mels}, s.mel);
        args.push_back(cf.write(dir.file("case" + std::to_string(i) + ".gguf")));
        args.push_back(dir.file("out" + std::to_string(i) + ".gguf"));
        outputs.push_back(s.enc_out);
    }
    ASSERT_EQ(engine_test::run_python_reference("engine/tests/reference/conformer_ref.py", args), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto ref = engine_test::read_gguf_tensors(args[2 * i + 1]);
        ASSERT_EQ(ref.count("out"), 1u);
        const auto& out = ref["out"];
        ASSERT_EQ(out.ne[0], 32);
        ASSERT_EQ(out.data.size(), outputs[i].size());
        EXPECT_LE(engine_test::max_abs_diff(out.data, outputs[i]), cases[i].bound);
    }
}

// The encoder's output does not depend on the thread count, for the F32 file
// and for the catalog's Q8_0 on its copies, with flash attention and without.
TEST(ParakeetEncoder, SameBitsOnAnyThreadCount) {
    TempDir dir;
    // 5 s: enough frames for the blocked products and several attention items.
    const std::vector<float> audio = engine_test::test_audio(5 * 16000);
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        for (const bool flash : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (flash ? ", flash" : ""));
            ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", flash ? nullptr : "1");
            ParakeetFixture fx;
            fx.matrix_type = type;
            const std::string model = fx.write(dir, std::string("threads_") + ggml_type_name(type) + ".gguf");
            std::vector<float> first;
            for (const int32_t threads : {1, 3, 4}) {
                ParakeetEngine e(model, threads);
                ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
                ASSERT_EQ(e.run(audio), TRANSCRIBE_OK);
                const std::vector<float>& out = e.s().enc_out;
                ASSERT_FALSE(out.empty());
                if (first.empty()) {
                    first = out;
                    continue;
                }
                ASSERT_EQ(out.size(), first.size()) << threads << " threads";
                EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0)
                    << threads << " threads";
            }
        }
    }
}

TEST(ParakeetEncoder, DeclaresTheInputsOfEachGraphShape) {
    TempDir dir;
    ParakeetFixture fx;
    ParakeetEngine e(fx.write(dir, "shape.gguf"));
    ASSERT_EQ(e.load_status, TRANSCRIBE_OK);
    ggml_init_params p{};
    p.mem_size = 16u << 20;
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    using transcribe::parakeet::build_encoder_graph;
    auto hp = e.m().hparams;
    const auto& w = e.m().weights;
    ASSERT_GE(w.layers.size(), 2u);
    ASSERT_NE(w.layers[0].w.pos_w_halves, nullptr) << "F32 position weights are split at load";
    // The rows of each node that sets the table's sines and cosines apart:
    // one node for all layers, the table's halves or, where the table does
    // not mirror about its middle row, the whole table.
    const auto planes = [](const transcribe::parakeet::EncoderGraph& graph) {
        std::vector<int64_t> rows;
        for (int i = 0; i < ggml_graph_n_nodes(graph.graph); ++i) {
            const ggml_tensor* n = ggml_graph_node(graph.graph, i);
            if (std::string(ggml_get_name(n)) == "sine planes") rows.push_back(n->ne[1]);
        }
        return rows;
    };

    // Whole-sequence attention: 2T - 1 positional columns, no masks.
    auto g = build_encoder_graph(ctx, w, hp, 100, 0, "CPU", nullptr, 1, true, false, 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(planes(g), std::vector<int64_t>{13});
    EXPECT_EQ(g.out->ne[1], 13);
    EXPECT_EQ(g.pos_emb_in->ne[1], 25);
    EXPECT_EQ(g.attn_pad_mask_in, nullptr);
    EXPECT_EQ(g.pre_encode_valid_masks.s1, nullptr);
    EXPECT_EQ(g.chunked_mask_in, nullptr);
    EXPECT_EQ(g.mid_block_index, 1);
    EXPECT_EQ(g.last_block_index, 1);
    EXPECT_NE(g.block0_out, nullptr);

    // A batch of two with masks declares every padding input.
    g = build_encoder_graph(ctx, w, hp, 100, 0, "CPU", nullptr, 2, true, true, 3);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_NE(g.attn_pad_mask_in, nullptr);
    EXPECT_STREQ(ggml_get_name(g.conv_pad_mask_in), "conv.pad_mask.batch.in");
    EXPECT_NE(g.pre_encode_valid_masks.s3, nullptr);
    EXPECT_EQ(g.spk_mask_in, nullptr);
    EXPECT_EQ(g.keep_idx_in, nullptr);

    // A limited window: left + right + 1 columns.
    hp.att_context_left = 70;
    hp.att_context_right = 13;
    g = build_encoder_graph(ctx, w, hp, 100, 0, "CPU", nullptr, 1, false, false, 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.pos_emb_in->ne[1], 84);
    EXPECT_EQ(planes(g), std::vector<int64_t>{84});
    // As long as a centred table, but centred on row 70.
    hp.att_context_right = 6;
    g = build_encoder_graph(ctx, w, hp, 100, 0, "CPU", nullptr, 1, false, false, 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(planes(g), std::vector<int64_t>{77});
    hp.att_context_left = 6;
    g = build_encoder_graph(ctx, w, hp, 100, 0, "CPU", nullptr, 1, false, false, 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(planes(g), std::vector<int64_t>{7}) << "a centred window's halves";

    struct Refusal {
        int32_t factor, mels, frames;
        const char* message;
    };
    const Refusal refusals[] = {
        {4, 16, 100, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
        {8, 12, 100, "parakeet encoder: n_mels=12 not divisible by subsampling_factor=8"},
        {8, 16, 0, "parakeet encoder: invalid arg (ctx="},
    };
    for (const Refusal& r : refusals) {
        auto bad = e.m().hparams;
        bad.subsampling_factor = r.factor;
        bad.num_mels = r.mels;
        LogCapture log;
        g = build_encoder_graph(ctx, w, bad, r.frames, 0, "CPU", nullptr, 1, false, false, 0);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_EQ(log.count_containing(r.message), 1) << log.joined();
    }
    ggml_free(ctx);
}

TEST(ParakeetEncoder, PositionalRowsAndChunkedMaskFollowTheirRules) {
    transcribe::parakeet::ParakeetHParams hp;
    std::vector<float> rows, inv;
    transcribe::parakeet::fill_positional(hp, 4, 5, rows, inv);
    ASSERT_EQ(rows.size(), 20u);
    // Row i stands for relative position 2 - i.
    for (int i = 0; i < 5; ++i) {
        const float pos = static_cast<float>(2 - i);
        EXPECT_FLOAT_EQ(rows[static_cast<size_t>(4 * i)], std::sin(pos));
        EXPECT_FLOAT_EQ(rows[static_cast<size_t>(4 * i + 1)], std::cos(pos));
        EXPECT_NEAR(rows[static_cast<size_t>(4 * i + 2)], std::sin(pos * 0.01f), 1e-6);
    }
    hp.att_context_left = 3;
    hp.att_context_right = 1;
    transcribe::parakeet::fill_positional(hp, 4, 5, rows, inv);
    EXPECT_FLOAT_EQ(rows[0], std::sin(3.0f));

    // Chunks of 2 (right 1) with one chunk of left context (left 2).
    hp.att_context_left = 2;
    const std::vector<float> mask = transcribe::parakeet::chunked_mask(hp, 6);
    const char* expected[] = {"xx....", "xx....", "xxxx..", "xxxx..", "..xxxx", "..xxxx"};
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            const bool open = expected[i][j] == 'x';
            EXPECT_EQ(mask[static_cast<size_t>(6 * i + j)] == 0.0f, open) << i << "," << j;
        }
    }
}

}  // namespace
