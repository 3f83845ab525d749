// The batched Fun-ASR-Nano run: the same results as single runs, per-utterance
// statuses in input order, the batched cache made, kept and replaced, none
// for a batch that cannot run, and the serial fallback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/funasr_nano/funasr_nano_graphs.h"
#include "engine/models/funasr_nano/tests/support/funasr_nano_engine.h"
#include "engine/testing/abort_polls.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/rigged_decoder.h"

namespace {

using engine_test::FunAsrEngine;
using engine_test::FunAsrFixtureConfig;
using engine_test::FunAsrTokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Runs several utterances through the family's batch entry and reads the per-utterance results and
// the batched cache from the session. This helper sets the language, leaves the other parameters
// at their defaults and passes a null pointer on as a missing utterance. The returned status
// speaks for the batch as a whole, so a refused or truncated utterance shows up in batch_results
// while the call still returns TRANSCRIBE_OK. Models rigged to emit one fixed token make the
// endings predictable: a letter runs into the 256-token cap, the end token stops at once.
transcribe_status run_batch(FunAsrEngine& e, const std::vector<const std::vector<float>*>& utterances,
                            const char* language = nullptr) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    return e.run_batch_of(transcribe::families::funasr_nano, utterances, &p);
}

TEST(FunAsrNanoRunBatch, BatchedResultsEqualSingleRuns) {
    TempDir dir;
    const std::string model = engine_test::write_funasr_fixture(dir, "m.gguf", {});
    const std::vector<std::vector<float>> audio = {engine_test::funasr_test_audio(16000, 1),
                                                   engine_test::funasr_test_audio(3000, 2),
                                                   engine_test::funasr_test_audio(9001, 3)};
    std::vector<std::pair<transcribe_status, std::string>> single;
    {
        // The single runs get an engine of their own, so the batch below starts without any state
        // they left behind.
        FunAsrEngine e(model);
        for (const auto& a : audio) {
            const transcribe_status st = e.run(a, "en");
            // The text is copied right after its run, because the next run on this session
            // replaces it.
            single.emplace_back(st, e.fa().raw_text);
        }
    }
    FunAsrEngine e(model);
    ASSERT_NE(e.session, nullptr);
    const std::vector<float> empty;
    ASSERT_EQ(run_batch(e, {&audio[0], nullptr, &audio[1], &empty, &audio[2]}, "en"), TRANSCRIBE_OK);
    // The count includes the null and the empty utterance: refused slots keep their place in the
    // cache, so slot numbers match input order.
    EXPECT_EQ(e.fa().kv_batched.n_seq, 5) << "the batched path ran";
    const auto& r = e.fa().batch_results;
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_INVALID_ARG);
    // Pairs a batch slot with its index in audio; slots 1 and 3 are the refused ones.
    for (auto [slot, index] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{4, 2}}) {
        EXPECT_EQ(r[slot].status, single[index].first) << slot;
        EXPECT_FALSE(r[slot].raw_text.empty()) << slot;
        EXPECT_EQ(r[slot].raw_text, single[index].second) << slot;
        ASSERT_EQ(r[slot].segments.size(), 1u);
        // At 16 kHz a millisecond is 16 samples, and the division rounds down: 9001 samples end at
        // 562 ms.
        EXPECT_EQ(r[slot].segments[0].t1_ms, static_cast<int64_t>(audio[index].size()) / 16);
    }
}

std::string rigged(const TempDir& dir, int32_t token) {
    return engine_test::write_rigged(dir, &engine_test::write_funasr_fixture, token);
}

// Counts the ids of a whole prompt, with the t_audio audio positions included. It passes no
// language and no text normalisation, so the result fits only runs made with those settings. The
// engine is loaded just for its vocabulary and pieces.
int32_t prompt_length(const std::string& model, int32_t t_audio) {
    FunAsrEngine probe(model);
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    EXPECT_EQ(transcribe::funasr_nano::build_prompt(probe.fa_model().vocab, probe.fa_model().pieces, nullptr,
                                                    false, t_audio, ids, prefix),
              TRANSCRIBE_OK);
    return static_cast<int32_t>(ids.size());
}

TEST(FunAsrNanoRunBatch, TooLongUtterancesKeepTheirPlace) {
    TempDir dir;
    const std::string model = rigged(dir, engine_test::funasr_token("a"));
    // One second gives 3 audio tokens and fits exactly; two seconds give 5.
    const int32_t limit = prompt_length(model, 3) + 256;
    const auto one = engine_test::funasr_test_audio(16000, 1);
    // 32000 samples give 198 frames, 33 stacked rows and so 5 audio tokens. That is 2 more than
    // the limit allows for.
    const auto two = engine_test::funasr_test_audio(32000, 2);
    FunAsrEngine e(model, limit);
    ASSERT_NE(e.session, nullptr);
    {
        LogCapture log;
        ASSERT_EQ(run_batch(e, {&one, &two}), TRANSCRIBE_OK);
        const auto& r = e.fa().batch_results;
        ASSERT_EQ(r.size(), 2u);
        // This utterance was accepted at exactly the limit. It ends as truncated because the
        // rigged token never closes the transcript, which also shows that all 256 output tokens
        // had room.
        EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(r[0].full_text, std::string(256, 'a'));
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
        EXPECT_EQ(r[1].full_text, "");
        EXPECT_EQ(log.count_containing("funasr_nano run_batch: utterance 1 input too long — 5 audio + "), 1)
            << log.joined();
    }
    // Needs a fresh engine, since the batch above may have left a cache in the first one.
    FunAsrEngine none(model, limit);
    ASSERT_EQ(run_batch(none, {&two, &two}), TRANSCRIBE_OK);
    ASSERT_EQ(none.fa().batch_results.size(), 2u);
    for (const auto& r : none.fa().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(none.fa().kv_batched.k, nullptr) << "no cache for a batch that cannot run";
}

TEST(FunAsrNanoRunBatch, CacheIsKeptForTheSameShape) {
    TempDir dir;
    FunAsrEngine e(rigged(dir, FunAsrTokens::kEndOfText));
    const auto a = engine_test::funasr_test_audio(8000, 1);
    const auto b = engine_test::funasr_test_audio(12000, 2);
    ASSERT_EQ(run_batch(e, {&a, &b}), TRANSCRIBE_OK);
    const ggml_tensor* first = e.fa().kv_batched.k;
    ASSERT_NE(first, nullptr);
    // The window is smaller than the 2048 positions of the single-run cache seen in the load test.
    EXPECT_EQ(e.fa().kv_batched.n_ctx, 1024);
    // Swapping the utterances changes their lengths per slot but neither the number of sequences
    // nor the window, so the same tensor must still be there.
    ASSERT_EQ(run_batch(e, {&b, &a}), TRANSCRIBE_OK);
    EXPECT_EQ(e.fa().kv_batched.k, first);
    ASSERT_EQ(run_batch(e, {&b, &a, &a}), TRANSCRIBE_OK);
    // A third utterance no longer fits a cache made for two. The check reads n_seq rather than
    // comparing pointers, because a new tensor may be given the address of the old one.
    EXPECT_EQ(e.fa().kv_batched.n_seq, 3);
    for (const auto& r : e.fa().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_OK);
}

TEST(FunAsrNanoRunBatch, SerialPathKeepsTruncatedText) {
    TempDir dir;
    const std::string model = rigged(dir, engine_test::funasr_token("s"));
    const auto a = engine_test::funasr_test_audio(4000, 1);
    {
        FunAsrEngine e(model);
        ASSERT_EQ(run_batch(e, {&a}), TRANSCRIBE_OK);
        EXPECT_EQ(e.fa().kv_batched.k, nullptr) << "one utterance always runs alone";
        ASSERT_EQ(e.fa().batch_results.size(), 1u);
        EXPECT_EQ(e.fa().batch_results[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(e.fa().batch_results[0].full_text, std::string(256, 's'));
    }
    // The variable has to be set before the engine is built and can be cleared right after, so the
    // batch further down runs without it and still takes the serial path.
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    FunAsrEngine e(model);
    unsetenv("TRANSCRIBE_NO_FLASH");
    // 300 samples are fewer than the 400 that one analysis window needs. Placed in the middle,
    // this utterance also shows that a failure does not stop the ones after it.
    const auto short_one = engine_test::funasr_test_audio(300, 1);
    ASSERT_EQ(run_batch(e, {&a, &short_one, &a}), TRANSCRIBE_OK);
    EXPECT_EQ(e.fa().kv_batched.k, nullptr) << "without flash attention the batch runs serially";
    const auto& r = e.fa().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].full_text, std::string(256, 's'));
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG) << "too short for one stacked frame";
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
}

TEST(FunAsrNanoRunBatch, AbortStopsWithoutResults) {
    TempDir dir;
    // The letter model does not end by itself, so decoding is still going on at the last poll
    // tried below.
    FunAsrEngine e(rigged(dir, engine_test::funasr_token("a")));
    const auto a = engine_test::funasr_test_audio(4000, 1);
    // Polls: one per utterance before its encoder, then one per step.
    engine_test::expect_aborts_at_polls(
        e.session, {1, 2, 4},
        [&] {
            // With two utterances, polls 1 and 2 come before their encoders and poll 3 before the
            // first decoder step. Stopping at poll 4 therefore interrupts a batch that has already
            // decoded, and even then no partial results may remain.
            return run_batch(e, {&a, &a});
        },
        [&] { EXPECT_TRUE(e.fa().batch_results.empty()); });
}

}  // namespace
