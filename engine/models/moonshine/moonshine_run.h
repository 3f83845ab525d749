// The moonshine runs: one utterance of raw 16 kHz samples to text through the
// encoder, the cross-attention projection and greedy decoding, and several
// utterances at once with their rows decoded together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/text/tokenizer.h"
#include "engine/models/moonshine/moonshine_cache.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::moonshine {

class MoonshineSession;
struct MoonshineWeights;
struct MoonshineHParams;

// The family's run entry. 0; 18 when decoding reached the position cap
// before end-of-stream (the text so far is kept); 1, 4, 7 or 13 otherwise.
// The run parameters are not read.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

// The family's run_batch entry: one batch result per utterance, in order.
// CPU-like back ends, batches of one and dump runs go through the single run
// utterance by utterance; other back ends encode one by one and decode every
// row in one batched step graph.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* params);

// How the single run decodes after its first token: one fresh graph per token
// (CPU-like back ends, dumps) or one reusable step graph (other back ends).
enum class DecodePath { kAuto, kPerToken, kStepGraph };

// The single run with the decoding path forced, for tests on a CPU back end.
transcribe_status run_with_path(transcribe_session* session, const float* samples, int32_t n_samples,
                                DecodePath path);

// The batched path whatever the back end (the batched step needs only flash
// attention, which the CPU back end has), for tests.
transcribe_status run_batch_batched(MoonshineSession& session, const float* const* samples,
                                    const int32_t* counts, int32_t n);

// Positions of the single-run step graph: the smallest power of two of at
// least 64 and at least cap, limited to the cache's n_ctx. The batched step
// graph holds the same without the limit.
int32_t step_graph_capacity(int32_t cap, int32_t cache_n_ctx);
int32_t batched_step_capacity(int32_t cap);

// Pieces the streaming family's runs share.

// The greedy token of a decoder graph: its argmax output when it has one,
// else the index of the largest of its logits row (the lowest winning ties).
int32_t greedy_token(ggml_tensor* argmax, ggml_tensor* logits);
// Text of a produced token list: raw as decoded, full without one leading space.
void fill_text(const Tokenizer& tok, const std::vector<int32_t>& ids, std::string& raw, std::string& full);
// One decoder position of a single row over the first t_enc frames of kv,
// built in the session's compute context and run on its scheduler: token at
// n_past in, its greedy successor into next, then n_past and the cache's
// counts advance. The first position dumps its taps (the block outputs
// through dump_blocks), a later one its logits under dump_name when given.
// Messages begin with who. 0, 4 or 7.
using DumpBlocksFn = void (*)(const std::vector<ggml_tensor*>& outs);
transcribe_status decode_position(transcribe_session& s, const MoonshineWeights& w,
                                  const MoonshineHParams& hp, MoonshineKvCache& kv, int32_t t_enc, bool flash,
                                  DumpBlocksFn dump_blocks, const char* who, int32_t& n_past, int32_t token,
                                  bool first, const char* dump_name, int32_t& next);
// The batched cache for n rows of t_max cross frames and n_ctx positions:
// kept and cleared when it has that shape already, else made anew. 0, or 7
// after "<family> run_batch: batched KV cache allocation failed — out of
// memory.".
transcribe_status prepare_batched_cache(MoonshineKvCache& kv, ggml_backend_t backend,
                                        const MoonshineHParams& hp, int32_t n_ctx, int32_t t_max, int32_t n,
                                        ggml_type type, const char* family);

// Decodes a batch's encoded rows together over the batched cache (prepared
// for t_max frames): the cross keys and values of every row (rows[i] holds
// frames[i] × dec_d_model values, frame-major), each row's cross attention
// limited to its own frames (one zero frame for a row without audio), then
// the shared batched greedy loop from a step graph of window0 positions,
// growing to the cache's n_ctx, for at most max_new_tokens. last_window, when
// given, receives the widest step graph built. Messages begin with "<family>
// run_batch". 0, 4, 7 or 13.
transcribe_status decode_rows_batched(transcribe_session& s, const BackendSet& backends,
                                      const MoonshineWeights& w, const MoonshineHParams& hp,
                                      MoonshineKvCache& kv, const std::vector<std::vector<float>>& rows,
                                      const std::vector<int32_t>& frames, const std::vector<uint8_t>& encoded,
                                      int32_t t_max, int32_t window0, int32_t max_new_tokens,
                                      const char* family, std::vector<std::vector<int32_t>>& tokens,
                                      std::vector<uint8_t>& truncated, int32_t* last_window);

// A batch entry carrying only a status.
BatchResult empty_result(int32_t status);

// The batch through run_one utterance by utterance: one batch result each, a
// truncated utterance keeping its text. 0, or 13 when the session's abort
// callback asks to stop.
using RunFn = transcribe_status (*)(transcribe_session*, const float*, int32_t, const transcribe_run_params*);
transcribe_status run_serial(transcribe_session* session, const float* const* samples, const int32_t* counts,
                             int32_t n, RunFn run_one);

// Appends the results of a batched decode, one per row of encoded: an encoded
// row's text (status 18 when truncated[row]: one warning names how many
// reached the position cap), else an empty result of status 1. The encoder
// and decoder times are shared out among the encoded rows.
void append_batch_results(transcribe_session& s, const Tokenizer& vocab, const std::vector<uint8_t>& encoded,
                          const std::vector<std::vector<int32_t>>& tokens,
                          const std::vector<uint8_t>& truncated, int32_t cap, int64_t encoder_us,
                          int64_t decoder_us);

// The model of a call as the family's Model when it has its back ends, else
// null.
template <class Model>
Model* usable_model(transcribe_session* session) {
    if (session == nullptr || session->model == nullptr) return nullptr;
    auto* m = static_cast<Model*>(session->model);
    return m->backend != nullptr && m->backends.primary != nullptr ? m : nullptr;
}

// A run_batch entry over Model and Session: the batch through run_serial and
// run_one on CPU-like back ends, for a batch of one and in dump runs, else
// through batched. TRANSCRIBE_ERR_INVALID_ARG for bad arguments or an unusable
// model.
template <class Model, class Session>
transcribe_status run_batch_of(transcribe_session* session, const float* const* samples,
                               const int32_t* counts, int32_t n, RunFn run_one,
                               transcribe_status (*batched)(Session&, const float* const*, const int32_t*,
                                                            int32_t)) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1)
        return TRANSCRIBE_ERR_INVALID_ARG;
    Model* m = usable_model<Model>(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (cpu_like_kind(m->backends.primary_kind) || n == 1 || debug::dump_enabled())
        return run_serial(session, samples, counts, n, run_one);
    return batched(*static_cast<Session*>(session), samples, counts, n);
}

}  // namespace transcribe::moonshine
