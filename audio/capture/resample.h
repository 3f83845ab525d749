// Conversion of a finished take to 16 kHz: band-limited windowed-sinc
// interpolation (256 taps, 256 table phases per input sample, cubic
// interpolation between phases, squared Blackman-Harris window, cutoff at 0.95
// of the lower Nyquist frequency), fed in blocks of 1024 input samples, with
// the filter's lag removed and the result cut to the take's length at 16 kHz.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/error.h"

namespace kelo::audio {

inline constexpr std::uint32_t kTargetRate = 16000;

// The take at `rate` Hz as 16 kHz samples. A take at 16 kHz, or an empty one,
// comes back unchanged. Fails ("resampler init: ...") only for a rate of 0.
Expected<std::vector<float>, CoreError> resample_to_16k(std::span<const float> take, std::uint32_t rate);

}  // namespace kelo::audio
