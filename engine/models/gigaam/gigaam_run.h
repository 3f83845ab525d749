// The GigaAM runs: one utterance, or a batch in one padded encoder graph
// with its utterances decoded one after the other.
#pragma once

#include <cstdint>

#include "engine/core/api/session.h"
#include "transcribe.h"

namespace transcribe::gigaam {

// The record's run slot; this family reads no run parameters.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

}  // namespace transcribe::gigaam
