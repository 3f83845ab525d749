// The whisper run: one utterance of any length, cut into 30-second windows of
// the log-mel spectrogram, each encoded, prefixed, decoded with temperature
// fallback and cut into timed segments, then turned into the session's result.
#pragma once

#include <cstdint>

#include "transcribe.h"

namespace transcribe::whisper {

// The family's run entry. The run entry of the engine has already checked the
// request against the model's capabilities and frees the scheduler and the
// compute context afterwards. 13 after an abort leaves the result of the
// windows completed so far.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

}  // namespace transcribe::whisper
