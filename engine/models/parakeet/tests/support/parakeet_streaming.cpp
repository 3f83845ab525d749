// Streaming a Parakeet session in pieces.
#include "support/parakeet_streaming.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/core/api/arch_ops.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "transcribe.h"
#include "transcribe_stream.h"

namespace engine_test {
namespace {

// Ascending places below n, each 1 to max_step samples after the last.
std::vector<size_t> random_cuts(std::mt19937& rng, size_t n, uint32_t max_step) {
    std::vector<size_t> cuts;
    size_t at = 0;
    for (;;) {
        // A step is never 0, so the cuts rise strictly and no feed is empty. max_step must be at
        // least 1, as the remainder by 0 is undefined.
        at += 1 + rng() % max_step;
        // Stopping short of n leaves at least one sample for the last piece.
        if (at >= n) break;
        cuts.push_back(at);
    }
    return cuts;
}

}  // namespace

Streamed stream_in_pieces(ParakeetEngine& e, const std::vector<float>& audio,
                          const std::vector<size_t>& cuts) {
    const auto* ops = e.m().arch;
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void.
    EXPECT_EQ(ops->stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_OK);
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    // The end of the audio closes the last piece; with no cuts everything goes in one feed.
    ends.push_back(audio.size());
    transcribe_stream_status st{};
    for (size_t cut : ends) {
        EXPECT_EQ(ops->stream_feed(e.session, audio.data() + at, static_cast<int32_t>(cut - at), &st),
                  TRANSCRIBE_OK);
        at = cut;
    }
    EXPECT_EQ(ops->stream_flush(e.session, &st), TRANSCRIBE_OK);
    EXPECT_EQ(st.pending_ms, 0);
    Streamed out;
    // Copied after the flush, when the last tokens are in; the next stream on this session
    // replaces the list.
    for (const auto& d : e.s().decoded) {
        out.ids.push_back(d.id);
        out.frames.push_back(d.frame);
    }
    out.text = e.s().full_text;
    return out;
}

Streamed expect_splits_agree(ParakeetEngine& e, const std::vector<float>& audio, uint32_t seed, int trials,
                             uint32_t max_step) {
    // The single feed is the reference, and each trial streams again on the same session, so state
    // left over from an earlier stream would show as a difference too.
    const Streamed whole = stream_in_pieces(e, audio, {});
    std::mt19937 rng(seed);
    for (int trial = 0; trial < trials; ++trial) {
        const std::vector<size_t> cuts = random_cuts(rng, audio.size(), max_step);
        SCOPED_TRACE(cuts.size());
        const Streamed split = stream_in_pieces(e, audio, cuts);
        EXPECT_EQ(split.ids, whole.ids);
        EXPECT_EQ(split.frames, whole.frames);
        EXPECT_EQ(split.text, whole.text);
    }
    return whole;
}

}  // namespace engine_test
