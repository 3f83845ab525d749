// Running several utterances in one call: packing features with length masks,
// collecting per-utterance results, and one greedy decoding loop that
// advances every utterance of an encoder-decoder batch through a single
// decoder step graph.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/runtime/backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

// Zero-padded batch: utterance i's row r (features[i] is n_rows rows of
// lengths[i] frames each) lands at (i * n_rows + r) * t_max.
void pack_batch_features(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                         const std::vector<int32_t>& lengths, int32_t n_rows, int32_t t_max);

// n rows of t_max values uploaded to tensor (nothing when null): additive is
// 0 before utterance i's length and -1e30 from it, valid is 1 and 0. The
// tensor must hold n * t_max F32 values; a smaller one is left alone.
void upload_length_mask_additive(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t t_max,
                                 int32_t n);
void upload_length_mask_valid(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t t_max,
                              int32_t n);
// The host rows behind the two uploads.
std::vector<float> length_mask_additive(const std::vector<int32_t>& lengths, int32_t t_max, int32_t n);
std::vector<float> length_mask_valid(const std::vector<int32_t>& lengths, int32_t t_max, int32_t n);

// For a batch whose encoder ran once: per utterance i, poll abort (13, results
// so far kept), reset the result, call per_utterance(i, base + i * stride) and
// append its snapshot to batch_results with the shared front-end and encoder
// time divided evenly. An utterance's failure stays in its entry. 0 or 13.
transcribe_status run_per_utterance(
    transcribe_session* session, int32_t n, const float* base, int64_t stride, int64_t encoder_total_us,
    int64_t frontend_total_us, const std::function<transcribe_status(int32_t, const float*)>& per_utterance);

// A batch run utterance by utterance, for one the family cannot encode at
// once: per utterance i, poll abort (13, results so far kept), then append
// the snapshot of run_one(i) with its status, or an empty result of status 1
// for an utterance without samples. 0 or 13.
transcribe_status run_each_alone(transcribe_session* session, const float* const* samples,
                                 const int32_t* counts, int32_t n,
                                 const std::function<transcribe_status(int32_t)>& run_one);

// The graph set-up of the encoder-only families; messages begin "<who> run:".
// A fresh metadata-only graph context of mib MiB in the session. False after
// "... compute context allocation failed — out of memory. ...".
bool renew_graph_context(transcribe_session& session, size_t mib, const char* who);
// Allocates graph on the session's scheduler, made first for sched_nodes
// nodes over the session's own back ends. 0; 8 when those cannot be made; 7
// after "... scheduler allocation failed ..." or "... encoder graph
// allocation failed — out of memory. ...".
transcribe_status allocate_encoder_graph(transcribe_session& session, const BackendSet& model_backends,
                                         ggml_cgraph* graph, int32_t sched_nodes, const char* who);

// True when a step-graph input exists, has back-end memory, the given type and
// room for the bytes uploaded: ggml aborts on anything less.
bool step_input_fits(const ggml_tensor* t, ggml_type type, size_t bytes);
// Computes a step graph on sched with the session's back ends and thread
// governor (through compute_graph without a governor when session is null).
ggml_status compute_step_graph(transcribe_session* session, ggml_backend_sched_t sched, ggml_cgraph* graph);

// The handles of one batched decoder step graph, filled by the family's step
// callback. The callback builds the graph for the given cache window and
// allocates it on the session's batch scheduler (ggml_backend_sched_reset,
// then ggml_backend_sched_alloc_graph) so the inputs can be uploaded.
struct EncDecStepIO {
    ggml_tensor* token_ids = nullptr;  // I32 [n_rows]
    ggml_tensor* pos_ids = nullptr;    // I32 [n_rows]
    ggml_tensor* kv_idx = nullptr;     // I64 [n_rows]
    ggml_tensor* self_mask = nullptr;  // F16 [window, n_rows]
    ggml_tensor* argmax = nullptr;     // I32 [n_rows], output
    ggml_cgraph* graph = nullptr;
};

// The handles of a family's batched step graph g, whose members carry the
// same names.
template <class StepGraph>
EncDecStepIO step_io_of(const StepGraph& g) {
    return {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
}

using EncDecStepFn = std::function<bool(int32_t window, EncDecStepIO& io)>;

// State of one encdec_batched_decode call.
struct EncDecLoopState {
    transcribe_session* session = nullptr;
    ggml_backend_sched_t sched = nullptr;
    const EncDecStepFn* step = nullptr;
    EncDecStepIO io;
    int32_t n_rows = 0;
    int32_t window = 0;
    int32_t kv_cap = 0;
    int32_t steps = 0;
    std::vector<int32_t> tokens;
    std::vector<int32_t> pos;
    std::vector<int64_t> slots;
    std::vector<int32_t> argmax;
    std::vector<int32_t> last;
    std::vector<uint8_t> done;
    std::vector<ggml_fp16_t> mask;  // n_rows x window
};

// Doubles the window (capped at kv_cap) when step has reached it, rebuilding
// the mask and the graph; false when the callback refuses.
bool grow_kv_window(EncDecLoopState& state, int32_t step);
// Uploads step's inputs, computes, reads argmax: 0 or 4.
transcribe_status encdec_step_upload(EncDecLoopState& state, int32_t step);

// Greedy decode of n_rows utterances together: the prompt first (shared by all
// rows), then each row feeds its own last token until eos_id, kv_cap or
// max_new_tokens. 0, 4 (graph), 7 (window growth refused) or 13 (abort).
transcribe_status encdec_batched_decode(transcribe_session* session, ggml_backend_sched_t sched,
                                        const EncDecStepFn& step, const std::vector<int32_t>& prompt,
                                        int32_t prompt_len, int32_t window0, int32_t max_new_tokens,
                                        int32_t kv_cap, int32_t eos_id, int32_t n_rows,
                                        const std::vector<uint8_t>& active,
                                        std::vector<std::vector<int32_t>>* out_tokens, int32_t* out_steps,
                                        std::vector<uint8_t>* out_truncated);

}  // namespace transcribe
