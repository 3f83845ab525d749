// The GigaAM log-mel features on the engine's front end.
#include "engine/models/gigaam/gigaam_frontend.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace transcribe::gigaam {

MelFrontendConfig frontend_config(int32_t num_mels, int32_t sample_rate, int32_t n_fft, int32_t win_length,
                                  int32_t hop_length, std::vector<float> window,
                                  std::vector<float> filterbank) {
    MelFrontendConfig c;
    c.num_mels = num_mels;
    c.sample_rate = sample_rate;
    c.n_fft = n_fft;
    c.win_length = win_length;
    c.hop_length = hop_length;
    c.pre_emphasis = 0.0f;
    // No padding: frames start at multiples of the hop and the window sits
    // at the start of each transform.
    c.pad_mode = "none";
    c.normalize = "none";
    c.log_clamp_min = kPowerFloor;
    c.window_table = std::move(window);
    c.mel_filterbank = std::move(filterbank);
    return c;
}

transcribe_status compute_log_mel(const MelFrontend& frontend, const float* samples, size_t n_samples,
                                  std::vector<float>& out, int32_t* n_frames, int32_t n_threads) {
    if (samples == nullptr || n_samples < static_cast<size_t>(frontend.config().win_length))
        return TRANSCRIBE_ERR_INVALID_ARG;
    int32_t n_mels = 0, frames = 0;
    const int32_t st = frontend.compute(samples, n_samples, &out, &n_mels, &frames, n_threads);
    if (st != 0) return static_cast<transcribe_status>(st);
    const float ceiling = std::log(kPowerCeiling);
    for (float& v : out) v = std::min(v, ceiling);
    if (n_frames != nullptr) *n_frames = frames;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
