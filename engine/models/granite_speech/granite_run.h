// The granite_speech run: the family's check of the run parameters, the
// prompt that picks the task, and the single and batched runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/granite_speech/granite_model.h"

namespace transcribe::granite {

// With diarization active: translate gives 1, segment or finer timestamps 12.
transcribe_status check_run_params(transcribe_session* session, const transcribe_run_params* params);

// The instruction text of the variant, before run parameters change it, and
// the system text of the chat form.
const char* variant_instruction(const std::string& variant);
const char* variant_system_text(const std::string& variant);
// The prompt's name of a translation target (case-insensitive), or null.
const char* target_language_name(const char* code);

// Token ids before and after the audio embeddings.
transcribe_status build_prompt(const GraniteModel& model, const transcribe_run_params* params,
                               std::vector<int32_t>& prefix, std::vector<int32_t>& suffix);

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

}  // namespace transcribe::granite
