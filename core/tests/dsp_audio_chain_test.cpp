// The audio chain and its stages on synthetic signals, checked against their
// formulas: a Butterworth response for the high-pass, levels in dBFS for the
// gate and the normaliser, exact values for the clamp and the peaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "core/dsp/audio_chain.h"

namespace kelo::dsp {
namespace {

constexpr double kRate = 16000.0;

std::vector<float> constant(std::size_t n, float value) {
    return std::vector<float>(n, value);
}

std::vector<float> sine(std::size_t n, double hz, double amplitude) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
    return out;
}

std::vector<float> noise(std::size_t n, double rms, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, rms);
    std::vector<float> out(n);
    for (float& x : out) x = static_cast<float>(dist(gen));
    return out;
}

double rms_of(std::span<const float> s) {
    double sum = 0.0;
    for (float x : s) sum += double(x) * x;
    return std::sqrt(sum / s.size());
}

double dbfs(double linear) {
    return 20.0 * std::log10(linear);
}

// Amplitude of the component at `hz` (DC when hz is 0), by projection over a
// whole number of periods.
double amplitude_at(std::span<const float> s, double hz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * i / kRate;
        re += s[i] * std::cos(phase);
        im += s[i] * std::sin(phase);
    }
    const double scale = hz == 0.0 ? 1.0 : 2.0;
    return scale * std::hypot(re, im) / s.size();
}

// Gain of a second-order Butterworth high-pass after the bilinear transform
// with the cutoff pre-warped, which is what the cookbook filter is.
double butterworth_gain(double hz, double cutoff) {
    const double ratio =
        std::tan(std::numbers::pi * cutoff / kRate) / std::tan(std::numbers::pi * hz / kRate);
    return 1.0 / std::sqrt(1.0 + std::pow(ratio, 4));
}

TEST(DspHighPass, RemovesHumAndOffsetAndKeepsTheVoiceBand) {
    // 0.2 DC offset, 50 Hz mains hum, a 1 kHz tone standing in for the voice.
    std::vector<float> take(3 * 16000);
    const auto hum = sine(take.size(), 50.0, 0.4);
    const auto tone = sine(take.size(), 1000.0, 0.3);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = 0.2f + hum[i] + tone[i];

    high_pass(take, 80.0f);

    // Judge the settled second half: 1.5 s, a whole number of periods of all three.
    const std::span<const float> settled(take.data() + 24000, 24000);
    EXPECT_LT(amplitude_at(settled, 0.0), 1e-4);
    EXPECT_NEAR(amplitude_at(settled, 50.0), 0.4 * butterworth_gain(50.0, 80.0), 0.4 * 0.005);
    EXPECT_NEAR(amplitude_at(settled, 1000.0), 0.3 * butterworth_gain(1000.0, 80.0), 0.3 * 0.005);
    // At the cutoff a Butterworth response is down 3 dB.
    auto at_cutoff = sine(16000, 80.0, 0.5);
    high_pass(at_cutoff, 80.0f);
    EXPECT_NEAR(amplitude_at(std::span<const float>(at_cutoff).subspan(8000), 80.0), 0.5 / std::sqrt(2.0),
                0.5 * 0.005);
}

TEST(DspHighPass, CutoffOutsideTheBandLeavesTheTakeAlone) {
    const auto take = sine(1000, 440.0, 0.5);
    for (float cutoff : {0.0f, -20.0f, 8000.0f, 9000.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto copy = take;
        high_pass(copy, cutoff);
        EXPECT_EQ(copy, take) << "cutoff " << cutoff;
    }
    auto near_nyquist = take;
    high_pass(near_nyquist, 7999.0f);
    EXPECT_NE(near_nyquist, take);
}

TEST(DspHighPass, StartsFromRestOnEveryCall) {
    // Filtering a step twice in a row gives the same answer twice: no state
    // leaks from one call into the next.
    auto first = constant(200, 1.0f);
    auto second = first;
    high_pass(first, 100.0f);
    high_pass(second, 100.0f);
    EXPECT_EQ(first, second);
    // A step through a high-pass jumps to b0 and decays.
    EXPECT_GT(first[0], 0.9f);
    EXPECT_LT(std::fabs(first[199]), 0.2f);
}

TEST(DspNormalize, AimsTheWholeTakeRmsAtTheTarget) {
    struct Case {
        const char* name;
        std::vector<float> take;
        double expected_rms_dbfs;
    };
    const Case cases[] = {
        {"quiet speech-level tone is raised", sine(16000, 300.0, 0.02), -20.0},
        {"loud tone is turned down", sine(16000, 300.0, 0.9), -20.0},
        {"short take with no whole window", sine(799, 400.0, 0.05), -20.0},
    };
    for (const auto& c : cases) {
        auto take = c.take;
        normalize(take, -20.0f, -50.0f);
        EXPECT_NEAR(dbfs(rms_of(take)), c.expected_rms_dbfs, 1e-3) << c.name;
    }
}

TEST(DspNormalize, GainIsCappedSoThePeakStaysAtFullScale) {
    // 400 samples, one of them 0.5: RMS 0.025 would want a gain of 4 to reach
    // -20 dBFS, but 1 / 0.5 = 2 caps it.
    auto take = constant(400, 0.0f);
    take[100] = 0.5f;
    take[101] = -0.25f;
    take[102] = 0.0f;
    normalize(take, -20.0f, -50.0f);
    EXPECT_EQ(take[100], 1.0f);
    EXPECT_EQ(take[101], -0.5f);
}

TEST(DspNormalize, NoiseFloorJudgesTheLoudWindowsNotTheWholeTake) {
    // Twenty 50 ms windows: a few of 0.1 and the rest silent. The level is the
    // window at rank ceil(0.9 * 20) - 1 = 17, i.e. the third loudest.
    struct Case {
        int loud_windows;
        float floor_dbfs;
        bool applies;
    };
    const Case cases[] = {
        {3, -25.0f, true},   // third loudest is 0.1 (-20 dBFS) although the take's RMS is -28 dBFS
        {2, -25.0f, false},  // third loudest is silent, so the take's RMS (-30 dBFS) decides
        {2, -35.0f, true},
    };
    for (const auto& c : cases) {
        auto take = constant(20 * 800, 0.0f);
        for (int w = 0; w < c.loud_windows; ++w)
            std::fill_n(take.begin() + (5 + 4 * w) * 800, 800, (w % 2) ? -0.1f : 0.1f);
        const auto before = take;
        normalize(take, -10.0f, c.floor_dbfs);
        EXPECT_EQ(take != before, c.applies) << c.loud_windows << " loud windows, floor " << c.floor_dbfs;
    }

    // Two windows of RMS 0.2 and 0.01: the louder decides (-14 dBFS).
    auto two = constant(1600, 0.01f);
    std::fill_n(two.begin(), 800, 0.2f);
    auto applied = two;
    normalize(applied, -20.0f, -15.0f);
    EXPECT_NE(applied, two);
    auto skipped = two;
    normalize(skipped, -20.0f, -13.0f);
    EXPECT_EQ(skipped, two);
}

TEST(DspNormalize, QuietNoiseSilenceAndBrokenSamplesAreLeftAlone) {
    const auto hiss = noise(16000, 0.0003, 7);  // about -70 dBFS
    auto gated = hiss;
    normalize(gated, -20.0f, -50.0f);
    EXPECT_EQ(gated, hiss);

    auto zeros = constant(2000, 0.0f);
    normalize(zeros, -20.0f, -50.0f);
    EXPECT_EQ(zeros, constant(2000, 0.0f));

    // One NaN sample must not turn the whole take into NaN.
    auto with_nan = sine(4000, 300.0, 0.05);
    with_nan[10] = std::numeric_limits<float>::quiet_NaN();
    normalize(with_nan, -20.0f, -50.0f);
    EXPECT_TRUE(std::isnan(with_nan[10]));
    EXPECT_EQ(with_nan[11], sine(4000, 300.0, 0.05)[11]);
}

TEST(DspNoiseGate, JudgesEachTenMillisecondFrameAlone) {
    // 170 samples: a full frame of 160 and a short frame of 10.
    auto quiet_then_loud = constant(170, 0.001f);  // -60 dBFS
    std::fill(quiet_then_loud.begin() + 160, quiet_then_loud.end(), 0.5f);
    noise_gate(quiet_then_loud, -40.0f);
    EXPECT_EQ(std::vector<float>(quiet_then_loud.begin(), quiet_then_loud.begin() + 160),
              constant(160, 0.0f));
    EXPECT_EQ(std::vector<float>(quiet_then_loud.begin() + 160, quiet_then_loud.end()), constant(10, 0.5f));

    auto loud_then_quiet = constant(170, 0.5f);
    std::fill(loud_then_quiet.begin() + 160, loud_then_quiet.end(), 0.001f);
    noise_gate(loud_then_quiet, -40.0f);
    EXPECT_EQ(loud_then_quiet[159], 0.5f);
    EXPECT_EQ(loud_then_quiet[160], 0.0f);
    EXPECT_EQ(loud_then_quiet[169], 0.0f);
}

TEST(DspNoiseGate, FrameAtTheThresholdIsKept) {
    // At 0 dBFS the threshold is exactly 1.0, and so is the RMS of ±1 samples.
    std::vector<float> frame(160);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = (i % 2) ? -1.0f : 1.0f;
    auto kept = frame;
    noise_gate(kept, 0.0f);
    EXPECT_EQ(kept, frame);
    for (float& x : frame) x *= 0.99999994f;  // the float just below 1
    noise_gate(frame, 0.0f);
    EXPECT_EQ(frame, constant(160, 0.0f));
}

TEST(DspNoiseGate, SilencesHissBetweenWordsOnly) {
    // Hiss at -65 dBFS with a -30 dBFS tone burst from 0.25 s to 0.5 s.
    auto take = noise(16000, 0.00056, 3);
    const auto burst = sine(4000, 500.0, 0.0447);
    for (std::size_t i = 0; i < burst.size(); ++i) take[4000 + i] += burst[i];
    const auto before = take;
    noise_gate(take, -45.0f);
    for (std::size_t i = 0; i < take.size(); ++i) {
        const bool in_burst = i >= 4000 && i < 8000;
        ASSERT_EQ(take[i], in_burst ? before[i] : 0.0f) << "sample " << i;
    }
}

TEST(DspDeClip, ClampsOverdrivenSamplesOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> take = {1.5f, -2.0f, 1.0f, -1.0f, 0.25f, -0.999f, inf, -inf, nan};
    de_clip(take);
    const std::vector<float> expected = {1.0f, -1.0f, 1.0f, -1.0f, 0.25f, -0.999f, 1.0f, -1.0f};
    EXPECT_EQ(std::vector<float>(take.begin(), take.end() - 1), expected);
    EXPECT_TRUE(std::isnan(take.back()));

    // An overdriven sine comes out flat-topped at full scale and is otherwise untouched.
    const auto hot = sine(800, 200.0, 1.6);
    auto clipped = hot;
    de_clip(clipped);
    int flat = 0;
    for (std::size_t i = 0; i < hot.size(); ++i) {
        if (std::fabs(hot[i]) > 1.0f) {
            ++flat;
            EXPECT_EQ(clipped[i], hot[i] > 0 ? 1.0f : -1.0f);
        } else {
            EXPECT_EQ(clipped[i], hot[i]);
        }
    }
    EXPECT_GT(flat, 200);
}

TEST(DspWaveformPeaks, OneBucketPerSampleUpTo800) {
    EXPECT_TRUE(waveform_peaks({}).empty());
    const std::vector<float> three = {-0.5f, 0.25f, -1.7f};
    EXPECT_EQ(waveform_peaks(three), (std::vector<float>{0.5f, 0.25f, 1.0f}));
}

TEST(DspWaveformPeaks, LongerInputsShareEightHundredBuckets) {
    // 1000 rising samples: bucket i ends just before floor(1000 (i + 1) / 800),
    // so its peak is the sample before that.
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
    const auto peaks = waveform_peaks(ramp);
    ASSERT_EQ(peaks.size(), 800u);
    for (std::size_t i = 0; i < peaks.size(); ++i) ASSERT_EQ(peaks[i], ramp[1000 * (i + 1) / 800 - 1]) << i;

    // A NaN sample does not hide its bucket's peak.
    std::vector<float> long_take(1600, 0.0f);
    long_take[0] = std::numeric_limits<float>::quiet_NaN();
    long_take[1] = -0.3f;
    const auto with_nan = waveform_peaks(long_take);
    ASSERT_EQ(with_nan.size(), 800u);
    EXPECT_EQ(with_nan[0], 0.3f);
    EXPECT_EQ(with_nan[1], 0.0f);
}

TEST(DspWaveformPeaks, StreamedInPiecesGivesTheWholeBuffersPeaks) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.3f, 1.3f);
    std::uniform_int_distribution<std::size_t> piece(0, 3000);
    for (std::size_t n : {0u, 1u, 500u, 799u, 800u, 801u, 16000u, 123457u}) {
        SCOPED_TRACE(n);
        std::vector<float> take(n);
        for (float& x : take) x = value(rng);
        if (n > 10) take[n / 2] = std::numeric_limits<float>::quiet_NaN();
        // Bucket i spans [n i / b, n (i + 1) / b): the largest magnitude, at most 1.
        const std::size_t b = std::min<std::size_t>(n, 800);
        std::vector<float> expect(b, 0.0f);
        for (std::size_t i = 0; i < b; ++i)
            for (std::size_t k = n * i / b; k < n * (i + 1) / b; ++k)
                if (std::fabs(take[k]) > expect[i]) expect[i] = std::min(std::fabs(take[k]), 1.0f);

        WaveformPeaks streamed(n);
        std::size_t at = 0;
        while (at < n) {
            const std::size_t len = std::min(piece(rng), n - at);
            streamed.push(std::span(take).subspan(at, len));
            at += len;
        }
        streamed.push(std::vector<float>{5.0f});  // past the announced length: ignored
        EXPECT_EQ(streamed.seen(), n);
        EXPECT_EQ(streamed.peaks(), expect);
        EXPECT_EQ(waveform_peaks(take), expect);
    }
    // Fed less than announced, the buckets not reached read 0.
    WaveformPeaks short_feed(1600);
    short_feed.push(std::vector<float>(800, 0.5f));
    const auto half = short_feed.peaks();
    ASSERT_EQ(half.size(), 800u);
    EXPECT_EQ(half[399], 0.5f);
    EXPECT_EQ(half[400], 0.0f);
}

TEST(DspAudioChain, CleansATakeStageByStageInListOrder) {
    // A small offset, strong mains hum and a quiet voice-band tone.
    std::vector<float> take(2 * 16000);
    const auto hum = sine(take.size(), 50.0, 0.05);
    const auto voice = sine(take.size(), 400.0, 0.03);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] = 0.02f + hum[i] + voice[i];
    const std::vector<AudioStage> chain = {
        AudioStage::HighPass{true, 120.0f},
        AudioStage::Normalize{true, -20.0f, -50.0f},
        AudioStage::NoiseGate{false, 0.0f},  // would silence everything if it ran
        AudioStage::DeClip{false},
    };
    const auto out = apply_audio_chain(take, chain);
    ASSERT_EQ(out.size(), take.size());
    EXPECT_NEAR(dbfs(rms_of(out)), -20.0, 1e-3);
    const std::span<const float> settled(out.data() + 16000, 16000);
    EXPECT_LT(amplitude_at(settled, 0.0), 1e-4);
    // The hum was 1.7 times the voice; after the chain it is under half of it.
    EXPECT_NEAR(amplitude_at(settled, 50.0) / amplitude_at(settled, 400.0),
                (0.05 * butterworth_gain(50.0, 120.0)) / (0.03 * butterworth_gain(400.0, 120.0)), 1e-3);
    EXPECT_LT(amplitude_at(settled, 50.0), 0.5 * amplitude_at(settled, 400.0));

    // Order matters: clipping before normalising flattens the top, normalising
    // first scales the peak down to full scale and leaves nothing to clip.
    const auto hot = sine(1600, 200.0, 1.5);
    const std::vector<AudioStage> clip_first = {AudioStage::DeClip{true},
                                                AudioStage::Normalize{true, 0.0f, -50.0f}};
    const std::vector<AudioStage> clip_last = {AudioStage::Normalize{true, 0.0f, -50.0f},
                                               AudioStage::DeClip{true}};
    auto expected_first = hot;
    de_clip(expected_first);
    normalize(expected_first, 0.0f, -50.0f);
    auto expected_last = hot;
    normalize(expected_last, 0.0f, -50.0f);
    EXPECT_EQ(apply_audio_chain(hot, clip_first), expected_first);
    EXPECT_EQ(apply_audio_chain(hot, clip_last), expected_last);
    EXPECT_NE(expected_first, expected_last);
}

TEST(DspAudioChain, RepeatedStageRunsAgainFromRest) {
    const auto take = sine(4000, 60.0, 0.5);
    auto once = take;
    high_pass(once, 100.0f);
    auto twice = once;
    high_pass(twice, 100.0f);
    const std::vector<AudioStage> chain = {AudioStage::HighPass{true, 100.0f},
                                           AudioStage::HighPass{true, 100.0f}};
    EXPECT_EQ(apply_audio_chain(take, chain), twice);
    EXPECT_NE(twice, once);
}

TEST(DspAudioChain, NothingToDoGivesAnExactCopy) {
    const auto take = sine(3000, 440.0, 1.4);
    const std::vector<AudioStage> idle = {
        AudioStage::HighPass{false, 80.0f},   AudioStage::Normalize{false, -20.0f, -50.0f},
        AudioStage::NoiseGate{false, -10.0f}, AudioStage::DeClip{false},
        AudioStage::NoiseSuppress{true},      AudioStage::NoiseSuppress{false},
    };
    EXPECT_EQ(apply_audio_chain(take, idle), take);
    EXPECT_EQ(apply_audio_chain(take, {}), take);

    const std::vector<AudioStage> busy = {
        AudioStage::HighPass{true, 80.0f}, AudioStage::NoiseGate{true, 0.0f},
        AudioStage::Normalize{true, -20.0f, -50.0f}, AudioStage::DeClip{true}};
    EXPECT_TRUE(apply_audio_chain({}, busy).empty());
}

// Pieces of sizes cycling through `sizes`, covering `samples`.
std::vector<std::span<const float>> pieces(std::span<const float> samples, std::vector<std::size_t> sizes) {
    std::vector<std::span<const float>> out;
    for (std::size_t at = 0, i = 0; at < samples.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], samples.size() - at);
        out.push_back(samples.subspan(at, n));
        at += n;
    }
    return out;
}

TEST(DspAudioChain, AChainFedInPiecesGivesTheWholeTakesBits) {
    // Hum, a voice-band tone, a gap of near silence and a loud burst that clips.
    std::vector<float> take = noise(16000 + 77, 0.02, 5);
    const auto hum = sine(take.size(), 50.0, 0.3);
    for (std::size_t i = 0; i < take.size(); ++i) take[i] += hum[i];
    std::fill(take.begin() + 4000, take.begin() + 6000, 1e-5f);
    for (std::size_t i = 9000; i < 9500; ++i) take[i] *= 8.0f;
    const std::vector<std::vector<AudioStage>> chains = {
        {},
        {AudioStage::HighPass{true, 80.0f}},
        {AudioStage::HighPass{true, 80.0f}, AudioStage::NoiseGate{true, -40.0f}, AudioStage::DeClip{true}},
        {AudioStage::DeClip{true}, AudioStage::NoiseGate{true, -30.0f}, AudioStage::HighPass{true, 300.0f},
         AudioStage::NoiseGate{true, -45.0f}},
        {AudioStage::Normalize{false, -20.0f, -50.0f}, AudioStage::NoiseSuppress{true},
         AudioStage::HighPass{true, 120.0f}, AudioStage::HighPass{true, 120.0f}},
    };
    const std::vector<std::vector<std::size_t>> feeds = {{1}, {159, 161}, {700}, {4096}, {take.size()}};
    for (std::size_t c = 0; c < chains.size(); ++c) {
        ASSERT_TRUE(AudioChainStream::streams(chains[c])) << "chain " << c;
        const auto whole = apply_audio_chain(take, chains[c]);
        for (const auto& feed : feeds) {
            AudioChainStream stream(chains[c]);
            std::vector<float> out;
            for (auto piece : pieces(take, feed)) stream.push(piece, out);
            // The gate holds back no more than its unfinished frame.
            EXPECT_GE(out.size() + 160, take.size()) << "chain " << c << ", pieces of " << feed[0];
            stream.finish(out);
            EXPECT_EQ(out, whole) << "chain " << c << ", pieces of " << feed[0];
        }
    }
}

TEST(DspAudioChain, OnlyAnEnabledNormalizeNeedsTheWholeTake) {
    struct Case {
        std::vector<AudioStage> chain;
        bool streams;
    };
    const Case cases[] = {
        {{}, true},
        {{AudioStage::HighPass{true, 80.0f}, AudioStage::Normalize{true, -20.0f, -50.0f}}, false},
        {{AudioStage::Normalize{false, -20.0f, -50.0f}, AudioStage::DeClip{true}}, true},
        {{AudioStage::NoiseGate{true, -40.0f}, AudioStage::Normalize{true, -20.0f, -50.0f},
          AudioStage::NoiseSuppress{true}},
         false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(AudioChainStream::streams(cases[i].chain), cases[i].streams) << "case " << i;
}

}  // namespace
}  // namespace kelo::dsp
