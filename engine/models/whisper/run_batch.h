// The whisper batched run: several utterances in one call, one batch result
// each, in input order.
#pragma once

#include <cstdint>

#include "transcribe.h"

namespace transcribe::whisper {

// The family's run_batch entry. 0 when the results were appended; 1 for a bad
// request; the extension record's status. Every utterance currently goes
// through the single run (the lockstep decoding of short utterances on GPU
// back ends is not built); on CPU-like back ends that is the whole behaviour.
transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int32_t* lengths,
                                    int32_t n, const transcribe_run_params* params);

// Each utterance through the single run; a refusal becomes that utterance's
// status. 13 when aborted between utterances (results so far kept).
transcribe_status run_sequential(transcribe_session* session, const float* const* samples, const int32_t* lengths,
                                 int32_t n, const transcribe_run_params* params);

}  // namespace transcribe::whisper
