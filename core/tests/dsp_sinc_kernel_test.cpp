// The shared windowed-sinc kernel: unit gain at every phase, the ideal
// low-pass centre tap, symmetry, and continuity from one input sample to the
// next.
#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "core/dsp/sinc_kernel.h"

namespace kelo::dsp {
namespace {

using Weights = std::array<float, SincKernel::kTaps>;

Weights weights_at(const SincKernel& kernel, double frac) {
    Weights w{};
    kernel.weights(frac, w);
    return w;
}

TEST(SincKernel, EveryPhasePassesAConstantAndTheCentreTapIsTheCutoff) {
    for (const double ratio : {3.0, 1.0, 16000.0 / 44100, 1.0 / 3}) {
        const double cutoff = SincKernel::cutoff_for(ratio);
        const SincKernel kernel(cutoff);
        for (const double frac : {0.0, 0.001, 0.25, 0.5, 0.7071, 0.999}) {
            const Weights w = weights_at(kernel, frac);
            EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 2e-3) << ratio << " at " << frac;
        }
        // An ideal low-pass filter's impulse response is the cutoff at its centre.
        EXPECT_NEAR(weights_at(kernel, 0.0)[127], cutoff, 0.01 * cutoff) << ratio;
    }
}

TEST(SincKernel, WeightsAreSymmetricAndContinuousAcrossInputSamples) {
    const SincKernel kernel(SincKernel::cutoff_for(16000.0 / 48000));
    for (const double frac : {0.1, 0.375, 0.5}) {
        const Weights a = weights_at(kernel, frac), b = weights_at(kernel, 1.0 - frac);
        for (std::size_t j = 1; j + 1 < SincKernel::kTaps; ++j)
            ASSERT_NEAR(a[j], b[SincKernel::kTaps - 1 - j], 1e-6) << frac << ", tap " << j;
    }
    // A whole input sample later is the same filter one tap along.
    const Weights end = weights_at(kernel, 1.0), start = weights_at(kernel, 0.0);
    for (std::size_t j = 1; j < SincKernel::kTaps; ++j) ASSERT_FLOAT_EQ(end[j], start[j - 1]) << j;
    EXPECT_FLOAT_EQ(end[0], 0.0f);
}

TEST(SincKernel, ApplyIsTheWeightedSum) {
    Weights w{};
    std::array<float, SincKernel::kTaps> x{};
    for (std::size_t j = 0; j < SincKernel::kTaps; ++j) {
        w[j] = static_cast<float>(j % 7) - 3.0f;
        x[j] = static_cast<float>(j % 5) * 0.5f;
    }
    double expected = 0;
    for (std::size_t j = 0; j < SincKernel::kTaps; ++j) expected += double(w[j]) * x[j];
    EXPECT_FLOAT_EQ(SincKernel::apply(w, x.data()), static_cast<float>(expected));
}

}  // namespace
}  // namespace kelo::dsp
