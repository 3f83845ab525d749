#include "core/dsp/sinc_kernel.h"

#include <cmath>
#include <numbers>

#include "core/util/try.h"

namespace kelo::dsp {

namespace {

constexpr std::size_t kTable = SincKernel::kTaps * SincKernel::kPhases;
constexpr std::size_t kRows = SincKernel::kPhases + 4;

}  // namespace

SincKernel::SincKernel(double cutoff) : rows_(kRows * kTaps, 0.0) {
    // Point m of the table lies u = (m - kTable/2) / kPhases input samples
    // from the kernel's centre; the window spans the whole table.
    std::vector<double> table(kTable);
    double sum = 0.0;
    for (std::size_t m = 0; m < kTable; ++m) {
        const double u = (static_cast<double>(m) - static_cast<double>(kTable / 2)) / kPhases;
        const double arg = std::numbers::pi * cutoff * u;
        const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
        const double p = static_cast<double>(m) / kTable;
        const double w = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * p) +
                         0.14128 * std::cos(4 * std::numbers::pi * p) -
                         0.01168 * std::cos(6 * std::numbers::pi * p);
        table[m] = sinc * w * w;
        sum += table[m];
    }
    for (auto& v : table) v *= static_cast<double>(kPhases) / sum;

    // Tap j at phase q reads point (kTaps - 1 - j) * kPhases + q.
    for (std::size_t r = 0; r < kRows; ++r) {
        for (std::size_t j = 0; j < kTaps; ++j) {
            const std::ptrdiff_t m = static_cast<std::ptrdiff_t>((kTaps - 1 - j) * kPhases + r) - 1;
            if (m >= 0 && m < static_cast<std::ptrdiff_t>(kTable))
                rows_[r * kTaps + j] = table[static_cast<std::size_t>(m)];
        }
    }
}

void SincKernel::weights(double frac, std::span<float, kTaps> out) const {
    KELO_VERIFY(frac >= 0.0 && frac <= 1.0, "a kernel phase lies within one input sample");
    // Lagrange cubic through the phases ip - 1 .. ip + 2, at ip + f.
    const double q = frac * kPhases;
    const auto ip = static_cast<std::size_t>(std::floor(q));
    const double f = q - static_cast<double>(ip);
    const double c0 = -f * (f - 1) * (f - 2) / 6;
    const double c1 = (f + 1) * (f - 1) * (f - 2) / 2;
    const double c2 = -(f + 1) * f * (f - 2) / 2;
    const double c3 = (f + 1) * f * (f - 1) / 6;
    const double* r0 = rows_.data() + ip * kTaps;
    const double* r1 = r0 + kTaps;
    const double* r2 = r1 + kTaps;
    const double* r3 = r2 + kTaps;
    for (std::size_t j = 0; j < kTaps; ++j)
        out[j] = static_cast<float>(c0 * r0[j] + c1 * r1[j] + c2 * r2[j] + c3 * r3[j]);
}

float SincKernel::apply(std::span<const float, kTaps> weights, const float* x) {
    float acc[4] = {0, 0, 0, 0};  // independent sums keep the multiply-adds in flight
    for (std::size_t j = 0; j < kTaps; j += 4)
        for (std::size_t l = 0; l < 4; ++l) acc[l] += weights[j + l] * x[j + l];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

}  // namespace kelo::dsp
