// The Voxtral run: encoder, projector and decoder against an independent
// PyTorch reference (tests/reference/voxtral_ref.py), chunked prefill against
// the single-shot one, the prompts, and on rigged models the end token first,
// the generation budget, the context limit and the abort callback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/models/voxtral/tests/support/voxtral_engine.h"
#include "engine/models/voxtral/voxtral_graphs.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/python_reference.h"
#include "engine/testing/rigged_decoder.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"

namespace {

using transcribe_test::ScopedEnv;

using engine_test::VoxtralEngine;
using engine_test::VoxtralFixtureConfig;
using engine_test::VoxtralTokens;
using transcribe_test::GgufFixture;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Runs whole utterances through a tiny Voxtral model and checks the intermediate values kept in
// the session as well as the final text. Numerical tests feed the mel and prompt of a finished run
// to the Python reference, then repeat the run with other attention forms and chunk sizes. Rigged
// models, whose decoder keeps choosing one token, make the endings predictable: an immediate stop,
// a spent budget, an abort or a refused prompt. Prompt layout is tested directly on the builders.
constexpr int32_t kWindow = 2560;  // samples per window of the fixture

struct Reference {
    std::vector<float> audio, logits;
    std::vector<int32_t> tokens;
};

// Computes the expected values for the run that e has just finished. It reads the mel from the
// session, so it must be called after that run and before another one, with the number of windows
// the run used.
Reference reference(const std::string& model, VoxtralEngine& e, int32_t windows, int32_t n_gen) {
    auto& s = e.vox();
    const int32_t mels = 128;
    // The mel is one flat array with 128 values a frame. Three windows of 16 frames give 48
    // frames, or 6144 values.
    const int32_t frames = static_cast<int32_t>(s.mel.size()) / mels;
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    // Each window of the fixture makes 2 audio tokens, so three windows ask for 6.
    EXPECT_EQ(transcribe::voxtral::build_transcribe_prompt(e.vox_model(), nullptr, windows * 2, ids, prefix,
                                                           suffix),
              TRANSCRIBE_OK);
    GgufFixture c;
    c.set_u32("windows", static_cast<uint32_t>(windows));
    c.set_u32("n_gen", static_cast<uint32_t>(n_gen));
    c.set_u32("eos", VoxtralTokens::kEos);
    c.add_f32("mel", {frames, mels}, s.mel);
    c.add_i32("prompt", {static_cast<int64_t>(ids.size())}, ids);
    const std::string in = c.write(engine_test::scratch_path("voxtral_case.gguf"));
    const std::string out = engine_test::scratch_path("voxtral_out.gguf");
    // The script talks to the test through files: it reads the model and the case and leaves
    // audio, logits and tokens in the output file. Exit code 0 means that file can be read.
    EXPECT_EQ(engine_test::run_python_reference("engine/models/voxtral/tests/reference/voxtral_ref.py",
                                                {model, in, out}),
              0);
    auto t = engine_test::read_gguf_tensors(out);
    Reference r{t["audio"].data, t["logits"].data, {}};
    r.tokens = engine_test::token_ids(t["tokens"]);
    return r;
}

TEST(VoxtralRun, MatchesTheReferenceAcrossWindowsAndAttentionForms) {
    TempDir dir;
    const std::string model = engine_test::write_voxtral_fixture(dir, "m.gguf", {});
    VoxtralEngine e(model, 0, 1);
    ASSERT_NE(e.session, nullptr);
    // Three windows, the last one nearly silent.
    const auto pcm = engine_test::voxtral_test_audio(2 * kWindow + 100, 2);
    const transcribe_status st = e.run(pcm);
    // The weights are not rigged, so the run may meet the end token or use up its budget. Either
    // is accepted here, but the repeated runs below must end the same way.
    ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    // Three windows of 2 tokens give 6 rows, each 32 values wide.
    ASSERT_EQ(e.vox().audio.size(), 6u * 32u);
    // These are copies, because the later runs overwrite the session's vectors.
    const std::vector<float> audio = e.vox().audio, logits = e.vox().first_logits;
    const std::vector<int32_t> tokens = e.vox().generated;

    // The reference generates at most 12 tokens while the run may go on much longer, so the tokens
    // are compared over the reference's length.
    const Reference ref = reference(model, e, 3, 12);
    EXPECT_LE(engine_test::max_abs_diff(audio, ref.audio), 1e-3f);
    EXPECT_LE(engine_test::max_abs_diff(logits, ref.logits), 1e-3f);
    ASSERT_FALSE(ref.tokens.empty());
    EXPECT_EQ(engine_test::leading_tokens(tokens, ref.tokens.size()), ref.tokens);

    // Plain attention in encoder and decoder: the same numbers.
    e.vox().use_flash_enc = e.vox().use_flash_dec = false;
    // Both sides now come from this engine, so the tolerance is ten times tighter than against the
    // reference.
    ASSERT_EQ(e.run(pcm), st);
    EXPECT_LE(engine_test::max_abs_diff(e.vox().audio, audio), 1e-4f);
    EXPECT_LE(engine_test::max_abs_diff(e.vox().first_logits, logits), 1e-4f);
    EXPECT_EQ(e.vox().generated, tokens);
    // Flash attention goes back on so that the chunk runs below differ from the first run in chunk
    // size alone.
    e.vox().use_flash_enc = e.vox().use_flash_dec = true;

    // The prompt is 3 + 6 + 2 = 11 tokens: chunks of 11 are one shot, chunks
    // of 10 and of 4 split it; every split gives the same logits and tokens.
    for (const char* chunk : {"11", "10", "4"}) {
        // The setting lasts for one pass of the loop. With 11 prompt tokens, chunks of 10 leave a
        // last piece of 1 token, and chunks of 4 give pieces of 4, 4 and 3.
        ScopedEnv c("TRANSCRIBE_PREFILL_CHUNK", chunk);
        ASSERT_EQ(e.run(pcm), st) << chunk;
        EXPECT_LE(engine_test::max_abs_diff(e.vox().first_logits, logits), 1e-4f) << chunk;
        EXPECT_EQ(e.vox().generated, tokens) << chunk;
    }
}

TEST(VoxtralRun, PromptsCarryLanguageOrInstruction) {
    TempDir dir;
    VoxtralEngine e(engine_test::write_voxtral_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.session, nullptr);
    const auto& m = e.vox_model();
    using T = VoxtralTokens;
    auto id = [](const char* piece) { return engine_test::voxtral_token(piece); };
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(m, "en", 2, ids, prefix, suffix), TRANSCRIBE_OK);
    // The language text is split into four pieces here. With the closing instruction token and the
    // transcribe token they make the suffix of 6, after a prefix of 3 and 2 audio tokens.
    EXPECT_EQ(ids, (std::vector<int32_t>{T::kBos, T::kInst, T::kBeginAudio, T::kAudio, T::kAudio, T::kInstEnd,
                                         id("lang"), id(":"), id("e"), id("n"), T::kTranscribe}));
    EXPECT_EQ(prefix, 3);
    EXPECT_EQ(suffix, 6);
    ASSERT_EQ(transcribe::voxtral::build_transcribe_prompt(m, "", 2, ids, prefix, suffix), TRANSCRIBE_OK);
    // An empty language adds no text: 3 tokens before the audio, 2 for it and 2 after.
    EXPECT_EQ(ids.size(), 7u);
    ASSERT_EQ(
        transcribe::voxtral::build_translate_prompt(
            m, "Translate this to " + transcribe::voxtral::language_name("fr") + ".", 1, ids, prefix, suffix),
        TRANSCRIBE_OK);
    EXPECT_EQ(ids.front(), T::kBos);
    EXPECT_EQ(ids.back(), T::kInstEnd);
    // The translate prompt states its task in words, so the transcribe token must not appear.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), T::kTranscribe), ids.end());
    // The instruction starts after 3 prefix tokens and 1 audio token and stops before the closing
    // token, so 5 ids are left out of the decoded span.
    EXPECT_EQ(m.vocab.decode(ids.data() + 4, static_cast<int32_t>(ids.size()) - 5),
              "Translate this to French.");
    // No code means English; a name that is not a known code comes back unchanged.
    EXPECT_EQ(transcribe::voxtral::language_name(nullptr), "English");
    EXPECT_EQ(transcribe::voxtral::language_name("Japanese"), "Japanese");
    EXPECT_EQ(transcribe::voxtral::language_name("hi"), "Hindi");
    LogCapture log;
    EXPECT_NE(transcribe::voxtral::build_transcribe_prompt(m, "xyz", 1, ids, prefix, suffix), TRANSCRIBE_OK);
    EXPECT_TRUE(log.has("voxtral: failed to encode \"lang:xyz\"", 3));
}

// Writes a model whose decoder keeps choosing the given token, which makes the length and text of
// a run known in advance.
std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_voxtral_fixture, token);
}

TEST(VoxtralRun, RiggedDecoderReachesEveryEnding) {
    TempDir dir;
    {
        VoxtralEngine e(rigged(dir, VoxtralTokens::kEos));
        ASSERT_EQ(e.run(engine_test::voxtral_test_audio(1, 1)), TRANSCRIBE_OK);
        EXPECT_STREQ(transcribe_full_text(e.session), "");
        EXPECT_EQ(e.vox().audio.size(), 2u * 32u) << "one sample is one window";
        // An empty transcript still has one segment.
        ASSERT_EQ(transcribe_n_segments(e.session), 1);
    }
    const int32_t a = engine_test::voxtral_token("a");
    VoxtralEngine e(rigged(dir, a));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::voxtral_test_audio(kWindow, 3);
    {
        LogCapture log;
        ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        // The decoder never chooses the end token, so the run stops at the budget of 448 and still
        // delivers the text it has.
        EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(448, 'a'));
        EXPECT_EQ(e.vox().generated.size(), 448u);
        EXPECT_TRUE(e.vox().truncated);
        EXPECT_TRUE(
            log.has("voxtral run: output truncated at 448 tokens — decode reached the generation budget "
                    "before end-of-stream; the transcript may be incomplete.",
                    2));
    }
    // Polls: the run's start, one per window, one per step.
    engine_test::AbortAt abort{0, 4};
    // With one window the first poll is the start, the second the window, and the third and fourth
    // are decoder steps. The abort therefore falls inside generation, and the tokens made so far
    // must not show up as text.
    transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
    EXPECT_EQ(e.run(pcm), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(abort.calls, 4);
    EXPECT_STREQ(transcribe_full_text(e.session), "");
    // The callback is removed because its data is a local that is destroyed before the engine.
    transcribe_set_abort_callback(e.session, nullptr, nullptr);
}

// Windows follow the file's geometry: without the window keys a window is
// 30 s (3000 frames, 375 audio tokens at 1500 positions), and a frame count
// that does not give two frames per encoder position fails every run.
TEST(VoxtralRun, WindowGeometryFollowsTheFile) {
    TempDir dir;
    {
        VoxtralFixtureConfig c;
        c.rigged = true;
        c.rig_token = VoxtralTokens::kEos;
        c.enc_layers = c.dec_layers = 1;
        c.positions = 1500;
        GgufFixture f;
        engine_test::fill_voxtral_fixture(f, c);
        // The keys are removed after the fill has written them, so the defaults apply. They ask
        // for 3000 frames, which match the 1500 positions set above.
        f.remove("stt.frontend.n_samples");
        f.remove("stt.frontend.nb_max_frames");
        VoxtralEngine e(f.write(dir.file("standard.gguf")));
        ASSERT_NE(e.session, nullptr);
        ASSERT_EQ(e.run(engine_test::voxtral_test_audio(1, 1)), TRANSCRIBE_OK);
        EXPECT_EQ(e.vox().audio.size(), 375u * 32u) << "one sample is one 30 s window";
    }
    VoxtralFixtureConfig c;
    c.rigged = true;
    c.rig_token = VoxtralTokens::kEos;
    GgufFixture f;
    engine_test::fill_voxtral_fixture(f, c);
    // This gives 14 frames, an even number, so it passes the encoder's parity check and fails on
    // the positions: 14 / 2 = 7 instead of 8. The file still loads, and the error comes from the
    // run.
    f.set_u32("stt.frontend.nb_max_frames", 2 * 8 - 2);
    VoxtralEngine e(f.write(dir.file("short_frames.gguf")));
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    EXPECT_EQ(e.run(engine_test::voxtral_test_audio(kWindow, 1)), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(
        log.has("voxtral encoder: T_enc=7 != max_source_positions=8 (mel must be padded to 16 frames)"))
        << log.joined();
    EXPECT_STREQ(transcribe_full_text(e.session), "");
}

TEST(VoxtralRun, ContextLimitRefusesLongPrompts) {
    TempDir dir;
    // The reserve for generation counts against the 460 positions. Two windows need 4 + 5 + 448 =
    // 457 and fit.
    VoxtralEngine e(rigged(dir, VoxtralTokens::kEos), 460);
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    // 2 windows: 4 audio tokens + 5 prompt tokens + 448 > 460 … 5 windows do not fit.
    ASSERT_EQ(e.run(engine_test::voxtral_test_audio(2 * kWindow, 1)), TRANSCRIBE_OK);
    // The 15 prompt tokens would fit by themselves; with the reserve of 448 they need 463. The
    // same session ran a shorter input just before, so the refusal depends on the length of this
    // one.
    ASSERT_EQ(e.run(engine_test::voxtral_test_audio(5 * kWindow, 1)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(
        log.has("voxtral run: input too long — 10 audio tokens + 5 prompt exceed the 460-token context "
                "(need 463 incl. generation reserve). Shorten the audio (see "
                "transcribe_capabilities.max_audio_ms) or split it into segments.",
                3))
        << log.joined();
}

}  // namespace
