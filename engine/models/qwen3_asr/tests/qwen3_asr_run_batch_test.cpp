// The batched Qwen3-ASR run: the same results as single runs on utterances
// of different lengths, its serial fallback, and the per-utterance and
// whole-batch failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/qwen3_asr/tests/support/qwen3_asr_engine.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/rigged_decoder.h"
#include "engine/testing/scoped_env.h"
#include "transcribe.h"

namespace {

using transcribe_test::ScopedEnv;

using engine_test::Qwen3Engine;
using engine_test::Qwen3FixtureConfig;
using engine_test::Qwen3Tokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Checks that transcribing several utterances in one call gives what separate runs give, and that
// one bad utterance does not spoil the others. The tests write a small model to a temporary
// directory, open it through Qwen3Engine and read batch_results, one entry per utterance, while
// the call's own status covers the batch as a whole. The cache tells which path ran: the batched
// path fills kv_batched, the serial one leaves its tensor null. The constant sizes audio in
// encoder tokens: 300 * 1280 = 384000 samples make 300 tokens.
constexpr size_t kSamplesPerToken = 8 * 160;

// The rigged token decides how a run ends: kImEnd stops it at once with TRANSCRIBE_OK, while the
// token for "a" never ends it, so the run fills its budget with 256 letters and reports
// truncation.
std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_qwen3_fixture, token);
}

TEST(Qwen3AsrRunBatch, BatchedResultsEqualSingleRuns) {
    TempDir dir;
    const std::string model = engine_test::write_qwen3_fixture(dir, "m.gguf", {});
    const std::vector<std::vector<float>> audio = {engine_test::qwen3_test_audio(16800, 1),
                                                   engine_test::qwen3_test_audio(3000, 2),
                                                   engine_test::qwen3_test_audio(40000, 3),
                                                   {}};
    struct Single {
        transcribe_status status;
        std::string raw, text;
    };
    std::vector<Single> single;
    {
        // The expected values come from an engine of their own, closed at the end of this block,
        // so the batch below starts on a new session and owes nothing to the single runs.
        Qwen3Engine e(model);
        ASSERT_NE(e.session, nullptr);
        // Stops before the last entry, the empty one, which has no single result to compare with.
        for (size_t i = 0; i + 1 < audio.size(); ++i) {
            const transcribe_status st = e.run(audio[i]);
            single.push_back({st, e.qwen().raw_text, transcribe_full_text(e.session)});
        }
    }
    Qwen3Engine e(model);
    ASSERT_NE(e.session, nullptr);
    ASSERT_EQ(e.run_batch({&audio[0], &audio[1], &audio[2], &audio[3]}), TRANSCRIBE_OK);
    const auto& results = e.qwen().batch_results;
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(e.qwen().kv_batched.n_seq, 4) << "the batched path ran";
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].status, single[i].status) << i;
        // Guards the comparison below: two empty strings would be equal and show nothing.
        EXPECT_FALSE(results[i].raw_text.empty()) << i;
        EXPECT_EQ(results[i].raw_text, single[i].raw) << i;
        EXPECT_EQ(results[i].full_text, single[i].text) << i;
        ASSERT_EQ(results[i].segments.size(), 1u);
        // At 16 samples a millisecond the one segment spans the whole utterance: 16800 / 16 =
        // 1050, and 3000 / 16 = 187 with the half millisecond cut off.
        EXPECT_EQ(results[i].segments[0].t1_ms, static_cast<int64_t>(audio[i].size()) / 16) << i;
        EXPECT_TRUE(results[i].result_valid);
    }
    // The empty utterance fails alone. It still has its place in the results and counts towards
    // n_seq, so indices follow the caller's order.
    EXPECT_EQ(results[3].status, TRANSCRIBE_ERR_INVALID_ARG) << "an utterance without samples";
    EXPECT_EQ(results[3].full_text, "");
    EXPECT_FALSE(results[3].result_valid);

    // The same shape again reuses the batched cache.
    const ggml_tensor* k = e.qwen().kv_batched.k;
    ASSERT_EQ(e.run_batch({&audio[0], &audio[1], &audio[2], &audio[3]}), TRANSCRIBE_OK);
    // The same tensor address stands for a cache that was not allocated anew; the text check after
    // it shows that rows left by the first batch do not change the second.
    EXPECT_EQ(e.qwen().kv_batched.k, k);
    EXPECT_EQ(e.qwen().batch_results[2].raw_text, single[2].raw);
}

// Truncation belongs to the utterance, not to the call: run_batch still returns TRANSCRIBE_OK and
// the entry carries the truncated status.
TEST(Qwen3AsrRunBatch, TruncationAndSerialFallback) {
    TempDir dir;
    const std::string model = rigged(dir, engine_test::qwen3_token("a"));
    const auto one = engine_test::qwen3_test_audio(8000, 1);
    const auto two = engine_test::qwen3_test_audio(5000, 2);
    {
        // Batched: every utterance reaches the budget; its text stays.
        Qwen3Engine e(model);
        ASSERT_EQ(e.run_batch({&one, &two}), TRANSCRIBE_OK);
        ASSERT_EQ(e.qwen().batch_results.size(), 2u);
        for (const auto& r : e.qwen().batch_results) {
            EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
            EXPECT_EQ(r.full_text, std::string(256, 'a'));
        }
        EXPECT_TRUE(e.qwen().truncated);
    }
    {
        // One utterance runs serially and equals a single run, truncation included.
        Qwen3Engine e(model);
        ASSERT_EQ(e.run_batch({&one}), TRANSCRIBE_OK);
        EXPECT_EQ(e.qwen().kv_batched.k, nullptr) << "no batched cache for n = 1";
        ASSERT_EQ(e.qwen().batch_results.size(), 1u);
        EXPECT_EQ(e.qwen().batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(e.qwen().batch_results[0].full_text, std::string(256, 'a'));
    }
}

TEST(Qwen3AsrRunBatch, WithoutFlashEachUtteranceRunsAloneAndAbortIsPolledBetween) {
    TempDir dir;
    // Declared ahead of the engine, so the variable is in force while the session opens and
    // through all the runs.
    ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
    Qwen3Engine e(rigged(dir, Qwen3Tokens::kImEnd));
    ASSERT_NE(e.session, nullptr);
    const auto pcm = engine_test::qwen3_test_audio(8000, 1);
    const std::vector<float> empty;
    // The bad utterance sits in the middle, so the last result shows that the serial loop goes on
    // after a failure.
    ASSERT_EQ(e.run_batch({&pcm, &empty, &pcm}), TRANSCRIBE_OK);
    EXPECT_EQ(e.qwen().kv_batched.k, nullptr);
    ASSERT_EQ(e.qwen().batch_results.size(), 3u);
    EXPECT_EQ(e.qwen().batch_results[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(e.qwen().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(e.qwen().batch_results[2].status, TRANSCRIBE_OK);

    // Calls: 1 before utterance 0, 2 and 3 inside its run (start, prefill),
    // 4 before utterance 1.
    engine_test::AbortAt abort{0, 4};
    transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
    EXPECT_EQ(e.run_batch({&pcm, &pcm, &pcm}), TRANSCRIBE_ERR_ABORTED);
    // Utterance 0 was finished before the stop at call 4, so its result is kept. Its end token
    // comes first, so its run has no decoder steps that would add polls.
    EXPECT_EQ(e.qwen().batch_results.size(), 1u);
    transcribe_set_abort_callback(e.session, nullptr, nullptr);

    // The serial path gives each utterance its own language refusal.
    ASSERT_EQ(e.run_batch({&pcm, &pcm}, "eo"), TRANSCRIBE_OK);
    ASSERT_EQ(e.qwen().batch_results.size(), 2u);
    for (const auto& r : e.qwen().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

// The 512-token limit makes length decide: 300 audio + 15 prompt + 256 output tokens = 571 do not
// fit, while 8000 samples, half a second, do.
TEST(Qwen3AsrRunBatch, WholeBatchAndPerUtteranceFailures) {
    TempDir dir;
    Qwen3Engine e(rigged(dir, engine_test::qwen3_token("a")), 512);
    ASSERT_NE(e.session, nullptr);
    const auto shortish = engine_test::qwen3_test_audio(8000, 1);
    const auto too_long = engine_test::qwen3_test_audio(300 * kSamplesPerToken, 2);

    // A language outside the table fails the batched call with no results.
    EXPECT_EQ(e.run_batch({&shortish, &shortish}, "eo"), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    // One hint serves the whole batch, so the batched path refuses once for all of it.
    EXPECT_TRUE(e.qwen().batch_results.empty());

    {
        LogCapture log;
        ASSERT_EQ(e.run_batch({&too_long, &too_long, &too_long}), TRANSCRIBE_OK);
        ASSERT_EQ(e.qwen().batch_results.size(), 3u);
        for (const auto& r : e.qwen().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(
            log.has("qwen3_asr run_batch: utterance 1 input too long — 300 audio + 15 prompt tokens exceed "
                    "the 512-token context. See transcribe_capabilities.max_audio_ms.",
                    3));
    }
    ASSERT_EQ(e.run_batch({&too_long, &shortish}), TRANSCRIBE_OK);
    ASSERT_EQ(e.qwen().batch_results.size(), 2u);
    EXPECT_EQ(e.qwen().batch_results[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(e.qwen().batch_results[1].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(e.qwen().batch_results[1].full_text, std::string(256, 'a'));
    EXPECT_EQ(e.qwen().kv_batched.n_ctx, 512) << "the limit caps the batched cache";

    // An abort while the batch decodes ends it without results.
    engine_test::AbortAt abort{0, 3};
    transcribe_set_abort_callback(e.session, &engine_test::AbortAt::fn, &abort);
    EXPECT_EQ(e.run_batch({&shortish, &shortish}), TRANSCRIBE_ERR_ABORTED);
    // The utterances decode together, so none is finished ahead of the stop and there is nothing
    // to keep, unlike in the serial path.
    EXPECT_TRUE(e.qwen().batch_results.empty());
    EXPECT_EQ(abort.calls, 3);
    transcribe_set_abort_callback(e.session, nullptr, nullptr);

    // Bad arguments.
    const float* pcm[1] = {shortish.data()};
    const int32_t n[1] = {8000};
    const auto& ops = transcribe::families::qwen3_asr;
    // Called through the family's table, because the engine's run_batch builds both arrays itself.
    // Each call has just one bad argument, the others being valid.
    EXPECT_EQ(ops.run_batch(e.session, nullptr, n, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ops.run_batch(e.session, pcm, nullptr, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ops.run_batch(e.session, pcm, n, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(ops.run_batch(nullptr, pcm, n, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

}  // namespace
