// The checks and warnings every run passes through before its family runs.
#pragma once

#include "transcribe.h"

namespace transcribe {

// The body of transcribe_run; reached_family is set once the checks passed
// and the result was reset.
transcribe_status validate_and_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                   const transcribe_run_params* params, bool* reached_family);
// Enumerations, timestamp granularity, language, target and pair: 0, 1, 10 or 12.
transcribe_status check_run_request(const transcribe_session* session, const transcribe_run_params& params);
// One level-2 line per pnc/itn/diarize switch the model has no control for.
void warn_unsupported_features(const transcribe_model& model, const transcribe_run_params& params);

}  // namespace transcribe
