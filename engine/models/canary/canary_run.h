// The twins' runs: one utterance to text through the front end, the
// encoder, a task prompt, the cross-attention cache and greedy decoding; and
// several utterances with their rows decoded together on GPU-like devices.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/canary/canary_hparams.h"
#include "transcribe.h"

namespace transcribe::canary {

class EncDecModel;

// The family run entries. 0; 18 when decoding stopped at a length cap before
// the end token (the text so far is kept); 1, 4, 7, 10, 13 or 17 otherwise.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* params);

// How the single run decodes after the prompt: a fresh one-token graph per
// step (CPU-like back ends) or one reusable step graph (other back ends).
enum class DecodePath { kAuto, kRebuilt, kStepGraph };

// The single run with the decoding path forced, for tests on a CPU back end.
transcribe_status run_with_path(transcribe_session* session, const float* samples, int32_t n_samples,
                                const transcribe_run_params* params, DecodePath path);

// run_batch with the batched path whatever the back end (the batched step
// needs only flash attention and set_rows, which the CPU back end has), for
// tests.
transcribe_status run_batch_batched(transcribe_session* session, const float* const* samples,
                                    const int32_t* counts, int32_t n, const transcribe_run_params* params);

// Id of a language code's token, -1 when the model has none.
int32_t lang_token_id(const HParams& hp, const char* code);
// True when the model lists no pairs, or lists source>target.
bool pair_advertised(const HParams& hp, const char* source, const char* target);
// The two canary prompt formats; empty when an id they need is missing.
std::vector<int32_t> build_canary_prompt(const HParams& hp, int32_t src_id, int32_t tgt_id, const char* task,
                                         bool pnc);
std::vector<int32_t> build_canary2_prompt(const EncDecModel& m, const HParams& hp, int32_t src_id,
                                          int32_t tgt_id, bool pnc);
// The prompt a run asks for: 0, 10 (canary: language or pair) or 1; messages
// unless quiet.
transcribe_status build_prompt(const EncDecModel& m, const transcribe_run_params* params, bool quiet,
                               std::vector<int32_t>& out);

// Relative position rows for rows positions (row r stands for (rows+1)/2 − 1 − r).
void fill_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t rows);

// Decoder context of a session: its n_ctx capped by the model's positions.
int32_t session_n_ctx(int32_t session_n_ctx, int32_t max_position);

// Whether the decoder context holds the prompt of prompt_len tokens and one
// token after it: 0; 1 naming transcribe_session_params.n_ctx when the
// session's own setting is what falls short; 4 when even the model's
// max_position positions cannot hold it. who leads the message.
transcribe_status check_prompt_room(const char* who, int32_t session_n_ctx, int32_t max_position,
                                    int32_t prompt_len);

}  // namespace transcribe::canary

namespace transcribe::cohere {

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* params);

}  // namespace transcribe::cohere
