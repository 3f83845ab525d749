// Greedy decoding of one prefilled sequence on one reused step graph of a
// causal language model, and the single-sequence cache it runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/causal_lm_family.h"
#include "engine/core/text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::causal_lm {

// Step timings logged at debug level ("[profile_decode] ...") when
// TRANSCRIBE_PERF_DEBUG is set: the step graph's node and op counts, then
// totals, means and percentiles of the steps.
struct StepProfile {
    bool on = false;
    int64_t prefill_us = 0;
    std::vector<int64_t> input_us, compute_us, argmax_us;

    void graph(ggml_cgraph* g) const;
    void report(int32_t t_prompt, int32_t n_kv, bool flash) const;
};

// The cache for a prompt of t_prompt tokens (n_audio of them audio) and
// max_new_tokens more within limit positions: 17 after "<who> run: input too
// long — ..." when they do not fit; else the session's single-sequence cache
// made ready for the smallest power of two from 1024 that holds them (capped
// at limit) into window: cleared when it holds as many already, else made anew
// (7 after "<who> run: KV cache allocation failed (...) — out of memory.").
transcribe_status open_prompt_cache(KvCache& cache, ggml_backend_t backend, const Decoder& d, int32_t kv_type,
                                    int32_t n_audio, int32_t t_prompt, int32_t limit, int32_t max_new_tokens,
                                    const char* who, int32_t* window);

// Places a whole-prompt prefill graph on the session's batch_sched. False
// after "<who> run: prefill graph allocation failed (T_prompt=...) — out of
// memory. ...".
bool place_prefill(transcribe_session& session, ggml_cgraph* graph, int32_t t_prompt, const char* who);
// Uploads positions 0 .. t - 1 (I32 [t]) and the causal mask (F16 [t, t]) of
// a prompt prefilled from position 0.
void set_causal_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t t);
// Uploads a whole prompt from position 0: ids (I32 [T]), audio rows (hidden
// values each, into audio_in when the graph has one), positions 0 .. T - 1 and
// the causal mask (F16 [T, T]).
void set_prompt_inputs(ggml_tensor* ids_in, ggml_tensor* audio_in, ggml_tensor* positions, ggml_tensor* mask,
                       const std::vector<int32_t>& ids, const float* audio, int32_t n_audio, int64_t hidden);
// Computes a placed whole-prompt prefill on the session's batch_sched and
// reads the first vocab values of its logits into logits. 0, or 4 after
// "<who> run: prefill compute failed (<ggml status>)".
transcribe_status compute_prefill(transcribe_session& session, const PrefillGraph& g, int32_t vocab,
                                  const char* who, std::vector<float>& logits);
// A whole prompt from position 0 through d on the session's cache, in its
// batch_ctx: the graph of ids with t_audio audio rows (hidden values each,
// from audio) after the first prefix tokens (build_prefill_graph with flags
// and names) placed (place_prefill), given its inputs (set_prompt_inputs) and
// computed (compute_prefill) into session.first_logits. g receives the graph
// for its taps, compute_us (when given) the computation's time. 0; 4 when the
// graph cannot be built or computed; 7 when it cannot be placed.
transcribe_status prefill_prompt(Session& session, const Decoder& d, const std::vector<int32_t>& ids,
                                 const float* audio, int32_t t_audio, int32_t prefix, uint32_t flags,
                                 const PrefillNames& names, const char* who, PrefillGraph& g,
                                 int64_t* compute_us = nullptr);
// Dumps a computed prefill's taps, each under its stage: "dec.token_emb",
// "dec.audio_injected", "dec.block.0.out", the middle block's (with_mid) and
// the last block's own names, "dec.out_before_head" and "dec.logits_raw".
void dump_prefill_taps(const PrefillGraph& g, bool with_mid);

// Decodes after a prefill of t_prompt positions whose pick is tokens.back():
// builds the step graph over n_kv positions of cache in the session's
// batch_ctx and batch_sched (the scheduler made already), then feeds the last
// token until it is eos_id (appended), tokens holds max_new_tokens or the
// positions run out (the session's truncated flag set after "<who> run:
// output truncated at ..."). 0; 4 when the step graph cannot be built or
// computed; 7 when it cannot be placed; 13 when the abort callback stops it.
// profile, when given and on, receives the step times.
transcribe_status greedy_decode(transcribe_session& session, const Decoder& d, const KvCache& cache,
                                int32_t n_kv, int32_t t_prompt, int32_t eos_id, int32_t max_new_tokens,
                                bool use_flash, const char* who, std::vector<int32_t>& tokens,
                                StepProfile* profile = nullptr);

// The session's result from a finished decode: tokens without a closing
// eos_id as raw and full text, no timestamps, one segment spanning n_samples
// at sample_rate. 18 when the decode was cut short (session.truncated), else 0.
transcribe_status set_decoded_result(transcribe_session& session, const Tokenizer& vocab,
                                     std::vector<int32_t> tokens, int32_t eos_id, int32_t n_samples,
                                     int32_t sample_rate);

// A single run's prompt once its audio rows are made: t_prompt tokens, t_audio
// of them audio, decoded on decoder within limit positions.
struct PromptDecode {
    const Decoder* decoder = nullptr;
    ggml_backend_t backend = nullptr;
    const Tokenizer* vocab = nullptr;
    int32_t t_audio = 0;
    int32_t t_prompt = 0;
    int32_t limit = 0;
    int32_t eos_id = -1;
    int32_t max_new_tokens = 0;
    int32_t n_samples = 0;
    int32_t sample_rate = 0;
    const char* who = "";
};

// Decodes p on the session's single cache: opens it (open_prompt_cache),
// runs prefill, which fills session.first_logits, unless the abort callback
// stops the run first, then decodes greedily from the prefill's pick
// (greedy_decode; profile, when given, receives the steps and reports them)
// into tokens and session.generated, and sets the result
// (set_decoded_result). decoder_us is the time from the prefill to the last
// token. The first failing status.
transcribe_status decode_prompt(Session& session, const PromptDecode& p,
                                const std::function<transcribe_status()>& prefill,
                                std::vector<int32_t>& tokens, StepProfile* profile = nullptr);

}  // namespace transcribe::causal_lm
