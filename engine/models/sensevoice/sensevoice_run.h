// The SenseVoice runs: one utterance, a batch in one encoder graph, and the
// greedy CTC decoding that turns log-probabilities into tokens, text, the
// detected language and one segment.
#pragma once

#include <cstdint>

#include "engine/models/sensevoice/sensevoice_model.h"
#include "transcribe.h"

namespace transcribe::sensevoice {

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

// Decodes n_frames rows of vocab log-probabilities into the session's result;
// language is the run's (null, empty or "auto" asks for detection).
void ctc_greedy_decode(SenseVoiceSession& session, const SenseVoiceModel& model,
                       const transcribe_run_params* params, const float* log_probs, int32_t n_frames,
                       int32_t vocab, const char* language, int32_t n_samples);

}  // namespace transcribe::sensevoice
