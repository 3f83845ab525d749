// The audio chain's stages. The filter and the gain run in single precision;
// sums of squares are kept in double so long takes do not lose their tails.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/dsp/audio_chain.h"
#include "core/dsp/stage_parts.h"

namespace kelo::dsp {
namespace {

constexpr std::size_t kNormalizeWindow = 800;  // 50 ms

double sum_of_squares(std::span<const float> samples) {
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
    return sum;
}

// The level of the take's louder part: the mean square of the window at the
// 90th percentile, so a take that is mostly pause is judged by its speech.
double window_level(std::span<const float> samples, double whole_rms) {
    const std::size_t windows = samples.size() / kNormalizeWindow;
    if (windows == 0) return whole_rms;
    std::vector<double> mean_squares(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        mean_squares[w] = sum_of_squares(samples.subspan(w * kNormalizeWindow, kNormalizeWindow)) /
                          static_cast<double>(kNormalizeWindow);
    }
    auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(windows))) - 1;
    rank = std::min(rank, windows - 1);
    std::nth_element(mean_squares.begin(), mean_squares.begin() + static_cast<std::ptrdiff_t>(rank),
                     mean_squares.end());
    return std::max(std::sqrt(mean_squares[rank]), whole_rms);
}

// Largest |x|, NaN samples ignored.
float peak_of(std::span<const float> samples) {
    float peak = 0.0f;
    for (float x : samples) {
        const float m = std::fabs(x);
        if (m > peak) peak = m;
    }
    return peak;
}

}  // namespace

HighPassFilter::HighPassFilter(float cutoff_hz) {
    if (!(cutoff_hz > 0.0f) || !(2.0f * cutoff_hz < kSampleRate)) return;
    on_ = true;

    // RBJ cookbook high-pass at Q = 1/sqrt(2).
    const float w0 = (cutoff_hz * 6.2831855f) / kSampleRate;
    const float sin_w0 = std::sin(w0);
    const float cos_w0 = std::cos(w0);
    const float alpha = sin_w0 / 1.4142135f;
    const float a0 = 1.0f + alpha;
    b0_ = (1.0f + cos_w0) * 0.5f / a0;
    b1_ = -(1.0f + cos_w0) / a0;
    b2_ = b0_;
    c1_ = 2.0f * cos_w0 / a0;
    c2_ = (1.0f - alpha) / a0;
}

void HighPassFilter::run(std::span<float> samples) {
    if (!on_) return;
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0_ * x + b1_ * x1_ + b2_ * x2_ + c1_ * y1_ - c2_ * y2_;
        x2_ = x1_;
        x1_ = x;
        y2_ = y1_;
        y1_ = y;
        sample = y;
    }
}

void high_pass(std::span<float> samples, float cutoff_hz) {
    HighPassFilter(cutoff_hz).run(samples);
}

void normalize(std::span<float> samples, float target_dbfs, float noise_floor_dbfs) {
    if (samples.empty()) return;
    const double mean_square = sum_of_squares(samples) / static_cast<double>(samples.size());
    // A NaN sample poisons every level; scaling by a NaN gain would wipe out
    // the whole take, so such a take is left as it came.
    if (mean_square == 0.0 || std::isnan(mean_square)) return;
    const double rms = std::sqrt(mean_square);

    const double level = window_level(samples, rms);
    if (20.0 * std::log10(level) < static_cast<double>(noise_floor_dbfs)) return;

    const float peak = peak_of(samples);
    if (peak <= 0.0f) return;

    const auto to_target = static_cast<float>(std::pow(10.0, static_cast<double>(target_dbfs) / 20.0) / rms);
    const float gain = std::min(to_target, 1.0f / peak);
    for (float& x : samples) x *= gain;
}

double gate_threshold(float threshold_dbfs) {
    return std::pow(10.0, static_cast<double>(threshold_dbfs) / 20.0);
}

void gate_frame(std::span<float> frame, double threshold) {
    const double rms = std::sqrt(sum_of_squares(frame) / static_cast<double>(frame.size()));
    if (rms < threshold) std::fill(frame.begin(), frame.end(), 0.0f);
}

void noise_gate(std::span<float> samples, float threshold_dbfs) {
    const double threshold = gate_threshold(threshold_dbfs);
    for (std::size_t start = 0; start < samples.size(); start += kGateFrame)
        gate_frame(samples.subspan(start, std::min(kGateFrame, samples.size() - start)), threshold);
}

void de_clip(std::span<float> samples) {
    for (float& x : samples) {
        if (x < -1.0f) {
            x = -1.0f;
        } else if (x > 1.0f) {
            x = 1.0f;
        }
    }
}

std::vector<float> waveform_peaks(std::span<const float> samples) {
    WaveformPeaks peaks(samples.size());
    peaks.push(samples);
    return peaks.peaks();
}

WaveformPeaks::WaveformPeaks(std::uint64_t total)
    : total_(total), buckets_(std::min<std::uint64_t>(total, kMaxPeaks)), values_(buckets_, 0.0f) {}

void WaveformPeaks::push(std::span<const float> samples) {
    std::size_t k = 0;
    while (k < samples.size() && seen_ < total_) {
        const std::uint64_t end = total_ * (bucket_ + 1) / buckets_;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size() - k, end - seen_));
        values_[bucket_] = std::max(values_[bucket_], peak_of(samples.subspan(k, take)));
        k += take;
        seen_ += take;
        if (seen_ == end) ++bucket_;
    }
}

std::vector<float> WaveformPeaks::peaks() const {
    std::vector<float> out(values_);
    for (float& v : out) v = std::min(v, 1.0f);
    return out;
}

}  // namespace kelo::dsp
