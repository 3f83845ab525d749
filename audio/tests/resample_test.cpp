#include "audio/capture/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "core/dsp/sinc_kernel.h"

namespace kelo::audio {
namespace {

std::vector<float> tone(double hz, double amp, std::uint32_t rate, std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return s;
}

// Amplitude of the `hz` component of s[from, to) at 16 kHz.
double amplitude(const std::vector<float>& s, std::size_t from, std::size_t to, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double ph = 2 * std::numbers::pi * hz * static_cast<double>(i) / 16000;
        re += s[i] * std::cos(ph);
        im += s[i] * std::sin(ph);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(to - from);
}

TEST(Resample, LengthsFollowTheBlocksTheLagAndTheTakeLength) {
    struct Case {
        std::uint32_t rate;
        std::size_t len;
        std::size_t expected;
    };
    const Case cases[] = {
        {48000, 48000, 16000},                    // one second
        {44100, 44100, 16000}, {48000, 100, 33},  // shorter than one block: one zero-filled block
        {48000, 3072, 982},  // exact multiple of 1024: no zero block, the lag (42) is missing at the end
        {44100, 2048, 698},  // likewise, 744 - 46
        {8000, 1000, 1792},  // upsampling: one block gives 2048, less the lag of 256
        {96000, 4000, 662},
    };
    for (const auto& c : cases) {
        auto out = resample_to_16k(std::vector<float>(c.len, 0.25f), c.rate);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->size(), c.expected) << c.rate << " Hz, " << c.len << " samples";
    }
}

TEST(Resample, SixteenKilohertzAndEmptyTakesComeBackUnchanged) {
    const std::vector<float> take = {0.5f, -2.0f, 1e-20f, 0.0f, 3.0f};
    EXPECT_EQ(resample_to_16k(take, 16000).value(), take);
    EXPECT_TRUE(resample_to_16k({}, 48000).value().empty());
    auto zero = resample_to_16k(take, 0);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind(), CoreError::Kind::Audio);
    EXPECT_TRUE(zero.error().text().starts_with("resampler init: ")) << zero.error().text();
}

TEST(Resample, ToneKeepsItsFrequencyAmplitudeAndTime) {
    for (std::uint32_t rate : {44100u, 48000u, 22050u, 8000u}) {
        const std::size_t len = rate;  // one second
        auto out = resample_to_16k(tone(1000, 0.5, rate, len), rate).value();
        ASSERT_GE(out.size(), 15900u);
        // The lag is removed in whole output samples, floor(128 r); what is
        // left is the fraction 128 r - floor(128 r). Away from the edges the
        // output is the ideal 16 kHz sine at exactly that offset.
        const double r = 16000.0 / rate;
        const double offset = std::floor(128 * r) - 128 * r;
        double worst = 0;
        for (std::size_t k = 400; k < 15500; ++k) {
            const double t = static_cast<double>(k) + offset;
            worst =
                std::max(worst, std::fabs(out[k] - 0.5 * std::sin(2 * std::numbers::pi * 1000 * t / 16000)));
        }
        EXPECT_LT(worst, 2e-3) << rate << " Hz";
        EXPECT_NEAR(amplitude(out, 400, 15500, 1000), 0.5, 0.005) << rate << " Hz";
    }
}

TEST(Resample, FiltersWhatSixteenKilohertzCannotCarry) {
    // A 12 kHz tone at 48 kHz would fold to 4 kHz; the filter removes it.
    auto high = resample_to_16k(tone(12000, 0.5, 48000, 48000), 48000).value();
    EXPECT_LT(amplitude(high, 400, 15500, 4000), 1e-4);
    double peak = 0;
    for (std::size_t k = 400; k < 15500; ++k) peak = std::max(peak, static_cast<double>(std::fabs(high[k])));
    EXPECT_LT(peak, 1e-3);
    // A 5 kHz tone passes at full level; a constant passes at unit gain.
    auto mid = resample_to_16k(tone(5000, 0.5, 48000, 48000), 48000).value();
    EXPECT_NEAR(amplitude(mid, 400, 15500, 5000), 0.5, 0.005);
    auto dc = resample_to_16k(std::vector<float>(48000, 0.25f), 48000).value();
    EXPECT_NEAR(dc[8000], 0.25, 1e-3);
    // Upsampling 8 kHz cuts at 0.95 of its own Nyquist (3800 Hz): 3 kHz passes.
    auto up = resample_to_16k(tone(3000, 0.5, 8000, 8000), 8000).value();
    EXPECT_NEAR(amplitude(up, 400, 15500, 3000), 0.5, 0.01);
}

// The conversion written the plain way, output by output over the whole
// padded take: the reference for the converter fed in pieces.
std::vector<float> plain_conversion(const std::vector<float>& take, std::uint32_t rate) {
    const double ratio = 16000.0 / rate;
    const dsp::SincKernel kernel(dsp::SincKernel::cutoff_for(ratio));
    const std::size_t padded = (take.size() + 1023) / 1024 * 1024;
    std::vector<float> x(take);
    x.resize(padded, 0.0f);
    std::vector<float> out;
    for (std::uint64_t k = 0; k * rate < padded * 16000ull; ++k) {
        std::array<float, dsp::SincKernel::kTaps> w{};
        kernel.weights(static_cast<double>(k * rate % 16000) / 16000, w);
        std::array<float, dsp::SincKernel::kTaps> window{};
        const auto centre = static_cast<std::int64_t>(k * rate / 16000);
        for (std::size_t j = 0; j < window.size(); ++j) {
            const std::int64_t n = centre - 255 + static_cast<std::int64_t>(j);
            window[j] =
                n >= 0 && n < static_cast<std::int64_t>(padded) ? x[static_cast<std::size_t>(n)] : 0.0f;
        }
        out.push_back(dsp::SincKernel::apply(w, window.data()));
    }
    const auto lag = static_cast<std::size_t>(std::floor(256 * ratio / 2));
    if (out.size() > lag) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lag));
    out.resize(std::min(out.size(), static_cast<std::size_t>(std::llround(take.size() * ratio))));
    return out;
}

TEST(Resample, ATakeConvertedAsItArrivesGivesTheWholeTakesSamples) {
    struct Case {
        std::uint32_t rate;
        std::size_t len;
    };
    const Case cases[] = {{48000, 48000 + 5}, {48000, 100},  {48000, 3072}, {44100, 22050},
                          {8000, 1000},       {96000, 4001}, {48000, 1},    {16000, 777}};
    const std::vector<std::size_t> feeds[] = {{1}, {7, 1000}, {1024}, {4096}, {1u << 20}};
    for (const auto& c : cases) {
        std::vector<float> take = tone(440, 0.4, c.rate, c.len);
        for (std::size_t i = 0; i < take.size(); i += 97) take[i] += 0.3f;  // clicks
        const auto whole = resample_to_16k(take, c.rate).value();
        if (c.rate != 16000) {
            ASSERT_EQ(whole, plain_conversion(take, c.rate)) << c.rate << " Hz, " << c.len << " samples";
        }
        const double ratio = 16000.0 / c.rate;
        const auto lag = static_cast<std::size_t>(std::floor(256 * ratio / 2));
        for (const auto& feed : feeds) {
            TakeResampler resampler(c.rate);
            std::vector<float> out;
            std::size_t at = 0;
            for (std::size_t i = 0; at < take.size(); ++i) {
                const std::size_t n = std::min(feed[i % feed.size()], take.size() - at);
                resampler.push(std::span<const float>(take).subspan(at, n), out);
                at += n;
                // All but the filter's lag is handed out as the input arrives.
                EXPECT_GE(out.size() + lag + 2, static_cast<std::size_t>(at * ratio))
                    << c.rate << " Hz after " << at << " samples";
            }
            ASSERT_TRUE(resampler.finish(out).has_value());
            EXPECT_EQ(out, whole) << c.rate << " Hz, " << c.len << " samples, pieces of " << feed[0];
        }
    }
    // Takes of every length over some blocks, fed a sample at a time: the end
    // of some of them falls where the last outputs read past all the input
    // still held.
    for (std::size_t len = 20000; len < 20000 + 3 * 1024; len += 41) {
        const std::vector<float> take = tone(440, 0.4, 44100, len);
        TakeResampler resampler(44100);
        std::vector<float> out;
        for (std::size_t at = 0; at < take.size(); ++at)
            resampler.push(std::span<const float>(take).subspan(at, 1), out);
        ASSERT_TRUE(resampler.finish(out).has_value());
        ASSERT_EQ(out, resample_to_16k(take, 44100).value()) << len << " samples";
    }
    // A rate of 0 fails at the end, as the whole take's conversion does.
    TakeResampler broken(0);
    std::vector<float> out;
    broken.push(std::vector<float>(2000, 0.1f), out);
    EXPECT_TRUE(out.empty());
    auto ended = broken.finish(out);
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), resample_to_16k(std::vector<float>(2000, 0.1f), 0).error());
}

}  // namespace
}  // namespace kelo::audio
