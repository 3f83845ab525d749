// Parakeet runs: one utterance (front end, encoder graph, greedy decoder,
// result) and a batch encoded in one padded graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::parakeet {

class ParakeetModel;
class ParakeetSession;
struct ParakeetHParams;
struct SpeakerSupervision;

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

// The offline path, steered towards one speaker when supervision is given;
// does not clear the session's result.
transcribe_status run_offline(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                              const transcribe_run_params* params,
                              const SpeakerSupervision* supervision = nullptr);

// Decodes one utterance's encoder output and writes the result; utterance
// is its index in a batch (-1 alone), which names its dump.
transcribe_status decode_utterance(ParakeetSession& s, const ParakeetModel& m,
                                   const transcribe_run_params* params, const float* enc, int32_t n_frames,
                                   int32_t d_model, int32_t utterance = -1);
// Turns the session's decoded tokens into tokens, words, one segment and texts.
transcribe_status write_result(ParakeetSession& s, const ParakeetModel& m,
                               const transcribe_run_params* params);

// The prompt index of a language: -1 without a prompt or a match.
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language);
// P x T x B one-hot rows; false when an id is outside [0, P) or ids is empty.
bool fill_prompt_one_hot(std::vector<float>& out, int32_t n_prompts, int32_t n_frames, int32_t n_utterances,
                         const std::vector<int32_t>& ids);
// Sinusoidal rows for relative positions c, c - 1, ... (L rows of d floats).
void fill_positional(const ParakeetHParams& hp, int32_t d, int32_t length, std::vector<float>& rows,
                     std::vector<float>& inv_freq);
// T x T additive mask of chunked attention (keys fastest).
std::vector<float> chunked_mask(const ParakeetHParams& hp, int32_t t);

bool is_special_token(const Tokenizer& tok, int32_t id);
void normalize_spaces(std::string& text);

}  // namespace transcribe::parakeet
