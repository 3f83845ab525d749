#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "core/channel_mix/channel_mixer.h"

namespace kelo {
namespace {

float sine(std::size_t i, float amp) {
    return amp *
           static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
}

// Feeds `frames` two-channel frames of the given amplitudes (sines) and
// returns the outputs.
std::vector<float> feed(ChannelMixer& m, std::size_t& t, std::size_t frames, float a0, float a1) {
    std::vector<float> out;
    for (std::size_t f = 0; f < frames; ++f, ++t) {
        const float frame[2] = {sine(t, a0), sine(t, a1)};
        out.push_back(m.mix_frame(frame));
    }
    return out;
}

TEST(ChannelMixer, OneChannelPassesEverySampleUnchanged) {
    ChannelMixer m(1, 48000);
    const float values[] = {0.0f, 1e-9f, -0.25f, 3.5f, -7.0f, 1e-30f};
    for (int round = 0; round < 2000; ++round)
        for (float v : values) ASSERT_EQ(m.mix_frame(std::span<const float>(&v, 1)), v);
    EXPECT_EQ(m.mix_frame({}), 0.0f);
    EXPECT_EQ(ChannelMixer(0, 16000).channel_count(), 1u);
}

TEST(ChannelMixer, EqualChannelsStayAnAverage) {
    ChannelMixer m(2, 48000);
    for (std::size_t i = 0; i < 48000; ++i) {
        const float frame[2] = {sine(i, 0.3f), sine(i + 7, 0.3f)};
        ASSERT_FLOAT_EQ(m.mix_frame(frame), (frame[0] + frame[1]) / 2) << "frame " << i;
    }
    EXPECT_TRUE(m.channel(0).active && m.channel(1).active);
}

TEST(ChannelMixer, SilentChannelLeavesWithALinearFiveMillisecondCrossfade) {
    ChannelMixer m(2, 48000);
    std::size_t t = 0;
    auto first = feed(m, t, 480, 0.5f, 0.0f);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_FLOAT_EQ(first[i], 0.5f * sine(i, 0.5f));
    EXPECT_TRUE(m.channel(0).active);
    EXPECT_FALSE(m.channel(1).active);
    EXPECT_FLOAT_EQ(m.gain(), 1.0f);

    for (std::size_t f = 1; f <= 240; ++f) {
        const float frame[2] = {sine(t, 0.5f), 0.0f};
        const float out = m.mix_frame(frame);
        ++t;
        const float w0 = 0.5f + 0.5f * static_cast<float>(f) / 240.0f;
        ASSERT_NEAR(m.channel(0).weight, w0, 1e-5f) << "ramp frame " << f;
        ASSERT_NEAR(m.channel(1).weight, 1.0f - w0, 1e-5f) << "ramp frame " << f;
        ASSERT_NEAR(out, m.channel(0).weight * frame[0], 1e-6f);
    }
    EXPECT_EQ(m.channel(0).weight, 1.0f);  // the last ramp frame lands exactly
    EXPECT_EQ(m.channel(1).weight, 0.0f);
    for (int i = 0; i < 2000; ++i, ++t) {
        const float frame[2] = {sine(t, 0.5f), 0.0f};
        ASSERT_EQ(m.mix_frame(frame), frame[0]);
    }
}

TEST(ChannelMixer, ChannelRejoinsWhenItComesBackLoudEnough) {
    ChannelMixer m(2, 48000);
    std::size_t t = 0;
    feed(m, t, 480 * 10, 0.5f, 0.0f);
    ASSERT_FALSE(m.channel(1).active);
    // Just above the joining threshold: a power ratio of 0.07 > 0.0630957.
    const float back = 0.5f * std::sqrt(0.07f);
    feed(m, t, 480, 0.5f, back);
    EXPECT_TRUE(m.channel(1).active);
    EXPECT_FLOAT_EQ(m.gain(), 0.5f);
    feed(m, t, 240, 0.5f, back);
    EXPECT_EQ(m.channel(0).weight, 0.5f);
    EXPECT_EQ(m.channel(1).weight, 0.5f);
}

TEST(ChannelMixer, HysteresisBetweenJoiningAndKeeping) {
    // A channel 15 dB below the loudest (power ratio 0.0316) neither joins nor leaves.
    const float between = 0.5f * std::sqrt(0.0316f);
    ChannelMixer in(2, 48000);
    std::size_t t = 0;
    feed(in, t, 480 * 100, 0.5f, between);
    EXPECT_TRUE(in.channel(1).active) << "a member above -18 dB stays";

    ChannelMixer out(2, 48000);
    t = 0;
    feed(out, t, 480, 0.5f, 0.0f);
    ASSERT_FALSE(out.channel(1).active);
    feed(out, t, 480 * 100, 0.5f, between);
    EXPECT_FALSE(out.channel(1).active) << "an outsider below -12 dB stays out";
}

TEST(ChannelMixer, MemberLeavesWhenItsHeldLevelDecaysBelowTheKeepRatio) {
    ChannelMixer m(2, 48000);
    std::size_t t = 0;
    feed(m, t, 480 * 20, 0.5f, 0.5f);
    ASSERT_TRUE(m.channel(1).active);
    // Channel 1 drops by 20 dB; its held level decays by e^(-1/15) per block
    // and falls below 0.0158489 of channel 0's after ceil(15 * ln(1/0.0158489)) blocks.
    const int expected = static_cast<int>(std::ceil(15.0 * std::log(1.0 / 0.0158489)));
    int blocks = 0;
    while (m.channel(1).active && blocks < 200) {
        feed(m, t, 480, 0.5f, 0.05f);
        ++blocks;
    }
    EXPECT_NEAR(blocks, expected, 1);
    EXPECT_FLOAT_EQ(m.gain(), 1.0f);
}

TEST(ChannelMixer, SilenceAndFaintBlocksNeverChangeTheSelection) {
    ChannelMixer m(3, 48000);
    std::size_t t = 0;
    for (std::size_t f = 0; f < 480; ++f, ++t) {  // channel 2 leaves
        const float frame[3] = {sine(t, 0.5f), sine(t, 0.5f), 0.0f};
        m.mix_frame(frame);
    }
    ASSERT_FALSE(m.channel(2).active);
    // Digital silence everywhere, for a long time.
    for (int f = 0; f < 48000; ++f) {
        const float frame[3] = {0, 0, 0};
        ASSERT_EQ(m.mix_frame(frame), 0.0f);
    }
    EXPECT_TRUE(m.channel(0).active && m.channel(1).active && !m.channel(2).active);
    // Faint blocks: channel 1 peaks at 1e-5 (a member with signal) but every
    // mean square is below 1e-6, so channel 0's silence does not drop it.
    for (int f = 0; f < 4800; ++f) {
        const float frame[3] = {0.0f, f % 480 == 0 ? 1e-5f : 0.0f, 0.0f};
        m.mix_frame(frame);
    }
    EXPECT_TRUE(m.channel(0).active && m.channel(1).active && !m.channel(2).active);
}

TEST(ChannelMixer, PartialFramesCountAndMixOnlyTheirChannels) {
    ChannelMixer m(2, 48000);
    for (int i = 0; i < 479; ++i) {
        const float frame[2] = {0.2f, 0.2f};
        m.mix_frame(frame);
    }
    const float partial[1] = {0.4f};
    EXPECT_FLOAT_EQ(m.mix_frame(partial), 0.2f);  // half of channel 0 alone
    // That partial frame closed the block: both channels had signal, nothing changed.
    EXPECT_TRUE(m.channel(0).active && m.channel(1).active);
    EXPECT_EQ(m.channel(0).sum_sq, 0.0f);
}

TEST(ChannelMixer, LowRatesEvaluateEveryFrame) {
    ChannelMixer m(2, 150);
    const float frame[2] = {0.5f, 0.0f};
    EXPECT_FLOAT_EQ(m.mix_frame(frame), 0.25f);  // block of one frame: channel 1 leaves
    EXPECT_FALSE(m.channel(1).active);
    EXPECT_FLOAT_EQ(m.mix_frame(frame), 0.5f);  // ramp of one frame lands at once
}

TEST(ChannelMixer, NonFiniteMeanSquareHoldsNoLevel) {
    ChannelMixer m(2, 48000);
    const float inf = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 480; ++i) {
        const float frame[2] = {inf, 0.1f};
        m.mix_frame(frame);
    }
    EXPECT_EQ(m.channel(0).level, 0.0f);
    EXPECT_GT(m.channel(1).level, 0.0f);
    EXPECT_TRUE(m.channel(1).active);
}

}  // namespace
}  // namespace kelo
