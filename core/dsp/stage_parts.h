// Pieces of the audio chain's stages shared by the whole-take routines and
// the chain fed in pieces (AudioChainStream), so both compute the same bits.
// Internal to core/dsp.
#pragma once

#include <cstddef>
#include <span>

namespace kelo::dsp {

// Samples per noise-gate frame (10 ms); frames count from the take's start.
inline constexpr std::size_t kGateFrame = 160;

// The high-pass stage's filter, its state carried from one run to the next.
// A cutoff outside (0, 8 kHz) leaves the samples as they are.
class HighPassFilter {
public:
    explicit HighPassFilter(float cutoff_hz);
    void run(std::span<float> samples);

private:
    bool on_ = false;
    float b0_ = 0.0f, b1_ = 0.0f, b2_ = 0.0f, c1_ = 0.0f, c2_ = 0.0f;
    float x1_ = 0.0f, x2_ = 0.0f, y1_ = 0.0f, y2_ = 0.0f;
};

// The noise gate's linear threshold for `threshold_dbfs`.
double gate_threshold(float threshold_dbfs);
// Zeroes `frame` when its RMS is below `threshold`.
void gate_frame(std::span<float> frame, double threshold);

}  // namespace kelo::dsp
