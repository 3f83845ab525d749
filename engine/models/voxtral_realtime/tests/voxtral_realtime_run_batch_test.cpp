// The batched Voxtral Realtime run: the same results as single runs on clips
// of different lengths, the serial fallbacks and clips too short to decode.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "support/realtime_engine.h"

namespace {

using engine_test::RealtimeEngine;
using transcribe_test::TempDir;

// Runs clips of different lengths through one batched call and compares the text of each slot with
// that of a single run, on a fixture model written to a temporary directory. The tests then look
// at the session's batched cache to tell which path was taken: it exists after a batched run and
// is null after a serial one. A null entry in the list keeps its slot in the results and fails
// alone.
transcribe_status run_batch(RealtimeEngine& e, const std::vector<const std::vector<float>*>& utterances) {
    return e.run_batch_of(transcribe::families::voxtral_realtime, utterances);
}

TEST(RealtimeRunBatch, BatchedResultsEqualSingleRuns) {
    TempDir dir;
    const std::string model = engine_test::write_realtime_fixture(dir, "m.gguf", {});
    const std::vector<std::vector<float>> clips = {engine_test::realtime_test_audio(9600, 1),
                                                   engine_test::realtime_test_audio(700, 2),
                                                   engine_test::realtime_test_audio(5000, 3)};
    std::vector<std::string> single;
    {
        RealtimeEngine e(model);
        for (const auto& c : clips) {
            ASSERT_EQ(e.run(c), TRANSCRIBE_OK);
            single.push_back(e.rt().raw_text);
        }
    }
    for (bool flash : {true, false}) {
        // The variable is set around the constructor alone, so the run below relies on a choice
        // made while the engine was built. Removing it at once keeps it out of the engines built
        // later.
        if (!flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
        RealtimeEngine e(model);
        unsetenv("TRANSCRIBE_NO_FLASH");
        ASSERT_EQ(run_batch(e, {&clips[0], nullptr, &clips[1], &clips[2]}), TRANSCRIBE_OK);
        // The count is 4 although one entry is null: the cache has a sequence for every slot, not
        // for every usable clip.
        EXPECT_EQ(e.rt().kv_batched.k != nullptr ? e.rt().kv_batched.n_seq : 0, flash ? 4 : 0)
            << "flash attention takes the batched path";
        const auto& r = e.rt().batch_results;
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARG);
        // Pairs of result slot and clip index. Slot 1 is the null entry, so clips 1 and 2 sit one
        // slot later.
        for (auto [slot, index] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
            EXPECT_EQ(r[slot].status, TRANSCRIBE_OK) << slot;
            EXPECT_EQ(r[slot].raw_text, single[static_cast<size_t>(index)]) << slot << " flash " << flash;
            EXPECT_TRUE(r[slot].result_valid);
        }
        if (flash) {
            const ggml_tensor* cache = e.rt().kv_batched.k;
            // Another order with a repeated clip: slot 0 must now give clip 2's text, so nothing
            // of the first batch may show through the reused cache.
            ASSERT_EQ(run_batch(e, {&clips[2], &clips[1], &clips[0], &clips[0]}), TRANSCRIBE_OK);
            EXPECT_EQ(e.rt().kv_batched.k, cache) << "the same count reuses the cache";
            EXPECT_EQ(e.rt().batch_results[0].raw_text, single[2]);
            ASSERT_EQ(run_batch(e, {&clips[1], &clips[2]}), TRANSCRIBE_OK);
            EXPECT_EQ(e.rt().kv_batched.n_seq, 2);
            EXPECT_EQ(e.rt().batch_results[1].raw_text, single[2]);
        }
    }
    RealtimeEngine e(model);
    ASSERT_EQ(run_batch(e, {&clips[1]}), TRANSCRIBE_OK);
    EXPECT_EQ(e.rt().kv_batched.k, nullptr) << "one clip runs alone";
    EXPECT_EQ(e.rt().batch_results[0].raw_text, single[1]);
}

TEST(RealtimeRunBatch, ClipsBeyondTheEncoderCacheRunOneByOne) {
    TempDir dir;
    engine_test::RealtimeFixtureConfig c;
    c.rigged = true;
    c.rig_token = engine_test::RealtimeTokens::kEos;
    RealtimeEngine e(engine_test::write_realtime_fixture(dir, "rig.gguf", c));
    // 730 + 46 audio tokens of 2 encoder frames pass the 1536 slots.
    const auto long_clip = engine_test::realtime_test_audio(640 * 730, 1);
    // This clip would fit by itself; the long one beside it is enough to send both down the serial
    // path.
    const auto short_clip = engine_test::realtime_test_audio(3000, 2);
    ASSERT_EQ(run_batch(e, {&long_clip, &short_clip}), TRANSCRIBE_OK);
    EXPECT_EQ(e.rt().kv_batched.k, nullptr);
    ASSERT_EQ(e.rt().batch_results.size(), 2u);
    for (const auto& r : e.rt().batch_results) {
        EXPECT_EQ(r.status, TRANSCRIBE_OK);
        EXPECT_TRUE(r.result_valid);
    }
    // 467200 samples at 16 per millisecond are 29200 ms: the segment spans the clip without the
    // added silence.
    EXPECT_EQ(e.rt().batch_results[0].segments[0].t1_ms, 640 * 730 / 16);
}

}  // namespace
