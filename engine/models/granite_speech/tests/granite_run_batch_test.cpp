// The batched granite_speech run: the same results as single runs on
// utterances of different lengths, on the batched path and on the serial
// one, and per-utterance statuses for prompts that do not fit and outputs
// cut at the cap.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/models/granite_speech/granite_run.h"
#include "engine/models/granite_speech/tests/support/granite_engine.h"
#include "engine/testing/log_capture.h"

namespace {

using engine_test::GraniteEngine;
using engine_test::GraniteFixtureConfig;
using engine_test::GraniteTokens;
using transcribe_test::LogCapture;
using transcribe_test::TempDir;

// Single-utterance runs provide the expected values: each one's status and raw text is stored in a
// Single, then the same audio goes through run_batch and is compared slot by slot. The first test
// repeats the batch with the session's flash decoder flag on and off, and checks the batched cache
// to see which path ran. The second sizes a context from a measured prompt so that one utterance
// fits and the other does not. Results belong to the session and are replaced by the next
// run_batch.
struct Single {
    transcribe_status status;
    std::string text;
};

TEST(GraniteRunBatch, BatchedAndSerialResultsEqualSingleRuns) {
    TempDir dir;
    const std::string model = engine_test::write_granite_fixture(dir, "m.gguf", {});
    // At 16 kHz these last 250 ms, about 44 ms and about 144 ms, so no two utterances in the batch
    // have the same length.
    const std::vector<std::vector<float>> audio = {engine_test::granite_test_audio(4000, 1),
                                                   engine_test::granite_test_audio(700, 2),
                                                   engine_test::granite_test_audio(2300, 3)};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    std::vector<Single> single;
    {
        GraniteEngine e(model);
        for (const auto& a : audio) {
            // The status is stored, not asserted, because the batch only has to end the way the
            // single run did, whichever way that was.
            const transcribe_status st = e.run(a, &p);
            single.push_back({st, e.gs().raw_text});
        }
    }
    for (bool batched : {true, false}) {
        SCOPED_TRACE(batched ? "batched" : "serial");
        // A fresh engine per pass keeps the batched cache of the first pass from being mistaken
        // for one allocated in the serial pass.
        GraniteEngine e(model);
        ASSERT_NE(e.session, nullptr);
        e.gs().use_flash_dec = batched;
        ASSERT_EQ(e.run_batch({&audio[0], nullptr, &audio[1], &audio[2]}, &p), TRANSCRIBE_OK);
        // The null entry still takes a sequence in the batched cache, hence 4 and not 3.
        EXPECT_EQ(e.gs().kv_batched.k != nullptr ? e.gs().kv_batched.n_seq : 0, batched ? 4 : 0)
            << "the path taken";
        const auto& r = e.gs().batch_results;
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        // The null utterance occupies slot 1, so audio 1 and 2 land in slots 2 and 3.
        for (auto [slot, index] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
            EXPECT_EQ(r[slot].status, single[index].status) << slot;
            EXPECT_FALSE(r[slot].raw_text.empty()) << slot;
            EXPECT_EQ(r[slot].raw_text, single[index].text) << slot;
            EXPECT_TRUE(r[slot].result_valid);
            EXPECT_FALSE(r[slot].segments.empty());
        }
    }
    // One utterance always runs alone.
    GraniteEngine e(model);
    ASSERT_EQ(e.run_batch({&audio[2]}, &p), TRANSCRIBE_OK);
    EXPECT_EQ(e.gs().kv_batched.k, nullptr);
    ASSERT_EQ(e.gs().batch_results.size(), 1u);
    EXPECT_EQ(e.gs().batch_results[0].raw_text, single[2].text);
}

TEST(GraniteRunBatch, StatusesPerUtterance) {
    TempDir dir;
    GraniteFixtureConfig c;
    c.rigged = true;
    // A model that answers 'a' at every step never ends by itself, so an utterance that fits runs
    // to the 256-token cap.
    c.rig_token = 'a';
    const std::string model = engine_test::write_granite_fixture(dir, "rig.gguf", c);
    const auto short_one = engine_test::granite_test_audio(1600, 1);
    const auto long_one = engine_test::granite_test_audio(16000, 2);
    int32_t t_short = 0;
    {
        GraniteEngine e(model);
        ASSERT_EQ(e.run(short_one), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        std::vector<int32_t> prefix, suffix;
        ASSERT_EQ(transcribe::granite::build_prompt(e.gm(), nullptr, prefix, suffix), TRANSCRIBE_OK);
        // The audio's embedding count is known only after a run, so the short utterance runs alone
        // once to measure its prompt.
        t_short = static_cast<int32_t>(prefix.size() + suffix.size()) + e.gs().n_audio;
    }
    // A context that holds the short utterance and its output but not the long one.
    GraniteEngine e(model, t_short + 256);
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    // The call as a whole succeeds even though both utterances end with an error; those appear
    // only in their own results.
    ASSERT_EQ(e.run_batch({&short_one, &long_one}), TRANSCRIBE_OK);
    const auto& r = e.gs().batch_results;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r[0].full_text, std::string(256, 'a'));
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(log.count_containing("granite run_batch: utterance 1 input too long"), 1) << log.joined();
    // Here no utterance of the batch fits, and the call still returns OK with a result for each.
    ASSERT_EQ(e.run_batch({&long_one, &long_one}), TRANSCRIBE_OK);
    ASSERT_EQ(e.gs().batch_results.size(), 2u);
    for (const auto& x : e.gs().batch_results) EXPECT_EQ(x.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

}  // namespace
