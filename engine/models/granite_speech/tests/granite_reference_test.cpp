// The granite_speech graphs against an independent PyTorch reference
// (tests/reference/granite_ref.py): encoder, Q-Former and decoder over
// utterances whose frame counts fill the attention blocks and projector
// windows exactly, partly or not at all; greedy steps against whole-sequence
// recomputation; and the plain attention path against the fused one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/models/granite_speech/granite_run.h"
#include "engine/models/granite_speech/tests/support/granite_engine.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/tensor_compare.h"

namespace {

using engine_test::GraniteEngine;
using engine_test::GraniteFixtureConfig;
using engine_test::GraniteTokens;
using transcribe_test::GgufFixture;
using transcribe_test::TempDir;

struct Reference {
    std::vector<float> enc, audio, logits;
    std::vector<int32_t> tokens;
};

constexpr uint32_t kSteps = 10;

// The case of the session's last run, written for the reference.
std::string write_case(GraniteEngine& e, const std::string& stem) {
    std::vector<int32_t> prefix, suffix;
    EXPECT_EQ(transcribe::granite::build_prompt(e.gm(), nullptr, prefix, suffix), TRANSCRIBE_OK);
    GgufFixture c;
    c.set_u32("n_gen", kSteps);
    c.set_u32("eos", GraniteTokens::kEndOfText);
    c.add_f32("mel", {e.gm().hparams.enc_input_dim, e.gs().n_frames}, e.gs().mel);
    c.add_i32("prefix", {static_cast<int64_t>(prefix.size())}, prefix);
    c.add_i32("suffix", {static_cast<int64_t>(suffix.size())}, suffix);
    return c.write(engine_test::scratch_path(stem + "_case.gguf"));
}

Reference read_reference(const std::string& path) {
    auto t = engine_test::read_gguf_tensors(path);
    Reference r{t["enc"].data, t["audio"].data, t["logits"].data, {}};
    for (float v : t["tokens"].data) r.tokens.push_back(static_cast<int32_t>(v));
    return r;
}

// Samples for t stacked rows: 320 samples (two 10 ms frames) per row.
std::vector<float> audio_for_rows(int32_t t, uint32_t seed) {
    return engine_test::granite_test_audio(static_cast<size_t>(t) * 320, seed);
}

// Stops a run after kSteps generated tokens: the abort callback is polled
// before the encoder, before the prefill and before every step.
struct StopAfterSteps {
    int calls = 0;
    static bool fn(void* self) {
        return ++static_cast<StopAfterSteps*>(self)->calls >= 2 + static_cast<int>(kSteps);
    }
};

// A run cut after kSteps tokens (or ended by the end token before).
transcribe_status short_run(GraniteEngine& e, const std::vector<float>& pcm) {
    StopAfterSteps stop;
    transcribe_set_abort_callback(e.session, &StopAfterSteps::fn, &stop);
    const transcribe_status st = e.run(pcm);
    transcribe_set_abort_callback(e.session, nullptr, nullptr);
    return st;
}

// Runs every row count, then the reference over all of them in one call.
void check_against_reference(const std::string& model, const std::vector<int32_t>& rows,
                             float tolerance = 1e-3f) {
    GraniteEngine e(model, 0, 1);
    ASSERT_NE(e.session, nullptr);
    struct Seen {
        std::vector<float> enc, audio, logits;
        std::vector<int32_t> tokens;
    };
    std::vector<Seen> seen;
    std::vector<std::string> args = {model};
    for (int32_t t : rows) {
        const transcribe_status st = short_run(e, audio_for_rows(t, static_cast<uint32_t>(t)));
        ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_ABORTED) << st;
        ASSERT_EQ(e.gs().n_frames, t);
        seen.push_back({e.gs().enc_out, e.gs().audio, e.gs().first_logits, e.gs().generated});
        const std::string stem = "granite_" + std::to_string(t);
        args.push_back(write_case(e, stem));
        args.push_back(engine_test::scratch_path(stem + "_out.gguf"));
    }
    ASSERT_EQ(engine_test::run_python_reference("engine/models/granite_speech/tests/reference/granite_ref.py",
                                                args),
              0);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("T=" + std::to_string(rows[i]));
        const Reference ref = read_reference(args[2 + 2 * i]);
        EXPECT_LE(engine_test::max_abs_diff(seen[i].enc, ref.enc), tolerance);
        EXPECT_EQ(seen[i].audio.size(), ref.audio.size());
        EXPECT_LE(engine_test::max_abs_diff(seen[i].audio, ref.audio), tolerance);
        EXPECT_LE(engine_test::max_abs_diff(seen[i].logits, ref.logits), tolerance);
        ASSERT_FALSE(ref.tokens.empty());
        EXPECT_EQ(seen[i].tokens, ref.tokens);
    }
}

TEST(GraniteReference, WholeModelAcrossBlockAndWindowFits) {
    TempDir dir;
    // Blocks of 4 rows, windows of 6: 4 fills a block, 6 a window, 3 neither,
    // 1 is one row, 13 spans several of both and ends partly filled.
    check_against_reference(engine_test::write_granite_fixture(dir, "m.gguf", {}), {4, 6, 3, 1, 13});
}

// Half-precision convolution, attention, query and embedding tables, read by
// the reference as the same values.
TEST(GraniteReference, TiedHeadPlainPromptOddDepthsAndHalfPrecision) {
    TempDir dir;
    GraniteFixtureConfig c;
    c.f16 = {"enc.blocks.0.conv.pointwise1.weight",
             "enc.blocks.0.conv.depthwise.weight",
             "enc.blocks.1.conv.pointwise2.weight",
             "enc.blocks.0.attn.kv.weight",
             "enc.blocks.1.attn.rel_pos_emb.weight",
             "proj.query",
             "proj.qformer.blocks.0.cross_attn.k.weight",
             "dec.token_embd.weight",
             "dec.blocks.0.ffn.gate.weight",
             "dec.blocks.0.ffn.up.weight"};
    c.enc_layers = 3;
    c.cat_layers = {1, 3};
    c.prj_layers = 1;
    c.dec_layers = 1;
    c.tie_embeddings = true;
    c.chat_template.clear();
    c.seed = 21;
    check_against_reference(engine_test::write_granite_fixture(dir, "m.gguf", c), {8, 5}, 1e-2f);
}

TEST(GraniteReference, PlainAttentionAgreesWithFused) {
    TempDir dir;
    GraniteEngine e(engine_test::write_granite_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = audio_for_rows(9, 4);
    const transcribe_status st = short_run(e, pcm);
    const std::vector<float> logits = e.gs().first_logits;
    const std::vector<int32_t> tokens = e.gs().generated;
    ASSERT_FALSE(tokens.empty());
    e.gs().use_flash_dec = false;
    ASSERT_EQ(short_run(e, pcm), st);
    EXPECT_LE(engine_test::max_abs_diff(e.gs().first_logits, logits), 1e-2f);
    EXPECT_EQ(e.gs().generated, tokens);
}

}  // namespace
