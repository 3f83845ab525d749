// The GigaAM log-mel features: frames cut from the start of the audio with
// the model's window aligned to each frame's start, power spectra on the
// engine's transform, the model's own filterbank, and a natural logarithm
// clamped to [ln 1e-9, ln 1e9]. No dither, pre-emphasis, padding or
// normalisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/features/mel_frontend.h"
#include "transcribe.h"

namespace transcribe::gigaam {

inline constexpr float kPowerFloor = 1e-9f;
inline constexpr float kPowerCeiling = 1e9f;

// The engine front end's settings for a model's sizes and tables (window:
// win_length values; filterbank: num_mels rows of n_fft / 2 + 1 values).
MelFrontendConfig frontend_config(int32_t num_mels, int32_t sample_rate, int32_t n_fft, int32_t win_length,
                                  int32_t hop_length, std::vector<float> window,
                                  std::vector<float> filterbank);

// num_mels rows of frames values into out. 0; 1 for null samples or fewer
// samples than one window. n_threads < 1: the machine's, at most 8.
transcribe_status compute_log_mel(const MelFrontend& frontend, const float* samples, size_t n_samples,
                                  std::vector<float>& out, int32_t* n_frames, int32_t n_threads);

}  // namespace transcribe::gigaam
