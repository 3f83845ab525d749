// The Qwen3-ASR runs: one utterance (front end, encoder, one prefill, greedy
// steps on a reused step graph, output parse) and a batch of utterances.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "transcribe.h"

namespace transcribe::qwen3_asr {

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

// One batched prefill over left-aligned prompts; first_tokens receives each
// ok utterance's first generated token. 0, 4 or 7.
transcribe_status run_prefill_batched(QwenAsrSession& session, const QwenAsrModel& model,
                                      const std::vector<uint8_t>& ok,
                                      const std::vector<std::vector<int32_t>>& prompts,
                                      const std::vector<int32_t>& prompt_len, int32_t prefix_len,
                                      const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<int32_t>& t_enc, std::vector<int32_t>& first_tokens);

// The result of one utterance from its generated tokens.
void make_batch_result(BatchResult& out, const QwenAsrModel& model, const std::vector<int32_t>& tokens,
                       const std::vector<int32_t>* hint, int32_t n_samples);

}  // namespace transcribe::qwen3_asr
