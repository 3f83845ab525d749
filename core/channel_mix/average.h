// Downmixing a decoded or captured multi-channel run to mono by plain
// averaging (unlike ChannelMixer, which follows which channels carry signal).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelo::channel_mix {

// Each whole frame of `channels` interleaved samples becomes their sum times
// 1/channels; a trailing partial frame is dropped. Fewer than two channels:
// the samples unchanged.
std::vector<float> average_to_mono(std::span<const float> samples, std::uint16_t channels);

}  // namespace kelo::channel_mix
