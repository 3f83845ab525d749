// The batched Voxtral run: the same results as single runs on utterances of
// different lengths, and the serial fallback when the batch cannot be run in
// one pass.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/voxtral/tests/support/voxtral_engine.h"
#include "engine/models/voxtral/voxtral_graphs.h"
#include "engine/testing/log_capture.h"

namespace {

using engine_test::VoxtralEngine;
using engine_test::VoxtralFixtureConfig;
using engine_test::VoxtralTokens;
using transcribe_test::TempDir;

// Runs several utterances in one call and compares status and text, slot by slot, with what single
// runs give or what a rigged decoder must produce. The state of the batched cache in the session
// tells which path was taken: it has one sequence per slot after a batched pass and stays
// unallocated on a fresh engine that ran serially. Problems of one utterance are reported in its
// own result while the call itself succeeds. Lengths are given in windows of this many samples.
constexpr int32_t kWindow = 2560;

transcribe_status run_batch(VoxtralEngine& e, const std::vector<const std::vector<float>*>& utterances) {
    return e.run_batch_of(transcribe::families::voxtral, utterances);
}

TEST(VoxtralRunBatch, BatchedResultsEqualSingleRuns) {
    TempDir dir;
    const std::string model = engine_test::write_voxtral_fixture(dir, "m.gguf", {});
    // The lengths need 3, 1 and 2 windows, as a started window counts as a whole one, so the batch
    // mixes prompts of different lengths.
    const std::vector<std::vector<float>> audio = {engine_test::voxtral_test_audio(3 * kWindow, 1),
                                                   engine_test::voxtral_test_audio(100, 2),
                                                   engine_test::voxtral_test_audio(kWindow + 7, 3)};
    std::vector<std::pair<transcribe_status, std::string>> single;
    {
        // The single runs use an engine of their own, freed at the end of this block, so no state
        // of theirs reaches the batch. The text is copied after each run because the next run
        // replaces it.
        VoxtralEngine e(model);
        for (const auto& a : audio) {
            const transcribe_status st = e.run(a);
            single.emplace_back(st, e.vox().raw_text);
        }
    }
    VoxtralEngine e(model);
    ASSERT_NE(e.session, nullptr);
    ASSERT_EQ(run_batch(e, {&audio[0], nullptr, &audio[1], &audio[2]}), TRANSCRIBE_OK);
    // The null utterance keeps its slot, hence four sequences for three recordings.
    EXPECT_EQ(e.vox().kv_batched.n_seq, 4) << "the batched path ran";
    const auto& r = e.vox().batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
    // The null in slot 1 shifts what follows: slot 2 holds recording 1 and slot 3 holds recording
    // 2.
    for (auto [slot, index] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
        EXPECT_EQ(r[slot].status, single[index].first) << slot;
        EXPECT_FALSE(r[slot].raw_text.empty()) << slot;
        EXPECT_EQ(r[slot].raw_text, single[index].second) << slot;
    }
}

TEST(VoxtralRunBatch, SerialWhenAPromptOutgrowsThePrefillChunk) {
    TempDir dir;
    VoxtralFixtureConfig c;
    c.rigged = true;
    // Ending at the first token keeps generation out of the picture, so the prompt length alone
    // decides the path.
    c.rig_token = VoxtralTokens::kEos;
    VoxtralEngine e(engine_test::write_voxtral_fixture(dir, "rig.gguf", c));
    ASSERT_NE(e.session, nullptr);
    const auto one = engine_test::voxtral_test_audio(kWindow, 1);
    const auto four = engine_test::voxtral_test_audio(4 * kWindow, 2);
    // Four windows make 8 audio tokens and a 13-token prompt: a chunk of 12
    // sends the batch down the serial path, a chunk of 13 keeps it batched.
    setenv("TRANSCRIBE_PREFILL_CHUNK", "12", 1);
    ASSERT_EQ(run_batch(e, {&one, &four}), TRANSCRIBE_OK);
    // No batched cache was allocated, which proves the serial path. This holds only while the
    // engine is fresh, so the serial call comes before the batched one.
    EXPECT_EQ(e.vox().kv_batched.k, nullptr);
    ASSERT_EQ(e.vox().batch_results.size(), 2u);
    for (const auto& r : e.vox().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_OK);
    setenv("TRANSCRIBE_PREFILL_CHUNK", "13", 1);
    ASSERT_EQ(run_batch(e, {&one, &four}), TRANSCRIBE_OK);
    EXPECT_EQ(e.vox().kv_batched.n_seq, 2);
    // The variable belongs to the whole process and would otherwise change the chunk size in later
    // tests.
    unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    // One utterance always runs alone.
    VoxtralEngine single(engine_test::write_voxtral_fixture(dir, "rig2.gguf", c));
    ASSERT_EQ(run_batch(single, {&one}), TRANSCRIBE_OK);
    EXPECT_EQ(single.vox().kv_batched.k, nullptr);
    EXPECT_EQ(single.vox().batch_results.size(), 1u);
}

TEST(VoxtralRunBatch, BudgetAndContextPerUtterance) {
    TempDir dir;
    VoxtralFixtureConfig c;
    c.rigged = true;
    c.rig_token = engine_test::voxtral_token("a");
    // With 460 positions one window fits, as 2 audio tokens, 5 prompt tokens and 448 generated
    // ones make 455. Five windows need 10 + 5 + 448 = 463 and are refused.
    VoxtralEngine e(engine_test::write_voxtral_fixture(dir, "rig.gguf", c), 460);
    ASSERT_NE(e.session, nullptr);
    const auto one = engine_test::voxtral_test_audio(kWindow, 1);
    const auto five = engine_test::voxtral_test_audio(5 * kWindow, 2);
    ASSERT_EQ(run_batch(e, {&one, &five}), TRANSCRIBE_OK);
    const auto& r = e.vox().batch_results;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r[0].full_text, std::string(448, 'a'));
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    // A batch in which no utterance fits still returns OK and leaves the refusals in the results.
    ASSERT_EQ(run_batch(e, {&five, &five}), TRANSCRIBE_OK);
    for (const auto& x : e.vox().batch_results) EXPECT_EQ(x.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

}  // namespace
