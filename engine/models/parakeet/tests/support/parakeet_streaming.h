// Streaming a Parakeet session in pieces, for the tests of both stream
// kinds: what a stream decoded, and random places to cut its audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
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

// Ascending places below n, each 1 to max_step samples after the last.
std::vector<size_t> random_cuts(std::mt19937& rng, size_t n, uint32_t max_step);

}  // namespace engine_test
