/*
 * Mixes frames to mono with per-channel weights that follow the signal. mix_frame gathers each
 * channel's energy and peak, and at the end of a block calls evaluate, which updates the held
 * levels, picks the active channels and arms a ramp. Later mix_frame calls walk the weights to
 * their new values, so a new selection is first heard in the frame after the block.
 */
#include "core/channel_mix/channel_mixer.h"

#include <algorithm>
#include <cmath>

namespace kelo {
namespace {
constexpr float kSignalPeak = 0.000001f;
}

// At 48000 Hz a block is 480 frames and a ramp 240, so a ramp has ended before the next evaluate
// can start another.
ChannelMixer::ChannelMixer(std::size_t channels, std::uint32_t rate)
    : channels_(std::max<std::size_t>(channels, 1)),
      block_len_(std::max<std::size_t>(rate / 100, 1)),
      ramp_len_(std::max<std::size_t>(rate / 200, 1)),
      gain_(1.0f / static_cast<float>(channels_.size())) {
    for (auto& c : channels_) c.weight = gain_;
}

float ChannelMixer::mix_frame(std::span<const float> frame) {
    const std::size_t n = channels_.size();
    const std::size_t k = std::min(frame.size(), n);
    if (n == 1) return k > 0 && channels_[0].active ? frame[0] * gain_ : 0.0f;

    for (std::size_t i = 0; i < k; ++i) {
        auto& c = channels_[i];
        const float x = frame[i];
        c.sum_sq += x * x;
        const float mag = std::fabs(x);
        if (mag > c.peak) c.peak = mag;  // a NaN compares false and leaves the peak
    }

    float out = 0.0f;
    if (ramp_left_ > 0) {
        --ramp_left_;
        if (ramp_left_ > 0) {
            for (auto& c : channels_) c.weight += c.step;
        } else {
            // The last ramp frame sets the exact targets, so rounding from the repeated steps does
            // not remain in the weights.
            for (auto& c : channels_) c.weight = c.active ? gain_ : 0.0f;
        }
        for (std::size_t i = 0; i < k; ++i) out += channels_[i].weight * frame[i];
    } else {
        float sum = 0.0f;
        for (std::size_t i = 0; i < k; ++i)
            if (channels_[i].active) sum += frame[i];
        out = gain_ * sum;
    }

    if (++block_pos_ == block_len_) {
        block_pos_ = 0;
        evaluate();
    }
    return out;
}

void ChannelMixer::evaluate() {
    const float frames = static_cast<float>(block_len_);
    bool any_active = false;  // among the channels with signal
    bool any_loud = false;
    float loudest = 0.0f;
    for (auto& c : channels_) {
        float ms = c.sum_sq / frames;
        // A NaN or infinite sample costs its channel one block's measurement; sum_sq is cleared
        // below, so it never reaches the held level.
        if (!std::isfinite(ms)) ms = 0.0f;
        c.level = std::max(c.level * decay_, ms);
        c.has_signal = c.peak >= kSignalPeak;
        c.sum_sq = 0.0f;
        c.peak = 0.0f;
        if (c.has_signal) {
            any_active = any_active || c.active;
            any_loud = any_loud || ms >= loud_floor_;
            loudest = std::max(loudest, c.level);
        }
    }
    // Quiet blocks that the current mix already hears keep the selection:
    // faint noise must not reshuffle the channels.
    if (any_active && !any_loud) return;

    std::size_t count = 0;
    bool changed = false;
    for (auto& c : channels_) {
        // Staying in takes less level than joining: with loudest at 1.0, a level of 0.03 keeps an
        // active channel but does not admit an inactive one.
        c.next_active = c.has_signal && c.level >= loudest * (c.active ? keep_ratio_ : join_ratio_);
        count += c.next_active;
        changed = changed || c.next_active != c.active;
    }
    // With no channel chosen the old selection stays, which also avoids dividing by zero below.
    if (!changed || count == 0) return;

    gain_ = 1.0f / static_cast<float>(count);
    for (auto& c : channels_) {
        c.active = c.next_active;
        c.step = ((c.next_active ? gain_ : 0.0f) - c.weight) / static_cast<float>(ramp_len_);
    }
    ramp_left_ = ramp_len_;
}

}  // namespace kelo
