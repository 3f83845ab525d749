// Streaming a Parakeet session in pieces, for the tests of both stream
// kinds: what a stream decoded, and whether random splits of its audio
// decode the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/parakeet_fixture.h"

namespace engine_test {

// What a stream decoded: token ids, their encoder frames and the text.
struct Streamed {
    std::vector<int32_t> ids, frames;
    std::string text;
};

// Streams audio through e's family record with the default run parameters,
// in pieces ending at each of cuts (ascending, below audio.size()) and at
// the end, then flushes. Each call is expected to succeed, and nothing to be
// pending after the flush.
Streamed stream_in_pieces(ParakeetEngine& e, const std::vector<float>& audio,
                          const std::vector<size_t>& cuts);

// Streams audio whole, then split trials times at random places (each
// piece 1 to max_step samples, drawn from an engine seeded with seed), and
// expects every split to decode the tokens, frames and text of the whole.
// What the whole decoded.
Streamed expect_splits_agree(ParakeetEngine& e, const std::vector<float>& audio, uint32_t seed, int trials,
                             uint32_t max_step);

}  // namespace engine_test
