// The encoding step the single and the batched Canary-Qwen runs share.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/canary_qwen/canary_qwen_model.h"

namespace transcribe::canary_qwen {

// Features (band-major, num_mels rows of n_frames) through the encoder and
// projector into audio (output_dim per embedding); t_audio receives the
// embedding count and encoder_us the compute time added. quiet leaves the
// run's own messages out (the batched run skips a failing utterance).
transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, const float* features,
                         int32_t n_frames, bool quiet, std::vector<float>& audio, int32_t* t_audio,
                         int64_t* encoder_us);

}  // namespace transcribe::canary_qwen
