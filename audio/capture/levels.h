// What the dictation capture and the capture microphone track share about
// the signal: when a block is audible, its peak and its level bars, how often
// a failed stream is rebuilt, and counters that stop at their largest value.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "audio/capture/mic_capture.h"

namespace kelo::audio {

// A block whose peak reaches this is audible; below it, silence.
inline constexpr float kAudiblePeak = 1e-6f;
// How many times a stream that fails or stalls is built again before the
// capture gives up on it.
inline constexpr std::uint32_t kMaxStreamRebuilds = 3;

// Largest |x| of the samples (NaN ignored), clamped to [0, 1].
float peak_of(std::span<const float> x);

// The samples in kLevelBars buckets, oldest first, each its peak; all zero
// when there are none.
std::array<float, kLevelBars> level_bars(std::span<const float> x);

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);
std::uint32_t add_saturating32(std::uint32_t a, std::uint64_t b);

}  // namespace kelo::audio
