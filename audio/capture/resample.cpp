#include "audio/capture/resample.h"

#include <cmath>
#include <memory>
#include <numbers>
#include <numeric>

namespace kelo::audio {
namespace {

constexpr std::size_t kTaps = 256;    // sinc length, in input samples
constexpr std::size_t kPhases = 256;  // table points per input sample
constexpr std::size_t kTable = kTaps * kPhases;
constexpr std::size_t kBlock = 1024;  // input samples per block
constexpr std::size_t kHalf = kTaps / 2;

// h(u) at u = (m - kTable/2) / kPhases input samples from the centre: the
// windowed sinc, scaled so that the table sums to kPhases (unit gain per phase).
std::vector<double> sinc_table(double cutoff) {
    std::vector<double> t(kTable);
    double sum = 0.0;
    for (std::size_t m = 0; m < kTable; ++m) {
        const double u = (static_cast<double>(m) - static_cast<double>(kTable / 2)) / kPhases;
        const double arg = std::numbers::pi * cutoff * u;
        const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
        const double p = static_cast<double>(m) / kTable;
        const double w = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * p) +
                         0.14128 * std::cos(4 * std::numbers::pi * p) -
                         0.01168 * std::cos(6 * std::numbers::pi * p);
        t[m] = sinc * w * w;
        sum += t[m];
    }
    for (auto& v : t) v *= static_cast<double>(kPhases) / sum;
    return t;
}

// The 256 tap weights for an output whose centre lies `frac` (0 <= frac < 1)
// of an input sample after an input sample: the table read at each tap's
// offset, cubic (Lagrange) interpolation through the four nearest phases.
// Tap j multiplies input sample floor(centre) - 127 + j.
void tap_weights(const std::vector<double>& table, double frac, float* out) {
    const double q = frac * kPhases;
    const auto ip = static_cast<std::ptrdiff_t>(std::floor(q));
    const double f = q - static_cast<double>(ip);
    const double c0 = -f * (f - 1) * (f - 2) / 6;
    const double c1 = (f + 1) * (f - 1) * (f - 2) / 2;
    const double c2 = -(f + 1) * f * (f - 2) / 2;
    const double c3 = (f + 1) * f * (f - 1) / 6;
    auto at = [&](std::ptrdiff_t m) {
        return m < 0 || m >= static_cast<std::ptrdiff_t>(kTable) ? 0.0 : table[static_cast<std::size_t>(m)];
    };
    for (std::size_t j = 0; j < kTaps; ++j) {
        const std::ptrdiff_t base = static_cast<std::ptrdiff_t>((kTaps - 1 - j) * kPhases) + ip;
        out[j] =
            static_cast<float>(c0 * at(base - 1) + c1 * at(base) + c2 * at(base + 1) + c3 * at(base + 2));
    }
}

}  // namespace

std::expected<std::vector<float>, CoreError> resample_to_16k(std::span<const float> take,
                                                             std::uint32_t rate) {
    if (rate == kTargetRate || take.empty()) return std::vector<float>(take.begin(), take.end());
    if (rate == 0)
        return std::unexpected(CoreError::audio("resampler init: an input rate of 0 Hz gives no ratio"));

    const double ratio = static_cast<double>(kTargetRate) / rate;
    const auto table = sinc_table(ratio >= 1.0 ? 0.95 : 0.95 * ratio);

    // Blocks of 1024: the last one is filled up with zeros.
    const std::size_t padded = (take.size() + kBlock - 1) / kBlock * kBlock;
    // Output k is centred on input position k * rate / 16000 - 128, kept as an
    // exact fraction so that outputs with the same phase share their weights.
    const std::uint64_t den = kTargetRate;
    const std::uint64_t count = (static_cast<std::uint64_t>(padded) * den + rate - 1) / rate;
    const std::uint64_t step_gcd = std::gcd<std::uint64_t>(rate, den);
    std::vector<std::unique_ptr<float[]>> weights(den / step_gcd);

    std::vector<float> out(count);
    float window[kTaps];
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint64_t num = k * rate;
        const std::uint64_t rem = num % den;
        auto& w = weights[rem / step_gcd];
        if (!w) {
            w = std::make_unique<float[]>(kTaps);
            tap_weights(table, static_cast<double>(rem) / den, w.get());
        }
        // First input sample under the filter: floor(centre) - 127.
        const auto first = static_cast<std::int64_t>(num / den) - static_cast<std::int64_t>(kHalf) -
                           static_cast<std::int64_t>(kHalf - 1);
        const float* x;
        if (first >= 0 &&
            first + static_cast<std::int64_t>(kTaps) <= static_cast<std::int64_t>(take.size())) {
            x = take.data() + first;
        } else {  // near either end: samples outside the take are zeros
            for (std::size_t j = 0; j < kTaps; ++j) {
                const std::int64_t n = first + static_cast<std::int64_t>(j);
                window[j] = n >= 0 && n < static_cast<std::int64_t>(take.size())
                                ? take[static_cast<std::size_t>(n)]
                                : 0.0f;
            }
            x = window;
        }
        float acc[4] = {0, 0, 0, 0};  // independent sums keep the multiply-adds in flight
        for (std::size_t j = 0; j < kTaps; j += 4)
            for (std::size_t l = 0; l < 4; ++l) acc[l] += w[j + l] * x[j + l];
        out[k] = (acc[0] + acc[1]) + (acc[2] + acc[3]);
    }

    // The filter delays the output by half its length at the output rate.
    const auto lag = static_cast<std::size_t>(std::floor(static_cast<double>(kTaps) * ratio / 2));
    if (lag > 0 && out.size() > lag) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lag));
    const auto keep = static_cast<std::size_t>(std::llround(static_cast<double>(take.size()) * ratio));
    if (out.size() > keep) out.resize(keep);
    return out;
}

}  // namespace kelo::audio
