// Batching helpers and the batched greedy decoder loop.
#include "engine/core/decode/batch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/core/api/session.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"

namespace transcribe {
namespace {

// -1e30 as the nearest float (bits 0xf149f2ca).
const float kMaskedOut = std::bit_cast<float>(0xf149f2cau);

// Builds n rows of t_max values, each holding `open` up to the utterance's length and `closed`
// after it. With lengths {2, 5}, t_max 4 and n 2, row 0 is open, open, closed, closed, and row 1
// is all open because 5 is clamped to 4. A row with no entry in lengths counts as length 0 and
// stays closed.
std::vector<float> length_mask(const std::vector<int32_t>& lengths, int32_t t_max, int32_t n, float open,
                               float closed) {
    if (n <= 0 || t_max <= 0) return {};
    std::vector<float> rows(static_cast<size_t>(n) * static_cast<size_t>(t_max), closed);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t len = static_cast<size_t>(i) < lengths.size() ? lengths[static_cast<size_t>(i)] : 0;
        const int32_t open_to = std::clamp(len, 0, t_max);
        std::fill_n(rows.begin() + static_cast<ptrdiff_t>(i) * t_max, open_to, open);
    }
    return rows;
}

// Each mismatch is a silent return, so the tensor keeps what it held. That includes the empty rows
// length_mask gives for a non-positive n or t_max. A tensor larger than the rows is accepted, and
// only its leading bytes are written.
void upload(ggml_tensor* tensor, const std::vector<float>& rows) {
    if (tensor == nullptr || rows.empty() || tensor->buffer == nullptr || tensor->type != GGML_TYPE_F32)
        return;
    const size_t bytes = rows.size() * sizeof(float);
    if (ggml_nbytes(tensor) < bytes) return;
    ggml_backend_tensor_set(tensor, rows.data(), 0, bytes);
}

bool poll(transcribe_session* session) {
    return session != nullptr && session->poll_abort();
}

}  // namespace

bool step_input_fits(const ggml_tensor* t, ggml_type type, size_t bytes) {
    return t != nullptr && t->buffer != nullptr && t->type == type && ggml_nbytes(t) >= bytes;
}

ggml_status compute_step_graph(transcribe_session* session, ggml_backend_sched_t sched, ggml_cgraph* graph) {
    return session != nullptr ? session->backends.compute(sched, graph)
                              : compute_graph(sched, graph, nullptr, nullptr);
}

void pack_batch_features(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                         const std::vector<int32_t>& lengths, int32_t n_rows, int32_t t_max) {
    const int32_t n = static_cast<int32_t>(features.size());
    // The assign zeroes whatever an earlier batch left in a reused buffer. The max calls keep a
    // negative dimension from turning into a huge size_t.
    out.assign(static_cast<size_t>(std::max(n, 0)) * static_cast<size_t>(std::max(n_rows, 0)) *
                   static_cast<size_t>(std::max(t_max, 0)),
               0.0f);
    if (n <= 0 || n_rows <= 0 || t_max <= 0) return;
    for (int32_t i = 0; i < n; ++i) {
        const std::vector<float>& feat = features[static_cast<size_t>(i)];
        const int32_t len = static_cast<size_t>(i) < lengths.size() ? lengths[static_cast<size_t>(i)] : 0;
        // Never read past the utterance's matrix nor write past the row.
        const int32_t copy = std::clamp(len, 0, t_max);
        // A matrix smaller than its stated length is not copied at all, so that utterance stays
        // zero and the others keep their places.
        if (len <= 0 || feat.size() < static_cast<size_t>(n_rows) * static_cast<size_t>(len)) continue;
        for (int32_t r = 0; r < n_rows; ++r) {
            // Source rows are len apart and target rows t_max apart. With n_rows 80, t_max 100 and
            // a length of 120, row 1 is read from offset 120 but only its first 100 frames are
            // kept. For utterance 2 it lands at (2 * 80 + 1) * 100 = 16100.
            const float* src = feat.data() + static_cast<size_t>(r) * static_cast<size_t>(len);
            float* dst = out.data() + (static_cast<size_t>(i) * n_rows + r) * static_cast<size_t>(t_max);
            std::copy_n(src, copy, dst);
        }
    }
}

std::vector<float> length_mask_additive(const std::vector<int32_t>& lengths, int32_t t_max, int32_t n) {
    return length_mask(lengths, t_max, n, 0.0f, kMaskedOut);
}

std::vector<float> length_mask_valid(const std::vector<int32_t>& lengths, int32_t t_max, int32_t n) {
    return length_mask(lengths, t_max, n, 1.0f, 0.0f);
}

void upload_length_mask_additive(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t t_max,
                                 int32_t n) {
    if (tensor != nullptr) upload(tensor, length_mask_additive(lengths, t_max, n));
}

void upload_length_mask_valid(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t t_max,
                              int32_t n) {
    if (tensor != nullptr) upload(tensor, length_mask_valid(lengths, t_max, n));
}

bool renew_graph_context(transcribe_session& session, size_t mib, const char* who) {
    if (session.renew_batch_ctx(mib)) return true;
    log_printf(kLogError,
               "%s run: compute context allocation failed — out of memory. Split long audio into shorter "
               "segments (see transcribe_capabilities.max_audio_ms).",
               who);
    return false;
}

transcribe_status allocate_encoder_graph(transcribe_session& session, const BackendSet& model_backends,
                                         ggml_cgraph* graph, int32_t sched_nodes, const char* who) {
    // The scheduler stays in the session, so later calls skip this block and their sched_nodes has
    // no effect. The back ends must exist first, since the scheduler is made from them.
    if (session.batch_sched == nullptr) {
        if (!session.ensure_backends(model_backends, (std::string(who) + " run").c_str()))
            return TRANSCRIBE_ERR_BACKEND;
        session.batch_sched = session.backends.new_scheduler(sched_nodes);
        if (session.batch_sched == nullptr) {
            log_printf(kLogError,
                       "%s run: scheduler allocation failed — out of memory. Split long audio into shorter "
                       "segments (see transcribe_capabilities.max_audio_ms).",
                       who);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        set_backend_n_threads(session.batch_sched, session.backends.n_threads);
    }
    // Runs on every call, because a kept scheduler still has to place the new graph.
    if (!sched_alloc_fresh(session.batch_sched, graph)) {
        log_printf(kLogError,
                   "%s run: encoder graph allocation failed — out of memory. Split long audio into shorter "
                   "segments (see transcribe_capabilities.max_audio_ms).",
                   who);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_per_utterance(
    transcribe_session* session, int32_t n, const float* base, int64_t stride, int64_t encoder_total_us,
    int64_t frontend_total_us, const std::function<transcribe_status(int32_t, const float*)>& per_utterance) {
    // At least 1, so the divisions below never see zero. They are integer divisions: 1000 us over
    // 3 utterances records 333 each and drops the remainder.
    const int64_t share = std::max(n, 1);
    for (int32_t i = 0; i < n; ++i) {
        if (poll(session)) return TRANSCRIBE_ERR_ABORTED;
        // Must come before the callback, so that the snapshot taken after it cannot carry over the
        // previous utterance's result.
        session->reset_results();
        const float* input = base != nullptr ? base + static_cast<int64_t>(i) * stride : nullptr;
        const transcribe_status st = per_utterance(i, input);
        BatchResult r = snapshot_batch_result(session, st);
        r.frontend_us = frontend_total_us / share;
        r.encoder_us = encoder_total_us / share;
        session->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

transcribe_status run_each_alone(transcribe_session* session, const float* const* samples,
                                 const int32_t* counts, int32_t n,
                                 const std::function<transcribe_status(int32_t)>& run_one) {
    for (int32_t i = 0; i < n; ++i) {
        if (poll(session)) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] != nullptr && counts[i] >= 1) {
            const transcribe_status st = run_one(i);
            session->batch_results.push_back(snapshot_batch_result(session, st));
        } else {
            // An entry is appended even for missing audio, which keeps the entries added here in
            // the same order and number as the utterances handled.
            BatchResult empty;
            empty.status = TRANSCRIBE_ERR_INVALID_ARG;
            session->batch_results.push_back(std::move(empty));
        }
    }
    return TRANSCRIBE_OK;
}

// Called before each step, and returns at once while the step's slot still fits. With window 64,
// kv_cap 448 and step 64, the window becomes 128; from 256 the next doubling gives 512, which is
// cut to 448.
bool grow_kv_window(EncDecLoopState& s, int32_t step) {
    if (step < s.window) return true;
    int32_t window = s.window;
    while (window <= step && window < s.kv_cap) window *= 2;
    window = std::min(window, s.kv_cap);

    // The mask is additive: 0 leaves an attention score unchanged, while minus infinity gives the
    // slot no weight after a softmax.
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(s.n_rows) * static_cast<size_t>(window), closed);
    for (int32_t r = 0; r < s.n_rows; ++r) {
        // Reopens the slots before step, which earlier steps have filled. The slot of step itself
        // is opened later by encdec_step_upload.
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(r) * window, std::min(step, window), open);
    }
    // Mask and window change before the callback runs, so after a refusal they already describe
    // the new size and the state no longer matches a built graph. The decode loop stops in that
    // case.
    s.mask = std::move(mask);
    s.window = window;
    // The callback refills s.io, so tensor handles taken from it before a growth must not be used
    // afterwards.
    return (*s.step)(window, s.io);
}

// Expects s.tokens to be set and the window to be grown for this step already. Only the step's own
// slot is opened here; the mask keeps earlier slots open from one call to the next.
transcribe_status encdec_step_upload(EncDecLoopState& s, int32_t step) {
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int32_t r = 0; r < s.n_rows; ++r) {
        // All rows advance in lockstep, so position and cache slot are both the step number, even
        // for rows that have finished.
        s.pos[static_cast<size_t>(r)] = step;
        s.slots[static_cast<size_t>(r)] = step;
        // Without the bound, a step equal to the window would write to slot 0 of the next row, or
        // past the end on the last row.
        if (step < s.window) s.mask[static_cast<size_t>(r) * s.window + step] = open;
    }
    const size_t rows = static_cast<size_t>(s.n_rows);
    const EncDecStepIO& io = s.io;
    // Everything is checked before the first upload, argmax included, although it is only read
    // after the computation.
    if (!step_input_fits(io.token_ids, GGML_TYPE_I32, rows * 4) ||
        !step_input_fits(io.pos_ids, GGML_TYPE_I32, rows * 4) ||
        !step_input_fits(io.kv_idx, GGML_TYPE_I64, rows * 8) ||
        !step_input_fits(io.self_mask, GGML_TYPE_F16, s.mask.size() * sizeof(ggml_fp16_t)) ||
        !step_input_fits(io.argmax, GGML_TYPE_I32, rows * 4) || io.graph == nullptr || s.sched == nullptr) {
        log_printf(kLogError, "batched decode: step graph inputs missing or mis-sized");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(io.token_ids, s.tokens.data(), 0, rows * 4);
    ggml_backend_tensor_set(io.pos_ids, s.pos.data(), 0, rows * 4);
    ggml_backend_tensor_set(io.kv_idx, s.slots.data(), 0, rows * 8);
    ggml_backend_tensor_set(io.self_mask, s.mask.data(), 0, s.mask.size() * sizeof(ggml_fp16_t));
    if (compute_step_graph(s.session, s.sched, io.graph) != GGML_STATUS_SUCCESS)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_get(io.argmax, s.argmax.data(), 0, rows * 4);
    // Counts only steps whose computation succeeded.
    ++s.steps;
    return TRANSCRIBE_OK;
}

transcribe_status encdec_batched_decode(transcribe_session* session, ggml_backend_sched_t sched,
                                        const EncDecStepFn& step, const std::vector<int32_t>& prompt,
                                        int32_t prompt_len, int32_t window0, int32_t max_new_tokens,
                                        int32_t kv_cap, int32_t eos_id, int32_t n_rows,
                                        const std::vector<uint8_t>& active,
                                        std::vector<std::vector<int32_t>>* out_tokens, int32_t* out_steps,
                                        std::vector<uint8_t>* out_truncated) {
    // Besides keeping prompt reads in range, this guarantees a window of at least 1; doubling from
    // 0 in grow_kv_window would never get anywhere.
    if (n_rows < 1 || window0 < 1 || prompt_len < 0 || static_cast<size_t>(prompt_len) > prompt.size()) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    EncDecLoopState s;
    s.session = session;
    s.sched = sched;
    s.step = &step;
    s.n_rows = n_rows;
    s.window = window0;
    s.kv_cap = kv_cap;
    if (!step(window0, s.io)) return TRANSCRIBE_ERR_GGUF_LOAD;

    const size_t rows = static_cast<size_t>(n_rows);
    s.mask.assign(rows * static_cast<size_t>(window0), ggml_fp32_to_fp16(-INFINITY));
    s.tokens.assign(rows, 0);
    s.pos.assign(rows, 0);
    s.slots.assign(rows, 0);
    s.argmax.assign(rows, 0);
    s.last.assign(rows, 0);
    s.done.assign(rows, 0);
    // A row past the end of active counts as inactive. Inactive rows start as done, so they go
    // through the graph but never yield a token.
    for (size_t r = 0; r < rows; ++r) s.done[r] = r < active.size() && active[r] != 0 ? 0 : 1;
    std::vector<uint8_t> was_active(s.done.size());
    // Kept apart from done, which is later also set by rows that reach eos_id, so that finish can
    // tell padding rows from decoded ones.
    for (size_t r = 0; r < rows; ++r) was_active[r] = s.done[r] == 0;
    std::vector<uint8_t> saw_eos(rows, 0);
    if (out_tokens != nullptr) out_tokens->assign(rows, {});

    // Reached only on success; the error and abort returns leave out_steps and out_truncated
    // untouched. A row is truncated when it was active and never produced eos_id, whichever limit
    // ended the loop.
    auto finish = [&](transcribe_status st) {
        if (out_steps != nullptr) *out_steps = s.steps;
        if (out_truncated != nullptr) {
            out_truncated->assign(rows, 0);
            for (size_t r = 0; r < rows; ++r) (*out_truncated)[r] = was_active[r] && !saw_eos[r] ? 1 : 0;
        }
        return st;
    };
    auto grow = [&](int32_t i) {
        if (grow_kv_window(s, i)) return true;
        log_printf(kLogError,
                   "batched decode: step graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or the batch size.");
        return false;
    };
    // Ends the row on eos_id, which is not stored in its output, and otherwise appends the pick.
    // Callers skip rows that are done, so nothing follows the end token.
    auto take = [&](size_t r) {
        s.last[r] = s.argmax[r];
        if (s.argmax[r] == eos_id) {
            s.done[r] = 1;
            saw_eos[r] = 1;
        } else if (out_tokens != nullptr) {
            (*out_tokens)[r].push_back(s.argmax[r]);
        }
    };

    for (int32_t i = 0; i < prompt_len; ++i) {
        if (poll(session)) return TRANSCRIBE_ERR_ABORTED;
        if (!grow(i)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        // The prompt is fed one token per step through the same graph as generation, with the same
        // token in every row.
        std::fill(s.tokens.begin(), s.tokens.end(), prompt[static_cast<size_t>(i)]);
        if (transcribe_status st = encdec_step_upload(s, i); st != TRANSCRIBE_OK) return st;
    }
    // The picks made during the prompt are overwritten step by step; only those after its last
    // token count, and they are each row's first output.
    for (size_t r = 0; r < rows; ++r) {
        if (!s.done[r]) take(r);
    }

    // The first token is already taken, so further steps are needed only for a budget of two or
    // more.
    if (max_new_tokens >= 2) {
        for (int32_t i = prompt_len;;) {
            if (poll(session)) return TRANSCRIBE_ERR_ABORTED;
            // Checked before growing, because no cache slot exists at kv_cap.
            if (std::all_of(s.done.begin(), s.done.end(), [](uint8_t d) { return d != 0; }) || i >= kv_cap)
                break;
            if (!grow(i)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
            // The graph has a fixed number of rows, so a finished row still needs some token; it
            // gets eos_id and its pick is ignored.
            for (size_t r = 0; r < rows; ++r) s.tokens[r] = s.done[r] ? eos_id : s.last[r];
            if (transcribe_status st = encdec_step_upload(s, i); st != TRANSCRIBE_OK) return st;
            for (size_t r = 0; r < rows; ++r) {
                if (!s.done[r]) take(r);
            }
            ++i;
            // The 1 accounts for the token the prompt gave. With prompt_len 4 and max_new_tokens
            // 3, steps 4 and 5 run, i reaches 6 and the loop ends with three tokens.
            if (i >= prompt_len + max_new_tokens - 1) break;
        }
    }
    return finish(TRANSCRIBE_OK);
}

}  // namespace transcribe
