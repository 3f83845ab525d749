// Log mel filter-bank features for the SAN-M encoders: frames that lie wholly
// inside the input, triangles linear in Hz between mel-spaced edges, frames
// stacked at a lower rate, and an optional per-dimension shift and scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe {

struct FbankFrontendConfig {
    int32_t num_mels = 80;
    int32_t sample_rate = 16000;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    int32_t lfr_m = 7;          // frames stacked into one output frame
    int32_t lfr_n = 6;          // stride of the output frames, in input frames
    int32_t feature_dim = 560;  // width of an output frame: num_mels x lfr_m
    bool upscale_samples = false;
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // feature_dim values, added
    std::vector<float> cmvn_scale;  // feature_dim values, multiplied after the shift
};

// Immutable after construction; `compute` may run on several threads at once.
class FbankFrontend {
public:
    explicit FbankFrontend(FbankFrontendConfig&& config);

    // Stacked log-mel frames of one utterance, frame-major: the result's count
    // of rows of feature_dim values each. 0 with an empty output for a null
    // pointer, fewer samples than one frame or unusable dimensions. CMVN is
    // applied only when both tables hold feature_dim values; a configuration
    // that asks for it without them gets plain features.
    int32_t compute(const float* samples, size_t n_samples, std::vector<float>* out) const;

    const FbankFrontendConfig& config() const { return config_; }
    int32_t fft_size() const { return fft_size_; }
    // num_mels rows of fft_size/2 + 1 weights.
    const std::vector<float>& mel_banks() const { return mel_banks_; }
    const std::vector<float>& window() const { return window_; }

private:
    FbankFrontendConfig config_;
    int32_t fft_size_ = 1;
    std::vector<float> mel_banks_;
    std::vector<float> window_;
};

}  // namespace transcribe
