// The windowed-sinc kernel of the sample-rate converters: the capture's
// conversion of a take to 16 kHz and the library's track resampler. 256 taps,
// a table of 256 phases per input sample, cubic interpolation between
// neighbouring phases, a squared four-term Blackman-Harris window. The
// converters keep their own drivers: where outputs fall, how input is cut
// into blocks, and what happens to the filter's lag and at the end.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kelo::dsp {

class SincKernel {
public:
    static constexpr std::size_t kTaps = 256;
    static constexpr std::size_t kPhases = 256;

    // The cutoff for a conversion by `ratio` (output rate / input rate), as a
    // fraction of the input's Nyquist frequency: 0.95, scaled by the ratio
    // when the rate is lowered.
    static double cutoff_for(double ratio) { return ratio < 1.0 ? 0.95 * ratio : 0.95; }

    // Builds the table for `cutoff`, scaled so that its values sum to
    // kPhases: unit gain, on average over the phases.
    explicit SincKernel(double cutoff);

    // The tap weights for an output centred `frac` (0 <= frac <= 1) of an
    // input sample after input sample i: weight j multiplies input sample
    // i - 127 + j.
    void weights(double frac, std::span<float, kTaps> out) const;

    // The sum of weights[j] * x[j] over the taps.
    static float apply(std::span<const float, kTaps> weights, const float* x);

private:
    // kPhases + 4 rows of kTaps: row r holds every tap at phase r - 1, so the
    // cubic's four neighbours of phase p are rows p to p + 3. Taps that fall
    // outside the table are zero.
    std::vector<double> rows_;
};

}  // namespace kelo::dsp
