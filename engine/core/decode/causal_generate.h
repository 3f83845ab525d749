// Greedy generation of several prefilled sequences at once through one
// batched decoder step graph of a causal language model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/text/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::causal_lm {

// The step graph a family builds and allocates on its scheduler.
struct BatchedStepGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [n_seq]
    ggml_tensor* positions = nullptr;  // I32 [n_seq]
    ggml_tensor* kv_idx = nullptr;     // I64 [n_seq]: the cache slot written this step
    ggml_tensor* mask = nullptr;       // F16, max_n_kv values per sequence
    ggml_tensor* argmax = nullptr;     // I32 [n_seq], output
    ggml_cgraph* graph = nullptr;
};

// The family's view of the batch on entry; the loop works on copies.
struct BatchedGenState {
    std::vector<uint8_t> active;      // 0 for a padding slot
    std::vector<int32_t> last_token;  // the token each sequence feeds next
    std::vector<int32_t> n_past;      // the position of that token
};

struct GenTimings {
    int32_t n_steps = 0;     // graph evaluations
    int64_t elapsed_us = 0;  // microseconds of the loop
};

// The inputs the loop reads from a family's batched step graph (one with the
// members of StepGraph).
template <class Step>
BatchedStepGraph step_inputs(const Step& g) {
    BatchedStepGraph step;
    step.input_ids = g.input_id;
    step.positions = g.position;
    step.kv_idx = g.kv_idx;
    step.mask = g.mask;
    step.argmax = g.argmax;
    step.graph = g.graph;
    return step;
}

// The state a batched prefill leaves: each ready sequence goes on from the
// prefill's pick first[i] at position n_past[i], and its output (outputs
// resized to ready.size()) opens with that token.
BatchedGenState prefilled_state(const std::vector<int32_t>& first, const std::vector<uint8_t>& ready,
                                const std::vector<int32_t>& n_past,
                                std::vector<std::vector<int32_t>>& outputs);
// The same with the picks read from the prefill's argmax (I32 [ready.size()]).
BatchedGenState prefilled_state(ggml_tensor* argmax, const std::vector<uint8_t>& ready,
                                const std::vector<int32_t>& n_past,
                                std::vector<std::vector<int32_t>>& outputs);

// Appends one batch result per sequence once generation has ended. A ready
// sequence gives its outputs (without a closing eos_id) as text, full_text
// being finish(raw text) or, without finish, the raw text; status 18 (and
// the session's truncated flag) when truncated[i], else 0; one segment
// spanning its n_samples[i] samples at sample_rate; and the front-end,
// encoder and decoder totals shared out among the ready sequences. Any other
// sequence gives an empty result with status[i].
void append_generated_results(transcribe_session& session, const Tokenizer& vocab, int32_t eos_id,
                              const std::vector<uint8_t>& ready, const std::vector<int32_t>& status,
                              std::vector<std::vector<int32_t>>& outputs,
                              const std::vector<uint8_t>& truncated, const int32_t* n_samples,
                              int32_t sample_rate, int64_t frontend_us, int64_t encoder_us,
                              int64_t decoder_us, std::string (*finish)(const std::string&) = nullptr);

// A family's single-run entry.
using RunEntry = transcribe_status (*)(transcribe_session*, const float*, int32_t,
                                       const transcribe_run_params*);
// The batch through run_one utterance by utterance, for a batch that cannot
// be decoded together: per utterance the abort callback is polled (13, the
// results so far kept); missing audio gives an empty result of status 1;
// else the session's truncated flag and times (and, with clear_results, its
// result) are cleared, run_one runs, and its snapshot is appended (a
// truncated text kept) or an empty result of its status. 0 or 13.
transcribe_status run_one_by_one(transcribe_session& session, const float* const* pcm,
                                 const int32_t* n_samples, int32_t n, const transcribe_run_params* params,
                                 RunEntry run_one, bool clear_results);

// The opening of a batched run over a Session of a Model with a front end:
// 1 where batch_session finds none; the batch
// through run_one_by_one when it cannot be decoded together: a decoder
// without fused attention, a single utterance, or tensor dumps asked for.
// Empty when the batch goes on together.
template <class Session, class Model>
std::optional<transcribe_status> answer_before_batch(transcribe_session* session, const float* const* pcm,
                                                     const int32_t* n_samples, int32_t n,
                                                     const transcribe_run_params* params, RunEntry run_one,
                                                     bool clear_results) {
    Session* s = batch_session<Session, Model>(session, pcm, n_samples, n);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!s->use_flash_dec || n == 1 || debug::dump_enabled())
        return run_one_by_one(*s, pcm, n_samples, n, params, run_one, clear_results);
    return std::nullopt;
}

// Feeds every sequence's last token until each active one yields eos_id
// (appended), reaches max_n_kv positions or holds max_new_tokens tokens.
// outputs (grown to n_seq) are appended to; truncated, when given, is resized
// to n_seq and marks active sequences whose last token is not eos_id. 0; 1
// for bad arguments; 4 when the step graph's inputs do not fit or its
// computation fails; 13 when the session's abort callback asks to stop (the
// tokens so far stay, timings and truncated are not written).
transcribe_status generate_batched(transcribe_session* session, ggml_backend_sched_t sched,
                                   const BatchedStepGraph& step, int32_t n_seq, int32_t max_n_kv,
                                   int32_t eos_id, int32_t max_new_tokens, const BatchedGenState& state,
                                   std::vector<std::vector<int32_t>>& outputs, GenTimings* timings,
                                   std::vector<uint8_t>* truncated);

}  // namespace transcribe::causal_lm
