// The granite_speech run on rigged models whose every argmax is one chosen
// token: the end token first, the 256-token cap, the context limit at its
// edge, the abort callback, and audio too short for two mel frames.
#include "engine/models/granite_speech/granite_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/models/granite_speech/tests/support/granite_engine.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/rigged_decoder.h"

namespace {

using engine_test::GraniteEngine;
using engine_test::GraniteFixtureConfig;
using engine_test::GraniteTokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Each test builds a model rigged to one token, so the outcome of a run follows from the token and
// the audio length alone. Rigging the end token gives the shortest possible run, and rigging 'a'
// gives one that only the cap or an abort can stop. The edge tests first run once, then read the
// prompt length from the session to choose the context size or check the cache. Log text is
// compared in full, so a change of wording in the run breaks these tests.
std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_granite_fixture, token,
                                     "rig" + std::to_string(token) + ".gguf");
}

// The prompt length of a run over pcm: prefix, audio embeddings, suffix.
int32_t prompt_length(GraniteEngine& e) {
    std::vector<int32_t> prefix, suffix;
    EXPECT_EQ(transcribe::granite::build_prompt(e.gm(), nullptr, prefix, suffix), TRANSCRIBE_OK);
    // n_audio is what the last run left in the session, so a run has to come before this call.
    return static_cast<int32_t>(prefix.size() + suffix.size()) + e.gs().n_audio;
}

TEST(GraniteRun, EndTokenFirstGivesAnEmptyText) {
    TempDir dir;
    GraniteEngine e(rigged(dir, GraniteTokens::kEndOfText));
    ASSERT_NE(e.session, nullptr);
    ASSERT_EQ(e.run(engine_test::granite_test_audio(3200, 1)), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "");
    EXPECT_FALSE(e.gs().truncated);
    // The end token stays in the generated list although it adds nothing to the text.
    EXPECT_EQ(e.gs().generated, std::vector<int32_t>{GraniteTokens::kEndOfText});
    ASSERT_EQ(transcribe_n_segments(e.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_OK);
    // 3200 samples at 16 per millisecond are 200 ms: even with an empty text, the one segment
    // spans the whole audio.
    EXPECT_EQ(seg.t1_ms, 200);
    // 10 stacked rows: two windows of 6, three embeddings each.
    EXPECT_EQ(e.gs().n_audio, 6);
}

TEST(GraniteRun, OutputStopsAtTheCap) {
    TempDir dir;
    GraniteEngine e(rigged(dir, 'a'));
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    ASSERT_EQ(e.run(engine_test::granite_test_audio(1600, 2)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Truncation is reported as an error status, yet the text produced up to the cap stays
    // readable.
    EXPECT_EQ(std::string(transcribe_full_text(e.session)), std::string(256, 'a'));
    EXPECT_TRUE(e.gs().truncated);
    EXPECT_TRUE(log.has(
        "granite run: output truncated at 256 tokens — decode reached the generation budget before end-of-stream; "
        "the transcript may be incomplete.",
        2))
        << log.joined();
    // The cache is sized from the prompt, a multiple of 256 that holds the output.
    EXPECT_EQ(e.gs().kv.n_ctx % 256, 0);
    // Since the prompt is not empty, the smallest size that meets both conditions is 512.
    EXPECT_GE(e.gs().kv.n_ctx, prompt_length(e) + 256);
}

TEST(GraniteRun, ContextLimitAtItsEdge) {
    TempDir dir;
    // The output here is a single end token, which shows that the limit reserves the full 256
    // tokens up front, however short the output turns out.
    const std::string model = rigged(dir, GraniteTokens::kEndOfText);
    const auto pcm = engine_test::granite_test_audio(3200, 3);
    int32_t t = 0;
    {
        GraniteEngine e(model);
        ASSERT_EQ(e.run(pcm), TRANSCRIBE_OK);
        t = prompt_length(e);
    }
    {
        GraniteEngine e(model, t + 256);
        EXPECT_EQ(e.run(pcm), TRANSCRIBE_OK) << "T + 256 = M fits";
    }
    // One token less than the size that just fitted.
    GraniteEngine e(model, t + 255);
    LogCapture log;
    EXPECT_EQ(e.run(pcm), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // Of the t prompt tokens 6 are audio embeddings, and the rest are prefix and suffix. With t =
    // 20 the message would read 6 audio + 14 prompt tokens, a 275-token context and a need of 276.
    const std::string expected =
        "granite run: input too long — 6 audio + " + std::to_string(t - 6) +
        " prompt tokens leave no room for output within the " + std::to_string(t + 255) +
        "-token context (need " + std::to_string(t + 256) +
        "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
        "segments.";
    EXPECT_TRUE(log.has(expected, 3)) << log.joined();
}

TEST(GraniteRun, AbortIsPolledBeforeEveryStage) {
    TempDir dir;
    // With 'a' at every step the run is still going at poll 40; a model rigged to the end token
    // would have finished long before.
    GraniteEngine e(rigged(dir, 'a'));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::granite_test_audio(1600, 4);
    // Polls: before the encoder, before the prefill, before every step.
    engine_test::expect_aborts_at_polls(
        e.session, {1, 2, 3, 40}, [&] { return e.run(pcm); },
        [&] { EXPECT_STREQ(transcribe_full_text(e.session), ""); });
}

TEST(GraniteRun, AudioShorterThanTwoFramesIsRefused) {
    TempDir dir;
    GraniteEngine e(rigged(dir, GraniteTokens::kEndOfText));
    ASSERT_NE(e.session, nullptr);
    // With 160 samples to a frame these give 0, 1 and 1 frames; 319 is one sample short of the
    // second.
    for (size_t n : {size_t{100}, size_t{201}, size_t{319}}) {
        LogCapture log;
        EXPECT_EQ(e.run(engine_test::granite_test_audio(n, 5)), TRANSCRIBE_ERR_INVALID_ARG) << n;
        EXPECT_TRUE(log.has("granite run: mel/stack failed (invalid argument)", 3)) << n << log.joined();
    }
    // This runs on the session that has just refused three inputs, so it also shows that a refusal
    // leaves the session usable.
    EXPECT_EQ(e.run(engine_test::granite_test_audio(320, 5)), TRANSCRIBE_OK) << "two frames make one row";
}

}  // namespace
