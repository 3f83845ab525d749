// The streaming moonshine offline runs: the token budget, what a rigged model
// decodes for silence and for sound, which limit ends a long transcript, bad
// input, and batches through the single run and through batched decoding.
#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/runtime/debug.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/moonshine_streaming_fixture.h"
#include "support/streaming_engine.h"

namespace {

using engine_test::StreamingEngine;
using engine_test::StreamingRig;
using engine_test::StreamingTokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;
namespace ms = transcribe::moonshine_streaming;

// Writes a rigged model and returns its path. The position cap is part of the file name, so rigs
// with different caps can share a directory; the default gives rig96.gguf.
std::string rig_path(const TempDir& dir, int32_t max_positions = 96) {
    StreamingRig rig;
    rig.config.max_positions = max_positions;
    return rig.write(dir, "rig" + std::to_string(max_positions) + ".gguf");
}

std::string repeated(char c, size_t n) {
    return std::string(n, c);
}

// Builds the whole expected warning. The count stands in it twice, as tokens produced and as the
// limit's value, because decoding stops exactly at the limit; the limit's name tells which of the
// two bounds was the smaller.
std::string truncation_warning(int32_t n, const char* limit) {
    return "moonshine run: output truncated at " + std::to_string(n) + " tokens — decode reached the " +
           limit + " (" + std::to_string(n) +
           ") before end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.";
}

// The cap bounds the budget: 89 tokens fit a cap of 89 but are cut to 60 by a cap of 60. A cap of
// 0 means no cap and leaves 89. Without frames the constant 24 remains, and with a frame length of
// 0 no duration can be worked out, so the cap itself is the budget. 25 frames of 4 × 16 samples
// last 0.1 s, or 0.65 tokens, and the fraction is dropped.
TEST(StreamingRun, TokenBudgetFollowsTheAudio) {
    const struct {
        int32_t frames, frame_len, cap, budget;
    } cases[] = {
        {500, 80, 448, 89},  // 500 frames of 4 × 80 samples: 10 s at 6.5 tokens a second, plus 24
        {500, 80, 89, 89},  {500, 80, 60, 60}, {0, 80, 448, 24},
        {500, 0, 448, 448}, {25, 16, 96, 24},  {500, 80, 0, 89},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ms::token_budget(c.frames, c.frame_len, c.cap), c.budget)
            << c.frames << " " << c.frame_len << " " << c.cap;
}

TEST(StreamingRun, RiggedModelDecodesSilenceAndSound) {
    TempDir dir;
    StreamingEngine e(rig_path(dir));
    // Fatal, because the rest of the test reads through the session.
    ASSERT_NE(e.session, nullptr);
    {
        SCOPED_TRACE("silence");
        ASSERT_EQ(e.run(std::vector<float>(1600, 0.0f)), TRANSCRIBE_OK);
        // The raw text keeps the leading space of the first token; the full text and the segment
        // text have it trimmed.
        EXPECT_EQ(e.s().raw_text, " hi");
        EXPECT_EQ(e.s().full_text, "hi");
        // Two tokens for two letters: the end-of-stream token that stopped the decoding is not
        // listed.
        ASSERT_EQ(e.s().tokens.size(), 2u);
        EXPECT_EQ(e.s().tokens[0].id, StreamingTokens::kH);
        EXPECT_EQ(e.s().tokens[0].text, " h");
        EXPECT_EQ(e.s().tokens[1].id, StreamingTokens::kI);
        // The token carries -1 here, so it points to no word.
        EXPECT_EQ(e.s().tokens[1].word, -1);
        ASSERT_EQ(e.s().segments.size(), 1u);
        EXPECT_EQ(e.s().segments[0].text, "hi");
        EXPECT_EQ(e.s().segments[0].n_tokens, 2);
        EXPECT_TRUE(e.s().result_valid);
        EXPECT_FALSE(e.s().truncated);
    }
    {
        SCOPED_TRACE("sound: 25 frames give a budget of 24 tokens");
        LogCapture log;
        // The rig does not end the stream for sound, so the budget does: 24 tokens, well below the
        // rig's cap of 96. The status reports the cut, yet the text decoded so far is kept.
        ASSERT_EQ(e.run(engine_test::sound(1600)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(e.s().full_text, repeated('a', 24));
        EXPECT_TRUE(e.s().truncated);
        EXPECT_TRUE(log.has(truncation_warning(24, "generation budget"), 2)) << log.joined();
    }
    {
        SCOPED_TRACE("one sample is padded to one frame");
        // Far fewer than the 64 samples of one encoder frame, yet the clip is accepted and decoded
        // like a longer silence.
        const std::vector<float> one = {0.0f};
        ASSERT_EQ(e.run(one), TRANSCRIBE_OK);
        EXPECT_EQ(e.s().full_text, "hi");
    }
}

// 640 samples are 10 frames and would allow 24 tokens, but the rig has only 20 positions. The
// smaller bound wins, and the warning must name it.
TEST(StreamingRun, ThePositionCapEndsTheLongestTranscripts) {
    TempDir dir;
    StreamingEngine e(rig_path(dir, 20));
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    ASSERT_EQ(e.run(engine_test::sound(640)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(e.s().full_text, repeated('a', 20));
    EXPECT_TRUE(log.has(truncation_warning(20, "position cap"), 2)) << log.joined();
    // The decoder's cache is sized to the cap too and has no room beyond position 20.
    EXPECT_EQ(e.s().kv.n_ctx, 20);
}

TEST(StreamingRun, BadInputEndsInAStatus) {
    TempDir dir;
    StreamingEngine e(rig_path(dir, 20));
    ASSERT_NE(e.session, nullptr);
    // A readable sample, so that in the calls using it only the count or the session is wrong.
    const float x = 0.0f;
    // These go to the family's run itself, without the test engine's wrapper, because the wrapper
    // could not pass a null session or a null buffer with a length.
    EXPECT_EQ(ms::run(e.session, nullptr, 16, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ms::run(e.session, &x, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ms::run(nullptr, &x, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    {
        SCOPED_TRACE("more frames than the positional table holds");
        LogCapture log;
        // At 64 samples a frame this is 21 frames, numbered 0 to 20, one more than the table has.
        // It is the shortest clip that must be refused.
        EXPECT_EQ(e.run(std::vector<float>(64 * 21, 0.0f)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(
            log.has("moonshine_streaming adapter: frames 0 to 20 lie beyond the 20 positional embeddings", 3))
            << log.joined();
    }
    {
        SCOPED_TRACE("abort");
        // Returning true asks the run to stop. The callback stays set on the session, so this
        // block has to be the last in the test. The 10 frames that follow fit the table, which
        // leaves the abort as the only cause.
        transcribe_set_abort_callback(
            e.session, [](void*) { return true; }, nullptr);
        EXPECT_EQ(e.run(std::vector<float>(640, 0.0f)), TRANSCRIBE_ERR_ABORTED);
        EXPECT_TRUE(e.s().aborted);
    }
}

TEST(StreamingRun, BatchesKeepEachUtterance) {
    TempDir dir;
    StreamingEngine e(rig_path(dir));
    ASSERT_NE(e.session, nullptr);
    const std::vector<float> silence(1600, 0.0f);
    const std::vector<float> noise = engine_test::sound(960);
    // The middle utterance has no samples and sits between two good ones, so the test also shows
    // that a bad row does not shift or spoil its neighbours.
    const float* samples[] = {silence.data(), nullptr, noise.data()};
    const int32_t counts[] = {1600, 0, 960};
    // Both ways of running a batch must give the same statuses, and the same text for the silent
    // row.
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "rows decoded together" : "one utterance after another");
        // The session is used twice. Without this the second pass could be checked against what
        // the first one left.
        e.s().batch_results.clear();
        const transcribe_status st = batched ? ms::run_batch_batched(e.s(), samples, counts, 3)
                                             : ms::run_batch(e.session, samples, counts, 3, nullptr);
        // The batch as a whole succeeds even though two of its rows do not; each row carries its
        // own status.
        ASSERT_EQ(st, TRANSCRIBE_OK);
        const auto& r = e.s().batch_results;
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
        EXPECT_EQ(r[0].full_text, "hi");
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_FALSE(r[1].result_valid);
        // The truncated row keeps its text (the single run stops at the
        // budget, the batch at its position cap).
        EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        // 24 is the lower of the two stops: 15 frames give the single run a budget of 24, while
        // the batch may go on to 96.
        EXPECT_GE(r[2].full_text.size(), 24u);
        // The expected text takes its length from the result, so this line checks only that
        // nothing but the letter a was decoded.
        EXPECT_EQ(r[2].full_text, repeated('a', r[2].full_text.size()));
        EXPECT_TRUE(r[2].result_valid);
    }
}

// The batch's step window starts at 64 positions and doubles up to the
// position cap, itself at most 2048.
TEST(StreamingRun, BatchWindowsGrowToTheCap) {
    // A cap below 64 starts with a power of two that fits: 40 gives 32, and 1 gives 1. Above 2048
    // the cap is cut, as 3000 shows.
    const struct {
        int32_t cap, cap2, first;
    } cases[] = {{448, 448, 64}, {3000, 2048, 64}, {64, 64, 64}, {40, 40, 32}, {1, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(ms::batched_cap(c.cap), c.cap2) << c.cap;
        // Takes the cap after it was cut, the output of the line before, and not the model's own.
        EXPECT_EQ(ms::batched_first_window(c.cap2), c.first) << c.cap;
    }

    TempDir dir;
    // 130 is not a power of two times 64, so the window goes from 64 to 128 and then by a shorter
    // step to 130. This tests that growth stops at the cap.
    StreamingEngine e(rig_path(dir, 130));
    ASSERT_NE(e.session, nullptr);
    const std::vector<float> noise = engine_test::sound(960);
    const std::vector<float> silence(960, 0.0f);
    const float* samples[] = {noise.data(), silence.data()};
    const int32_t counts[] = {960, 960};
    // Turns on the summary line that is looked for below. It is unset straight after the call and
    // before any fatal check, so a failure cannot leave it on for later tests.
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
    LogCapture log;
    const transcribe_status st = ms::run_batch_batched(e.s(), samples, counts, 2);
    unsetenv("TRANSCRIBE_PERF_DEBUG");
    ASSERT_EQ(st, TRANSCRIBE_OK);
    ASSERT_EQ(e.s().batch_results.size(), 2u);
    EXPECT_EQ(e.s().batch_results[0].full_text.size(), 130u) << "the sound row runs to the cap";
    // The silent row ends after two tokens while the other runs on through every enlargement of
    // the window; its text must not change.
    EXPECT_EQ(e.s().batch_results[1].full_text, "hi");
    // T_enc_max is the longest row in encoder frames, 960 / 64 = 15.
    EXPECT_EQ(log.count_containing("moonshine_streaming run_batch: n=2 T_enc_max=15 kv_window=130 (cap 130)"),
              1)
        << log.joined();
}

TEST(StreamingRun, DumpsWriteTheTaps) {
    TempDir dir, dumps;
    StreamingEngine e(rig_path(dir));
    ASSERT_NE(e.session, nullptr);
    // The dump state is reset before the directory is set and again after it is unset, so this run
    // uses the new directory and later tests do not go on writing to it.
    transcribe::debug::testing::reset_dump_state();
    setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
    // Keeps what the run prints to stderr out of the test output; the captured text is dropped. A
    // capture has to be ended before another can begin.
    testing::internal::CaptureStderr();
    const transcribe_status st = e.run(engine_test::sound(1600));
    testing::internal::GetCapturedStderr();
    unsetenv("TRANSCRIBE_DUMP_DIR");
    transcribe::debug::testing::reset_dump_state();
    EXPECT_EQ(st, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // The list runs from the audio input to the logits, so a tap lost anywhere on the way shows up
    // by name. The gen20 entry needs a long transcript: sound gives 24 tokens, silence would stop
    // after two.
    for (const char* name :
         {"enc.audio.in", "enc.embedder.cmvn.out", "enc.embedder.comp.out", "enc.embedder.linear.out",
          "enc.embedder.conv1.out", "enc.embedder.conv2.out", "enc.block.0.out", "enc.block.1.out",
          "enc.final", "adapter.pos_emb", "adapter.out", "dec.token_emb", "dec.block.1.out", "dec.logits_raw",
          "dec.logits", "dec.logits_raw.gen20"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps.file(std::string(name) + ".f32"))) << name;
    }
}

}  // namespace
