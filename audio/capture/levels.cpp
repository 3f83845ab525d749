/*
 * Peak, level-bar and saturating-counter arithmetic on plain values, with no state kept between
 * calls.
 */
#include "audio/capture/levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelo::audio {

float peak_of(std::span<const float> x) {
    float peak = 0.0f;
    for (float v : x) {
        const float m = std::fabs(v);
        // A comparison with NaN is false, so NaN leaves the peak alone.
        if (m > peak) peak = m;
    }
    return std::min(peak, 1.0f);
}

std::array<float, kLevelBars> level_bars(std::span<const float> x) {
    std::array<float, kLevelBars> bars{};
    const std::size_t n = x.size();
    if (n == 0) return bars;
    for (std::size_t i = 0; i < kLevelBars; ++i) {
        const std::size_t start = i * n / kLevelBars;
        // With 202 samples each bucket takes two. With 50, buckets outnumber samples, and `start +
        // 1` keeps each at one sample, which neighbours then share.
        const std::size_t end = std::min(n, std::max((i + 1) * n / kLevelBars, start + 1));
        bars[i] = peak_of(x.subspan(start, end - start));
    }
    return bars;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Compared before adding, since the sum itself could wrap.
    return b > kMax - a ? kMax : a + b;
}

std::uint32_t add_saturating32(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(add_saturating(a, b), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace kelo::audio
