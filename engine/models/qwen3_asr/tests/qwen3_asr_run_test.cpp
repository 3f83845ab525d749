// The single Qwen3-ASR run on rigged models, whose decoder yields the same
// token at every step: the end token first, the 256-token budget, the
// context limit, cache reuse, language hints and the abort callback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/models/qwen3_asr/tests/support/qwen3_asr_engine.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/rigged_decoder.h"
#include "transcribe.h"

namespace {

using engine_test::Qwen3Engine;
using engine_test::Qwen3FixtureConfig;
using engine_test::Qwen3Tokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Drives single runs to a known end and checks what they leave behind, both through the C getters
// and in the session's own fields. The tests write a model file, open it with Qwen3Engine and run
// generated audio; most rig the decoder, so that text, token count and number of callback calls
// can be stated exactly. State that outlives a run, such as the cache, the features and the abort
// callback, is compared or reset between runs on the same session. The constant is the audio
// behind one encoder token: 8 frames of 160 samples, 1280 in all.
constexpr size_t kSamplesPerToken = 8 * 160;

// The choice of token sets the length of the run: the end token gives no decoder steps, a text
// token gives as many as the budget allows.
std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_qwen3_fixture, token);
}

TEST(Qwen3AsrRun, EndTokenFirstGivesEmptyText) {
    TempDir dir;
    Qwen3Engine e(rigged(dir, Qwen3Tokens::kImEnd));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::qwen3_test_audio(16000, 1);
    ASSERT_EQ(e.run(pcm), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "");
    EXPECT_EQ(e.qwen().raw_text, "");
    // The end token is recorded in generated although it adds nothing to the text, so an empty
    // transcript still has one id.
    EXPECT_EQ(e.qwen().generated, std::vector<int32_t>{Qwen3Tokens::kImEnd});
    EXPECT_FALSE(e.qwen().truncated);
    ASSERT_EQ(transcribe_n_segments(e.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_OK);
    EXPECT_STREQ(seg.text, "");
    EXPECT_EQ(seg.t0_ms, 0);
    // 16000 samples at 16 a millisecond: the segment covers the audio even when its text is empty.
    EXPECT_EQ(seg.t1_ms, 1000);
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), TRANSCRIBE_TIMESTAMPS_NONE);
    // 100 frames: six full chunks and a last one of 4 frames -> 13 tokens.
    EXPECT_EQ(e.qwen().enc_out.size(), 13u * 32u);
    transcribe_timings t;
    transcribe_timings_init(&t);
    ASSERT_EQ(transcribe_get_timings(e.session, &t), TRANSCRIBE_OK);
    EXPECT_GT(t.encoder_ms, 0.0f);
}

TEST(Qwen3AsrRun, BudgetOf256TokensTruncatesAndKeepsText) {
    TempDir dir;
    const int32_t a = engine_test::qwen3_token("a");
    Qwen3Engine e(rigged(dir, a));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::qwen3_test_audio(8000, 2);
    LogCapture log;
    ASSERT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(256, 'a'));
    EXPECT_EQ(e.qwen().raw_text, std::string(256, 'a'));
    // The end token never comes, so these are all text tokens, one letter each.
    EXPECT_EQ(e.qwen().generated.size(), 256u);
    EXPECT_TRUE(e.qwen().truncated);
    EXPECT_TRUE(
        log.has("qwen3_asr run: output truncated at 256 tokens — decode reached the generation budget "
                "before end-of-stream; the transcript may be incomplete.",
                2));

    // A hint: the prompt ends in "<asr_text>", the output is all transcript
    // and the run names no language.
    ASSERT_EQ(e.run(pcm, "fr"), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(256, 'a'));
    EXPECT_STREQ(transcribe_detected_language(e.session), "");
}

TEST(Qwen3AsrRun, UnknownLanguageIsRefusedBeforeAnyAudioWork) {
    TempDir dir;
    Qwen3Engine e(rigged(dir, Qwen3Tokens::kImEnd));
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    ASSERT_EQ(e.run(engine_test::qwen3_test_audio(16000, 1), "eo"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has("qwen3_asr: no canonical publisher name for language=\"eo\"", 3));
    // The engine is new, so empty features and a front-end time of 0 mean that the refusal came
    // before the front end ran.
    EXPECT_TRUE(e.qwen().mel.empty());
    EXPECT_EQ(e.qwen().frontend_us, 0);
}

TEST(Qwen3AsrRun, ContextLimitRefusesWithoutTouchingTheCache) {
    TempDir dir;
    Qwen3Engine e(rigged(dir, Qwen3Tokens::kImEnd), 512);
    ASSERT_NE(e.session, nullptr);
    // Taken before any run: the session already holds a cache, and a refused run must leave this
    // very tensor in place.
    const ggml_tensor* k = e.qwen().kv.k;
    {
        // 300 audio tokens + 15 prompt tokens + 256 do not fit 512.
        LogCapture log;
        ASSERT_EQ(e.run(engine_test::qwen3_test_audio(300 * kSamplesPerToken, 1)),
                  TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(
            log.has("qwen3_asr run: input too long — 300 audio + 15 prompt tokens leave no room for output "
                    "within the 512-token context (need 571). Shorten the audio (see "
                    "transcribe_capabilities.max_audio_ms) or split it into segments.",
                    3))
            << log.joined();
    }
    EXPECT_EQ(e.qwen().kv.k, k);
    // The limit of 512 bounds what a run may use, not the size of the cache the session opened
    // with.
    EXPECT_EQ(e.qwen().kv.n_ctx, 2048);
    // 200 tokens fit; the larger cache stays (a cache is never shrunk).
    ASSERT_EQ(e.run(engine_test::qwen3_test_audio(200 * kSamplesPerToken, 1)), TRANSCRIBE_OK);
    // 200 * 1280 samples give 200 tokens of 32 values each; 200 + 15 + 256 = 471 stays within 512.
    EXPECT_EQ(e.qwen().enc_out.size(), 200u * 32u);
    EXPECT_EQ(e.qwen().kv.k, k);
    EXPECT_EQ(e.qwen().kv.n_ctx, 2048);
}

TEST(Qwen3AsrRun, RunsReuseTheCacheAndGiveTheSameResult) {
    TempDir dir;
    Qwen3Engine e(engine_test::write_qwen3_fixture(dir, "m.gguf", {}));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::qwen3_test_audio(12000, 5);
    const transcribe_status first = e.run(pcm);
    // This model is not rigged, so it may meet its end token or use up the budget. Either will do,
    // as long as the repeat ends the same way.
    ASSERT_TRUE(first == TRANSCRIBE_OK || first == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    const std::string raw = e.qwen().raw_text;
    const std::vector<int32_t> tokens = e.qwen().generated;
    const ggml_tensor* k = e.qwen().kv.k;
    // Another utterance in between leaves its rows in the cache; the next run
    // must not see them.
    e.run(engine_test::qwen3_test_audio(20000, 6));
    ASSERT_EQ(e.run(pcm), first);
    EXPECT_EQ(e.qwen().kv.k, k);
    EXPECT_EQ(e.qwen().raw_text, raw);
    EXPECT_EQ(e.qwen().generated, tokens);
}

// Rigged with a text token, because an end token would finish the run before the polls at the
// decoder steps are reached.
TEST(Qwen3AsrRun, AbortIsPolledBeforeTheRunThePrefillAndEveryStep) {
    TempDir dir;
    Qwen3Engine e(rigged(dir, engine_test::qwen3_token("a")));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::qwen3_test_audio(8000, 2);
    // stop_at is the number of the callback call that asks for the stop. The front end works
    // between calls 1 and 2, so only a stop at 1 leaves no features.
    struct Case {
        int stop_at;
        bool features;  // the front end ran
    };
    // 1: before anything; 2: before the prefill; 3 and 5: before a step.
    for (const Case c : {Case{1, false}, Case{2, true}, Case{3, true}, Case{5, true}}) {
        // The features outlive a run, so without this a later case could pass on those of the case
        // before it.
        e.qwen().mel.clear();
        engine_test::AbortAt abort{0, c.stop_at};
        transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
        EXPECT_EQ(e.run(pcm), TRANSCRIBE_ERR_ABORTED) << c.stop_at;
        EXPECT_EQ(abort.calls, c.stop_at);
        EXPECT_TRUE(e.qwen().aborted);
        // At stops 3 and 5 tokens had already been produced; an abort drops their text, whereas
        // truncation keeps it.
        EXPECT_STREQ(transcribe_full_text(e.session), "");
        EXPECT_EQ(!e.qwen().mel.empty(), c.features) << c.stop_at;
    }
    // Without a stop the callback is asked once per step, 255 steps.
    engine_test::AbortAt count;
    transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &count);
    EXPECT_EQ(e.run(pcm), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // One call at the start, one before the prefill and one per step. The prefill yields the first
    // of the 256 tokens, which leaves 255 steps and 257 calls.
    EXPECT_EQ(count.calls, 2 + 255);
    // The callback holds a pointer to the local count, which is destroyed before the engine, so it
    // is detached here.
    transcribe_set_abort_callback(e.session, nullptr, nullptr);
}

TEST(Qwen3AsrRun, ProfileLineOnRequest) {
    TempDir dir;
    Qwen3Engine e(rigged(dir, engine_test::qwen3_token("b")));
    ASSERT_NE(e.session, nullptr);
    // Set once the session is open, so the run has to look it up later than that. It is unset
    // before the checks, since the environment is shared by the whole process.
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    LogCapture log;
    EXPECT_EQ(e.run(engine_test::qwen3_test_audio(4000, 1)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    EXPECT_EQ(log.count_containing("qwen3_asr perf breakdown:\n  mel "), 1);
    EXPECT_EQ(log.count_containing("(255 steps,"), 1);
}

}  // namespace
