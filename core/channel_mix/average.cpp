/*
 * Averages interleaved frames in one pass; zero or one channel returns a copy early, which also
 * keeps zero out of the divisions.
 */
#include "core/channel_mix/average.h"

namespace kelo::channel_mix {

std::vector<float> average_to_mono(std::span<const float> samples, std::uint16_t channels) {
    if (channels < 2) return {samples.begin(), samples.end()};
    std::vector<float> out;
    out.reserve(samples.size() / channels);
    const float scale = 1.0f / static_cast<float>(channels);
    // Seven stereo samples give three outputs, and the seventh is dropped.
    for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) sum += samples[i + c];
        out.push_back(sum * scale);
    }
    return out;
}

}  // namespace kelo::channel_mix
