// ChannelMixer: turns each interleaved frame of a multi-channel input into one
// mono sample inside the audio callback. Block by block (10 ms) it finds the
// channels that carry signal and averages only those, with hysteresis, and
// crossfades the weights (5 ms) when that set changes, so a microphone on one
// input of a multi-channel interface keeps its full level. One channel passes
// through unchanged.
//
// Real-time safe: mix_frame allocates nothing and takes no lock. One thread
// (the audio callback's) uses a mixer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelo {

class ChannelMixer {
public:
    struct MixChannel {
        float sum_sq = 0.0f;  // sum of squares in the current block
        float peak = 0.0f;    // largest magnitude in the current block
        float level = 0.0f;   // held mean square
        float weight = 0.0f;  // current mixing weight
        float step = 0.0f;    // weight change per frame while a crossfade runs
        bool has_signal = false;
        bool active = true;
        bool next_active = false;
    };

    // `channels` is at least 1 (0 counts as 1); `rate` in Hz.
    ChannelMixer(std::size_t channels, std::uint32_t rate);

    // One frame of up to `channels` values (fewer only for a trailing partial
    // frame) to one mono sample.
    float mix_frame(std::span<const float> frame);

    std::size_t channel_count() const { return channels_.size(); }
    const MixChannel& channel(std::size_t i) const { return channels_[i]; }
    float gain() const { return gain_; }

private:
    void evaluate();

    std::vector<MixChannel> channels_;
    std::size_t block_len_;
    std::size_t block_pos_ = 0;
    std::size_t ramp_len_;
    std::size_t ramp_left_ = 0;
    float decay_ = 0.9355070f;       // e^(-1/15) per block: 150 ms hold
    float join_ratio_ = 0.0630957f;  // -12 dB in power
    float keep_ratio_ = 0.0158489f;  // -18 dB in power
    float loud_floor_ = 0.000001f;
    float gain_;
};

}  // namespace kelo
