// The Canary-Qwen run: encoder, projector and decoder against an independent
// PyTorch reference (tests/reference/canary_qwen_ref.py) in every attention
// and convolution form and with BF16 weights, the graphs' shapes, and on
// rigged models the end token first, the output cap, the context limit and
// the abort callback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/decode/audio_prompt_batch.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/canary_qwen/canary_qwen_graphs.h"
#include "engine/models/canary_qwen/tests/support/canary_qwen_engine.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/rigged_decoder.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml.h"

namespace {

using transcribe_test::ScopedEnv;

using engine_test::CanaryQwenEngine;
using engine_test::CanaryQwenFixtureConfig;
using engine_test::CanaryQwenTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// What the PyTorch script computed for one case: the projected audio embeddings, the logits to
// compare with the engine's first ones, the generated tokens, and the folded batch norm of each
// encoder block.
struct Reference {
    std::vector<float> audio, logits;
    std::vector<int32_t> tokens;
    std::vector<std::vector<float>> bn_scale, bn_shift;
};

// Runs the Python reference on the input of e's latest run. It reads that run's features and audio
// from the session, so e must have run first and must not have run anything else since.
Reference reference(const std::string& model, CanaryQwenEngine& e, int32_t n_gen) {
    auto& s = e.cq();
    // Both lengths come from buffer sizes: 128 mel values per frame, and 32 values, the decoder's
    // width, per audio embedding. 12000 samples give 76 frames and 10 embeddings.
    const int32_t frames = static_cast<int32_t>(s.features.size()) / 128;
    const int32_t t_audio = static_cast<int32_t>(s.audio.size()) / 32;
    // The reference gets the ids the engine itself builds for this many audio tokens, so a
    // difference in the results cannot come from the prompt.
    const std::vector<int32_t> ids = transcribe::canary_qwen::build_prompt(e.cq_model(), t_audio);
    GgufFixture c;
    c.set_u32("prefix_len", static_cast<uint32_t>(e.cq_model().prompt_prefix.size()));
    c.set_u32("n_gen", static_cast<uint32_t>(n_gen));
    c.set_u32("eos", CanaryQwenTokens::kEndOfText);
    c.add_f32("mel", {frames, 128}, s.features);
    c.add_i32("prompt", {static_cast<int64_t>(ids.size())}, ids);
    const std::string in = c.write(engine_test::scratch_path("canary_qwen_case.gguf"));
    const std::string out = engine_test::scratch_path("canary_qwen_out.gguf");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ(engine_test::run_python_reference(
                  "engine/models/canary_qwen/tests/reference/canary_qwen_ref.py", {model, in, out}),
              0);
    auto t = engine_test::read_gguf_tensors(out);
    // Tokens and batch norm start empty and are filled below, the batch norm with one tensor pair
    // per encoder block, named by its index.
    Reference r{t["audio"].data, t["logits"].data, {}, {}, {}};
    r.tokens = engine_test::token_ids(t["tokens"]);
    for (size_t i = 0; i < e.cq_model().weights.blocks.size(); ++i) {
        r.bn_scale.push_back(t["bn_scale." + std::to_string(i)].data);
        r.bn_shift.push_back(t["bn_shift." + std::to_string(i)].data);
    }
    return r;
}

// Copies a tensor's values into host memory as floats, so that loaded weights can be compared with
// the script's arrays.
std::vector<float> host(const ggml_tensor* t) {
    std::vector<float> v;
    EXPECT_TRUE(transcribe::read_tensor_f32(t, v));
    return v;
}

// True for the two endings that leave a whole output to compare: the end token, or the cap on
// output tokens. Tests on models that are not rigged accept either and then require the same
// status from every further run.
bool ended(transcribe_status st) {
    return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
}

// The first run is checked against the reference and then becomes the baseline itself: the other
// attention and convolution forms are compared with it, so the Python script runs only once.
TEST(CanaryQwenRun, MatchesTheReferenceInEveryForm) {
    TempDir dir;
    const std::string model = engine_test::write_canary_qwen_fixture(dir, "m.gguf", {});
    CanaryQwenEngine e(model, 0, 1);
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::canary_qwen_test_audio(12000, 2);
    const transcribe_status st = e.run(pcm);
    ASSERT_TRUE(ended(st)) << st;
    // 76 feature frames: 38, 19, then 10 embeddings.
    ASSERT_EQ(e.cq().audio.size(), 10u * 32u);
    // Copies, because each later run on this session replaces these buffers.
    const std::vector<float> audio = e.cq().audio, logits = e.cq().first_logits;
    const std::vector<int32_t> tokens = e.cq().generated;

    // Called before the next run, while the session still holds this run's features. The script is
    // asked for at most 12 tokens, fewer than the engine's own budget.
    const Reference ref = reference(model, e, 12);
    EXPECT_LE(engine_test::max_abs_diff(audio, ref.audio), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(logits, ref.logits), 1e-3f);
    ASSERT_FALSE(ref.tokens.empty());
    // The engine may go on after the reference has stopped, so only as many leading tokens are
    // compared as the reference produced.
    EXPECT_EQ(engine_test::leading_tokens(tokens, ref.tokens.size()), ref.tokens);
    // The batch norm folded at load is numpy's.
    const auto& blocks = e.cq_model().weights.blocks;
    ASSERT_EQ(ref.bn_scale.size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        // A much tighter bound than for the network's outputs: this is one small calculation done
        // at load, with no layers in between to add up rounding.
        EXPECT_LE(engine_test::max_abs_diff(host(blocks[i].w.bn_scale), ref.bn_scale[i]), 1e-6f);
        EXPECT_LE(engine_test::max_abs_diff(host(blocks[i].w.bn_shift), ref.bn_shift[i]), 1e-6f);
    }

    // Flash attention in the encoder, plain attention in the decoder.
    e.cq().use_flash_enc = true;
    e.cq().use_flash_dec = false;
    ASSERT_EQ(e.run(pcm), st);
    EXPECT_LE(engine_test::max_abs_diff(e.cq().audio, audio), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(e.cq().first_logits, logits), 1e-3f);
    EXPECT_EQ(e.cq().generated, tokens);
    // Back to the switches of the baseline run, so that the loop below changes nothing but the
    // convolution form.
    e.cq().use_flash_enc = false;
    e.cq().use_flash_dec = true;

    // Convolutions through im2col instead of the direct kernels.
    for (const char* name : {"TRANSCRIBE_CONV_NO_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_PW"}) {
        // Lives for one pass of the loop, so each direct kernel is switched off alone and the
        // environment is restored before the next.
        ScopedEnv off(name, "1");
        ASSERT_EQ(e.run(pcm), st) << name;
        EXPECT_LE(engine_test::max_abs_diff(e.cq().audio, audio), 1e-4f) << name;
        EXPECT_EQ(e.cq().generated, tokens) << name;
    }
}

TEST(CanaryQwenRun, Bf16WeightsRunAsTheirF32Values) {
    TempDir dir;
    CanaryQwenFixtureConfig plain;
    // Both files are built from values prepared for BF16 storage, so the narrower type should not
    // change them. The second config is a copy and differs only in the types set below, which
    // leaves storage as the one thing that could make the results differ.
    plain.bf16_values = true;
    CanaryQwenFixtureConfig bf16 = plain;
    for (const char* name :
         {"enc.pre_encode.out.weight", "enc.blocks.0.ff1.linear1.weight",
          "enc.blocks.1.attn.linear_pos.weight", "enc.blocks.1.ff2.linear2.weight", "enc.proj.weight",
          "dec.token_embd.weight", "dec.blocks.0.attn.q.weight", "dec.blocks.0.attn.k.weight",
          "dec.blocks.1.attn.o.weight", "dec.blocks.1.ffn.gate.weight", "dec.blocks.1.ffn.up.weight",
          "dec.blocks.0.ffn.down.weight"}) {
        bf16.type_override[name] = GGML_TYPE_BF16;
    }
    CanaryQwenEngine a(engine_test::write_canary_qwen_fixture(dir, "f32.gguf", plain));
    CanaryQwenEngine b(engine_test::write_canary_qwen_fixture(dir, "bf16.gguf", bf16));
    ASSERT_NE(a.session, nullptr);
    ASSERT_NE(b.session, nullptr);
    // The BF16 weights have become F32 at load, so both engines compute with the same types and
    // nearly equal results can be demanded.
    EXPECT_EQ(b.cq_model().weights.dec_layers[0].k->type, GGML_TYPE_F32);
    EXPECT_EQ(b.cq_model().weights.pre_encode.out_w->type, GGML_TYPE_F32);
    const auto pcm = engine_test::canary_qwen_test_audio(8000, 4);
    const transcribe_status st = a.run(pcm);
    ASSERT_TRUE(ended(st));
    ASSERT_EQ(b.run(pcm), st);
    EXPECT_LE(engine_test::max_abs_diff(a.cq().audio, b.cq().audio), 1e-5f);
    EXPECT_LE(engine_test::max_abs_diff(a.cq().first_logits, b.cq().first_logits), 1e-5f);
    EXPECT_EQ(a.cq().generated, b.cq().generated);
}

TEST(CanaryQwenRun, GraphShapesAndPositions) {
    TempDir dir;
    using transcribe::canary_qwen::build_encoder_graph;
    // Three halvings, each rounding up: 100, 50, 25, 13.
    EXPECT_EQ(transcribe::canary_qwen::subsampled_length(100), 13);
    // The window is the next power of two that holds the prompt and the 256 output tokens: 1156
    // goes up to 2048 and 2056 to 4096, while 1024 is already one and stays.
    EXPECT_EQ(transcribe::causal_lm::pow2_window(900 + 256), 2048);
    EXPECT_EQ(transcribe::causal_lm::pow2_window(1024), 1024);
    EXPECT_EQ(transcribe::causal_lm::pow2_window(1800 + 256), 4096);
    for (int32_t blocks : {1, 2}) {
        CanaryQwenFixtureConfig c;
        c.enc_layers = blocks;
        CanaryQwenEngine e(engine_test::write_canary_qwen_fixture(dir, "m.gguf", c));
        ASSERT_NE(e.model, nullptr);
        ggml_init_params p{};
        p.mem_size = 32u << 20;
        // The context holds only tensor descriptions and no data. That is enough to check shapes,
        // names and links, and nothing is computed.
        p.no_alloc = true;
        ggml_context* ctx = ggml_init(p);
        const auto& m = e.cq_model();
        const auto g = build_encoder_graph(ctx, m.weights, m.hparams, 100, 2, false, "CPU");
        ASSERT_NE(g.graph, nullptr);
        EXPECT_EQ(g.pos_emb_in->ne[0], 32);
        // Relative positions between 13 tokens run from +12 to -12, which makes 2 x 13 - 1 = 25
        // rows.
        EXPECT_EQ(g.pos_emb_in->ne[1], 25);
        EXPECT_EQ(g.proj_out->ne[0], 32);
        EXPECT_EQ(g.proj_out->ne[1], 13);
        EXPECT_STREQ(ggml_get_name(g.block0_out), "enc.block.0.out");
        // The middle and last outputs exist only where they are blocks other than the first. With
        // one block both are null; with two they are the same tensor, that of block 1.
        if (blocks == 1) {
            EXPECT_EQ(g.block_mid_out, nullptr);
            EXPECT_EQ(g.block_last_out, nullptr);
        } else {
            EXPECT_EQ(g.block_mid_out, g.block_last_out);
            EXPECT_STREQ(ggml_get_name(g.block_last_out), "enc.block.1.out");
        }
        // The tensors in g belong to this context, so it is freed only after the last check on
        // them.
        ggml_free(ctx);
    }
    std::vector<float> table, inv;
    // Width 6 and length 3: 2 x 3 - 1 = 5 rows of 6 values, and 6 / 2 = 3 frequencies, each used
    // for one sine and cosine pair.
    transcribe::canary_qwen::build_rel_pos_table(table, inv, 6, 3);
    ASSERT_EQ(table.size(), 5u * 6u);
    ASSERT_EQ(inv.size(), 3u);
    EXPECT_NEAR(inv[1], std::pow(10000.0f, -2.0f / 6.0f), 1e-6f);
    // Row 0 is position +2, row 2 position 0, row 4 position -2.
    EXPECT_NEAR(table[0], std::sin(2.0f), 1e-6f);
    EXPECT_NEAR(table[1], std::cos(2.0f), 1e-6f);
    EXPECT_NEAR(table[2 * 6 + 0], 0.0f, 1e-7f);
    EXPECT_NEAR(table[2 * 6 + 1], 1.0f, 1e-7f);
    // Column 2 is the sine of the second pair, so it uses inv[1], about 0.046. Its negative
    // position also fixes the sign.
    EXPECT_NEAR(table[4 * 6 + 2], std::sin(-2.0f * inv[1]), 1e-6f);
}

// Like the batch tests' helper, with a choice of file name. Calls that keep the default name write
// the same file in dir again.
std::string rigged(const TempDir& dir, int32_t token, const std::string& name = "rig.gguf") {
    return engine_test::write_rigged(dir, &engine_test::write_canary_qwen_fixture, token, name);
}

TEST(CanaryQwenRun, RiggedDecoderReachesEveryEnding) {
    TempDir dir;
    {
        // The scope closes this engine before the next call to rigged writes over its file.
        CanaryQwenEngine e(rigged(dir, CanaryQwenTokens::kEndOfText));
        ASSERT_EQ(e.run(engine_test::canary_qwen_test_audio(24000, 1)), TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_full_text(e.session), "");
        // The end token is kept in generated but adds nothing to the text. One segment still spans
        // the whole audio: 24000 samples are 1500 ms.
        EXPECT_EQ(e.cq().generated, std::vector<int32_t>{CanaryQwenTokens::kEndOfText});
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
        EXPECT_EQ(e.cq().segments[0].t1_ms, 1500);
    }
    CanaryQwenEngine e(rigged(dir, engine_test::canary_qwen_token("a")));
    ASSERT_NE(e.session, nullptr);
    {
        // One hop of samples makes one feature frame: too little for the front end.
        LogCapture log;
        EXPECT_EQ(e.run(engine_test::canary_qwen_test_audio(100, 1)), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_TRUE(log.has("canary_qwen run: MelFrontend::compute failed (invalid argument)", 3))
            << log.joined();
    }
    const auto pcm = engine_test::canary_qwen_test_audio(4000, 3);
    {
        LogCapture log;
        ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(256, 'a'));
        EXPECT_TRUE(e.cq().truncated);
        EXPECT_TRUE(
            log.has("canary_qwen run: output truncated at 256 tokens — decode reached the generation budget "
                    "before end-of-stream; the transcript may be incomplete.",
                    2));
    }
    {
        // The profile of a run that went the whole budget: 255 steps after the prefill.
        ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
        LogCapture log;
        ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        // 4000 samples give 26 feature frames, halved to 13, 7 and then 4 audio tokens, which are
        // added to the text of the prompt.
        const int32_t t_prompt =
            static_cast<int32_t>(e.cq_model().prompt_prefix.size() + e.cq_model().prompt_suffix.size()) + 4;
        // The prefill already yields the first of the 256 tokens, so 255 steps remain.
        EXPECT_TRUE(log.has(
            "[profile_decode] T_prompt=" + std::to_string(t_prompt) + " max_n_kv=1024 steps=255 use_flash=1",
            4))
            << log.joined();
        EXPECT_EQ(log.count_containing("[profile_decode] step graph: n_nodes="), 1);
        EXPECT_GE(log.count_containing("[profile_decode]   op "), 3);
        EXPECT_EQ(log.count_containing("[profile_decode] per-step compute ms: mean="), 1);
    }
    // Polls: the run's start, before the prefill, one before every step.
    engine_test::expect_aborts_at_polls(
        e.session, {1, 2, 5}, [&] { return e.run(pcm); },
        [&] { EXPECT_STREQ(transcribe_full_text(e.session), ""); });
}

TEST(CanaryQwenRun, ContextLimitRefusesLongPrompts) {
    TempDir dir;
    const std::string model = rigged(dir, CanaryQwenTokens::kEndOfText);
    const auto pcm = engine_test::canary_qwen_test_audio(16000, 1);
    int32_t prompt = 0;
    {
        CanaryQwenEngine probe(model);
        const auto& m = probe.cq_model();
        // One second is 101 feature frames, halved to 51, 26 and then 13 audio tokens.
        prompt = static_cast<int32_t>(m.prompt_prefix.size() + m.prompt_suffix.size()) + 13;
    }
    // The smallest context that is accepted: prompt plus the whole output budget of 256. This
    // model ends at its first token, yet one position less is refused below, so the check counts
    // the full budget and not the output really made.
    CanaryQwenEngine fits(model, prompt + 256);
    EXPECT_EQ(fits.run(pcm), TRANSCRIBE_OK);
    CanaryQwenEngine e(model, prompt + 255);
    LogCapture log;
    ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // The prompt length includes the 13 audio tokens, which the message lists separately, so they
    // are taken off again for the text part.
    const std::string expected =
        "canary_qwen run: input too long — 13 audio + " + std::to_string(prompt - 13) +
        " prompt tokens leave no room for output within the " + std::to_string(prompt + 255) +
        "-token context (need " + std::to_string(prompt + 256) +
        "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
        "segments.";
    EXPECT_TRUE(log.has(expected, 3)) << log.joined();
    EXPECT_STREQ(transcribe_full_text(e.session), "");
}

}  // namespace
