// Filter-bank front end: Kaldi-style framing and mel banks, then low frame
// rate stacking and CMVN.
#include "engine/core/features/fbank_frontend.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "engine/core/features/mel_frontend.h"

namespace transcribe {
namespace {

// Turns audio samples into rows of stacked log-mel features. The constructor builds the mel filter
// weights and the window once from the configuration; compute only reads them. Each frame is
// scaled, freed of its mean, pre-emphasised, windowed and transformed, and its power spectrum is
// weighted into mel energies whose logarithms are kept. Neighbouring frames are then joined into
// wider rows at a lower rate and, when asked, shifted and scaled per column. An unusable
// configuration leaves the tables unbuilt, and compute then returns 0.
double hz_to_mel(double f) {
    return 1127.0 * std::log(1.0 + f / 700.0);
}

double mel_to_hz(double m) {
    return 700.0 * (std::exp(m / 1127.0) - 1.0);
}

// In-place iterative radix-2 transform of a power-of-two length.
void fft_radix2(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    // Puts the input in bit-reversed order, with j as the reversed counterpart of i: for n = 8,
    // index 1 swaps with 4 and 3 with 6. Testing i < j swaps each pair once; a second swap would
    // undo the first.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Joins transforms of len / 2 into transforms of len, doubling until the whole array is one
    // transform. This relies on the order made above.
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k];
                const std::complex<double> v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

// Within the mel front end's bounds too: tables sized from larger values
// would take gigabytes before any audio is seen.
bool usable(const FbankFrontendConfig& c) {
    return c.num_mels > 0 && c.num_mels <= kMelMaxMels && c.sample_rate > 0 &&
           c.sample_rate <= kMelMaxSampleRate && c.win_length > 0 && c.win_length <= kMelMaxFft &&
           c.hop_length > 0 && c.hop_length <= kMelMaxFft && c.lfr_m > 0 && c.lfr_m <= kMelMaxMels &&
           c.lfr_n > 0 && c.lfr_n <= kMelMaxMels && c.feature_dim > 0 &&
           int64_t{c.feature_dim} <= int64_t{kMelMaxMels} * kMelMaxMels;
}

}  // namespace

FbankFrontend::FbankFrontend(FbankFrontendConfig&& config) : config_(std::move(config)) {
    // Refers to the member, since the parameter has been moved from.
    const FbankFrontendConfig& c = config_;
    if (!usable(c)) return;
    while (fft_size_ < c.win_length && fft_size_ < (1 << 30)) fft_size_ *= 2;

    const int32_t n_bins = fft_size_ / 2 + 1;
    const double mel_low = hz_to_mel(20.0);
    const float nyquist = static_cast<float>(c.sample_rate) * 0.5f;
    const double mel_high = hz_to_mel(static_cast<double>(nyquist));
    // The bands need num_mels + 2 evenly spaced mel points, hence num_mels + 1 gaps. Each band's
    // centre is the next one's lower edge, so neighbours overlap.
    const double delta = (mel_high - mel_low) / (c.num_mels + 1);
    mel_banks_.assign(static_cast<size_t>(c.num_mels) * static_cast<size_t>(n_bins), 0.0f);
    for (int32_t b = 0; b < c.num_mels; ++b) {
        const double l = mel_to_hz(mel_low + b * delta);
        const double m = mel_to_hz(mel_low + (b + 1) * delta);
        const double r = mel_to_hz(mel_low + (b + 2) * delta);
        for (int32_t j = 0; j < n_bins; ++j) {
            // Bin j's frequency in Hz: at 16000 Hz with a 512-point transform, bin 32 lies at 1000
            // Hz.
            const double u = static_cast<double>(j) * c.sample_rate / fft_size_;
            double w = 0.0;
            if (u > l && u <= m) {
                w = (u - l) / (m - l);
            } else if (u > m && u < r) {
                w = (r - u) / (r - m);
            }
            mel_banks_[static_cast<size_t>(b) * n_bins + j] = static_cast<float>(std::max(w, 0.0));
        }
    }

    window_.resize(static_cast<size_t>(c.win_length));
    // The general formula would divide zero by zero for a single-sample window.
    if (c.win_length == 1) {
        window_[0] = 1.0f;
    } else {
        for (int32_t j = 0; j < c.win_length; ++j) {
            window_[static_cast<size_t>(j)] = static_cast<float>(
                0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * j / static_cast<double>(c.win_length - 1)));
        }
    }
}

int32_t FbankFrontend::compute(const float* samples, size_t n_samples, std::vector<float>* out) const {
    if (out == nullptr) return 0;
    out->clear();
    const FbankFrontendConfig& c = config_;
    if (samples == nullptr || !usable(c) || n_samples < static_cast<size_t>(c.win_length)) return 0;

    const size_t win = static_cast<size_t>(c.win_length);
    // Only whole windows count: 16000 samples with window 400 and hop 160 give 98 frames, and the
    // leftover tail is dropped.
    const size_t n_frames = (n_samples - win) / static_cast<size_t>(c.hop_length) + 1;
    const size_t n_mels = static_cast<size_t>(c.num_mels);
    const size_t n_bins = static_cast<size_t>(fft_size_) / 2 + 1;
    const float scale = c.upscale_samples ? 32768.0f : 1.0f;
    // Keeps the logarithm finite: a silent frame gives about -15.94 in each band instead of minus
    // infinity.
    const float floor = std::ldexp(1.0f, -23);
    constexpr float kPreemph = 0.97f;

    std::vector<float> log_mel(n_frames * n_mels);
    std::vector<float> frame(win);
    std::vector<std::complex<double>> spectrum(static_cast<size_t>(fft_size_));
    std::vector<float> power(n_bins);
    for (size_t t = 0; t < n_frames; ++t) {
        const float* x = samples + t * static_cast<size_t>(c.hop_length);
        double sum = 0.0;
        for (size_t j = 0; j < win; ++j) {
            frame[j] = x[j] * scale;
            sum += frame[j];
        }
        const float mean = static_cast<float>(sum / static_cast<double>(win));
        for (float& v : frame) v -= mean;
        // Runs backwards so that frame[j - 1] still holds its unfiltered value. The first sample
        // has no predecessor and stands in as its own below.
        for (size_t j = win - 1; j >= 1; --j) frame[j] -= kPreemph * frame[j - 1];
        frame[0] *= 1.0f - kPreemph;

        // The transform overwrites its input, so the previous frame's output must go, and the
        // places beyond the window must be zero padding.
        std::fill(spectrum.begin(), spectrum.end(), std::complex<double>(0.0, 0.0));
        for (size_t j = 0; j < win; ++j) spectrum[j] = frame[j] * window_[j];
        fft_radix2(spectrum);
        for (size_t k = 0; k < n_bins; ++k) power[k] = static_cast<float>(std::norm(spectrum[k]));

        float* row = log_mel.data() + t * n_mels;
        for (size_t b = 0; b < n_mels; ++b) {
            const float* bank = mel_banks_.data() + b * n_bins;
            float e = 0.0f;
            for (size_t k = 0; k < n_bins; ++k) e += bank[k] * power[k];
            row[b] = std::log(std::max(e, floor));
        }
    }

    const size_t lfr_n = static_cast<size_t>(c.lfr_n);
    // Rounds up, so a last partial group still gets a row: 98 frames with lfr_n 6 give 17 rows.
    const size_t n_lfr = (n_frames + lfr_n - 1) / lfr_n;
    const size_t dim = static_cast<size_t>(c.feature_dim);
    // A width below num_mels x lfr_m is the caller's error; never write past a row.
    const size_t stacked = std::min(dim, n_mels * static_cast<size_t>(c.lfr_m));
    // Centres the stack on frame r * lfr_n. With lfr_m 7, left is 3, so row 0 asks for frames -3
    // to 3 and the clamp repeats frame 0 for the missing ones, as it repeats the last frame at the
    // end.
    const int64_t left = (c.lfr_m - 1) / 2;
    out->assign(n_lfr * dim, 0.0f);
    for (size_t r = 0; r < n_lfr; ++r) {
        float* dst = out->data() + r * dim;
        for (size_t k = 0; k * n_mels < stacked; ++k) {
            const int64_t src = static_cast<int64_t>(r * lfr_n + k) - left;
            const size_t f =
                static_cast<size_t>(std::clamp<int64_t>(src, 0, static_cast<int64_t>(n_frames) - 1));
            // The last piece may be cut: 80 mels into a width of 200 copy 80, 80 and 40 values.
            // Columns past stacked keep their zeros.
            const size_t take = std::min(n_mels, stacked - k * n_mels);
            std::copy_n(log_mel.data() + f * n_mels, take, dst + k * n_mels);
        }
    }

    // Tables shorter than a row skip the normalisation without an error. The shift is added before
    // scaling: value 5, shift -3 and scale 0.5 give 1.
    if (c.apply_cmvn && c.cmvn_shift.size() >= dim && c.cmvn_scale.size() >= dim) {
        for (size_t r = 0; r < n_lfr; ++r) {
            float* row = out->data() + r * dim;
            for (size_t d = 0; d < dim; ++d) row[d] = (row[d] + c.cmvn_shift[d]) * c.cmvn_scale[d];
        }
    }
    return static_cast<int32_t>(n_lfr);
}

}  // namespace transcribe
