// The MedASR runs (one utterance, or a batch in one encoder graph) and the
// greedy CTC decoding of their logits.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/medasr/medasr_model.h"
#include "transcribe.h"

namespace transcribe::medasr {

// Frame-major logits, vocab values per frame: the emitted ids and the frame
// of each. Blanks reset the repeat guard; ids 1 to 3 are never emitted.
void ctc_greedy(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id,
                std::vector<int32_t>& ids, std::vector<int32_t>& at_frames);

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

}  // namespace transcribe::medasr
