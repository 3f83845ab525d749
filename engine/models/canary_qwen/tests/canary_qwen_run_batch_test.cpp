// The batched Canary-Qwen run: the same results as single runs, per-utterance
// statuses in input order, no cache for a batch that cannot run, and the
// serial fallback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/models/canary_qwen/tests/support/canary_qwen_engine.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/rigged_decoder.h"

namespace {

using engine_test::CanaryQwenEngine;
using engine_test::CanaryQwenFixtureConfig;
using engine_test::CanaryQwenTokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Runs each utterance alone first, then all of them in one batch with a null among them. The
// lengths differ on purpose, so a batch that let one utterance's padding or neighbours leak into
// its result would give another text.
TEST(CanaryQwenRunBatch, BatchedResultsEqualSingleRuns) {
    TempDir dir;
    const std::string model = engine_test::write_canary_qwen_fixture(dir, "m.gguf", {});
    const std::vector<std::vector<float>> audio = {engine_test::canary_qwen_test_audio(12000, 1),
                                                   engine_test::canary_qwen_test_audio(3000, 2),
                                                   engine_test::canary_qwen_test_audio(7001, 3)};
    // Status and raw text of each single run, indexed like audio. The status is kept too, since a
    // run may end either at the end token or at the output cap, and the batch has to agree on
    // which.
    std::vector<std::pair<transcribe_status, std::string>> single;
    {
        CanaryQwenEngine e(model);
        for (const auto& a : audio) {
            const transcribe_status st = e.run(a);
            single.emplace_back(st, e.cq().raw_text);
        }
    }
    // A second engine, so nothing left over from the single runs can help or disturb the batch.
    CanaryQwenEngine e(model);
    ASSERT_NE(e.session, nullptr);
    ASSERT_EQ(e.run_batch({&audio[0], nullptr, &audio[1], &audio[2]}), TRANSCRIBE_OK);
    EXPECT_EQ(e.cq().kv_batched.n_seq, 4) << "the batched path ran";
    const auto& r = e.cq().batch_results;
    ASSERT_EQ(r.size(), 4u);
    // The null utterance fails by itself: the call returns OK, and its slot carries the error and
    // no segments.
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(r[1].segments.empty());
    // Pairs of batch slot and audio index. The null in slot 1 shifts the later utterances by one.
    for (auto [slot, index] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
        EXPECT_EQ(r[slot].status, single[index].first) << slot;
        EXPECT_FALSE(r[slot].raw_text.empty()) << slot;
        EXPECT_EQ(r[slot].raw_text, single[index].second) << slot;
        ASSERT_EQ(r[slot].segments.size(), 1u);
        // At 16 kHz a millisecond is 16 samples, and the division drops the rest: 7001 samples end
        // at 437 ms.
        EXPECT_EQ(r[slot].segments[0].t1_ms, static_cast<int64_t>(audio[index].size()) / 16);
    }
}

// Writes a model whose decoder gives the same token at every step, which makes the length and text
// of the output known in advance.
std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_canary_qwen_fixture, token);
}

TEST(CanaryQwenRunBatch, TooLongUtterancesKeepTheirPlace) {
    TempDir dir;
    const std::string model = rigged(dir, engine_test::canary_qwen_token("a"));
    int32_t text = 0;
    {
        CanaryQwenEngine probe(model);
        // The length of the prompt's text part is read from a loaded model instead of being
        // written down, so a change in the template or vocabulary does not upset the context sizes
        // below.
        text = static_cast<int32_t>(probe.cq_model().prompt_prefix.size() +
                                    probe.cq_model().prompt_suffix.size());
    }
    // One second gives 13 audio tokens: it fits exactly; two seconds do not.
    const auto one = engine_test::canary_qwen_test_audio(16000, 1);
    const auto two = engine_test::canary_qwen_test_audio(32000, 2);
    // Room for the text, 13 audio tokens and the full output budget of 256, with no position to
    // spare. The two-second utterance brings 26 audio tokens and is 13 over.
    CanaryQwenEngine e(model, text + 13 + 256);
    ASSERT_NE(e.session, nullptr);
    {
        LogCapture log;
        ASSERT_EQ(e.run_batch({&one, &two}), TRANSCRIBE_OK);
        const auto& r = e.cq().batch_results;
        ASSERT_EQ(r.size(), 2u);
        // The rigged token is not the end token, so decoding stops at the budget. The text made up
        // to then is kept.
        EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(r[0].full_text, std::string(256, 'a'));
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(r[1].full_text, "");
        EXPECT_EQ(log.count_containing("canary_qwen run_batch: utterance 1 input too long — 26 audio + "), 1)
            << log.joined();
    }
    // Nothing fits: every result says so and no batched cache is made.
    CanaryQwenEngine none(model, text + 13 + 256);
    ASSERT_EQ(none.run_batch({&two, &two, &two}), TRANSCRIBE_OK);
    ASSERT_EQ(none.cq().batch_results.size(), 3u);
    for (const auto& r : none.cq().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // This engine has run nothing else, so a null k shows that the batch was turned away before
    // any cache was allocated.
    EXPECT_EQ(none.cq().kv_batched.k, nullptr);
}

TEST(CanaryQwenRunBatch, SerialPathKeepsTruncatedText) {
    TempDir dir;
    const std::string model = rigged(dir, engine_test::canary_qwen_token("b"));
    const auto a = engine_test::canary_qwen_test_audio(4000, 1);
    {
        // One utterance always runs alone.
        CanaryQwenEngine e(model);
        ASSERT_EQ(e.run_batch({&a}), TRANSCRIBE_OK);
        EXPECT_EQ(e.cq().kv_batched.k, nullptr);
        ASSERT_EQ(e.cq().batch_results.size(), 1u);
        EXPECT_EQ(e.cq().batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(e.cq().batch_results[0].full_text, std::string(256, 'b'));
    }
    // The variable is set only while the engine is built. The batch below still runs serially
    // after it is unset, so the switch is taken when the session opens and later changes do not
    // reach it.
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    CanaryQwenEngine e(model);
    unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(e.run_batch({&a, nullptr, &a}), TRANSCRIBE_OK);
    EXPECT_EQ(e.cq().kv_batched.k, nullptr) << "without flash attention the batch runs serially";
    const auto& r = e.cq().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r[0].full_text, std::string(256, 'b'));
    // The serial path treats a null like the batched one: its slot gets the error and the
    // utterance after it still runs.
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(r[2].full_text, std::string(256, 'b'));
}

TEST(CanaryQwenRunBatch, AbortStopsWithoutResults) {
    TempDir dir;
    CanaryQwenEngine e(rigged(dir, engine_test::canary_qwen_token("c")));
    const auto a = engine_test::canary_qwen_test_audio(4000, 1);
    // Polls: one per utterance before its encoder, then one per step.
    engine_test::expect_aborts_at_polls(
        e.session, {2, 4},
        [&] {
            return e.run_batch({&a, &a});
        },
        [&] {
            // Work already done for the first utterance is not handed out: an aborted batch leaves
            // no partial results, only the aborted flag.
            EXPECT_TRUE(e.cq().batch_results.empty());
            EXPECT_TRUE(e.cq().aborted);
        });
}

}  // namespace
