// The batched MOSS run: the same results as single runs on utterances of
// different lengths, the serial fallbacks, utterances that do not fit, and
// the reuse of the batched cache.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/testing/log_capture.h"
#include "support/moss_engine.h"

namespace {

using engine_test::MossEngine;
using engine_test::MossTokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Checks that a batched call gives each utterance the status and raw text that a run on its own
// gives. The fixture writes one model and records the single runs; every test then opens fresh
// engines on that model and compares slot by slot. Results cannot show which path ran, so the
// tests look at the batched cache: set after the batched path, null after a serial one. A slot's
// own failure is reported in that slot while the call as a whole returns OK.
constexpr int32_t kWindow = 2560;

// A null entry stands for an utterance without audio; it keeps its slot and gets an
// invalid-argument status there.
transcribe_status run_batch(MossEngine& e, const std::vector<const std::vector<float>*>& utterances) {
    return e.run_batch_of(transcribe::families::moss, utterances);
}

class MossRunBatch : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = engine_test::write_moss_fixture(dir_, "m.gguf", {});
        // 7680, 100 and 3260 samples: three whole windows, a fraction of one, and one window with
        // a partial second.
        audio_ = {engine_test::moss_test_audio(3 * kWindow, 1), engine_test::moss_test_audio(100, 2),
                  engine_test::moss_test_audio(kWindow + 700, 3)};
        MossEngine e(model_);
        for (const auto& a : audio_) {
            // The status is recorded, not required to be OK, because a run that uses up its
            // generation budget still has text to compare.
            const transcribe_status st = e.run(a);
            single_.emplace_back(st, e.moss().raw_text);
        }
    }

    // slot is the position in the batch and index the one in audio_; they differ once the order
    // changes or a null entry shifts the rest.
    void expect_single(const std::vector<transcribe::BatchResult>& r, size_t slot, size_t index) {
        EXPECT_EQ(r[slot].status, single_[index].first) << slot;
        // Without this check two empty texts would count as a match.
        EXPECT_FALSE(r[slot].raw_text.empty()) << slot;
        EXPECT_EQ(r[slot].raw_text, single_[index].second) << slot;
        EXPECT_TRUE(r[slot].result_valid) << slot;
        ASSERT_FALSE(r[slot].segments.empty()) << slot;
    }

    TempDir dir_;
    std::string model_;
    std::vector<std::vector<float>> audio_;
    // Runs parallel to audio_: entry i belongs to audio_[i].
    std::vector<std::pair<transcribe_status, std::string>> single_;
};

TEST_F(MossRunBatch, BatchedResultsEqualSingleRuns) {
    MossEngine e(model_);
    ASSERT_NE(e.session, nullptr);
    ASSERT_EQ(run_batch(e, {&audio_[0], nullptr, &audio_[1], &audio_[2]}), TRANSCRIBE_OK);
    // The null slot counts too: four sequences for three utterances with audio.
    EXPECT_EQ(e.moss().kv_batched.n_seq, 4) << "the batched path ran";
    const auto& r = e.moss().batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_FALSE(r[1].result_valid);
    expect_single(r, 0, 0);
    // The null entry in slot 1 moves audio_[1] to slot 2 and audio_[2] to slot 3.
    expect_single(r, 2, 1);
    expect_single(r, 3, 2);

    // The same count and cache length reuse the cache; another count makes a new one.
    const ggml_tensor* cache = e.moss().kv_batched.k;
    ASSERT_EQ(run_batch(e, {&audio_[2], &audio_[1], &audio_[0], nullptr}), TRANSCRIBE_OK);
    EXPECT_EQ(e.moss().kv_batched.k, cache);
    expect_single(e.moss().batch_results, 0, 2);
    ASSERT_EQ(run_batch(e, {&audio_[1], &audio_[2]}), TRANSCRIBE_OK);
    EXPECT_EQ(e.moss().kv_batched.n_seq, 2);
    expect_single(e.moss().batch_results, 1, 2);
}

TEST_F(MossRunBatch, SerialPathsGiveTheSameResults) {
    {
        MossEngine e(model_);
        ASSERT_EQ(run_batch(e, {&audio_[2]}), TRANSCRIBE_OK);
        EXPECT_EQ(e.moss().kv_batched.k, nullptr) << "one utterance runs alone";
        expect_single(e.moss().batch_results, 0, 2);
    }
    {
        // Set just while the engine is built, so the choice has to be made at construction and
        // last through the run.
        setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        MossEngine e(model_);
        unsetenv("TRANSCRIBE_NO_FLASH");
        ASSERT_EQ(run_batch(e, {&audio_[0], nullptr, &audio_[2]}), TRANSCRIBE_OK);
        EXPECT_EQ(e.moss().kv_batched.k, nullptr);
        ASSERT_EQ(e.moss().batch_results.size(), 3u);
        EXPECT_EQ(e.moss().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        expect_single(e.moss().batch_results, 0, 0);
        expect_single(e.moss().batch_results, 2, 2);
    }
    // Three windows give a 23-token prompt, above this limit of 20. That utterance sits in slot 1,
    // which is the number the log line names.
    setenv("TRANSCRIBE_PREFILL_CHUNK", "20", 1);
    MossEngine e(model_);
    LogCapture log;
    ASSERT_EQ(run_batch(e, {&audio_[1], &audio_[0]}), TRANSCRIBE_OK);
    unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    EXPECT_EQ(e.moss().kv_batched.k, nullptr);
    EXPECT_TRUE(
        log.has("moss run_batch: utterance 1 needs 23 prompt tokens (> 20) — running the batch serially so "
                "prefill can chunk",
                4))
        << log.joined();
    expect_single(e.moss().batch_results, 0, 1);
    expect_single(e.moss().batch_results, 1, 0);
}

TEST_F(MossRunBatch, UtterancesThatDoNotFitCarryTheirStatus) {
    // 100 samples give a prompt of 6 tokens: 262 positions fit it, not the others.
    MossEngine e(model_, 262);
    // The prompts need 23 + 256 = 279 and 14 + 256 = 270 positions, both above 262.
    ASSERT_EQ(run_batch(e, {&audio_[0], &audio_[2]}), TRANSCRIBE_OK);
    EXPECT_EQ(e.moss().kv_batched.k, nullptr) << "nothing to decode allocates no cache";
    for (const auto& r : e.moss().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // One refused utterance does not stop the other: 6 + 256 = 262 fills the context exactly and
    // still runs.
    ASSERT_EQ(run_batch(e, {&audio_[0], &audio_[1]}), TRANSCRIBE_OK);
    EXPECT_EQ(e.moss().batch_results[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(e.moss().batch_results[1].result_valid);
}

}  // namespace
