// The twins' batched run: front ends in parallel, the encoder once per
// utterance, one batched cross-attention fill and the shared greedy loop over
// a batched step graph. CPU-like back ends, batches of one and dump runs go
// through the single run utterance by utterance instead.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/core/decode/batch.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/canary/canary_graphs.h"
#include "engine/models/canary/canary_model.h"
#include "engine/models/canary/canary_run.h"
#include "engine/models/canary/canary_run_internal.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::canary {
namespace {

using namespace detail;

// Turns a batch of utterances into one BatchResult each, appended to the session's batch_results
// in input order. A bad utterance costs only its own row: it gets an empty result with a status,
// while the call goes on and still returns OK. The batched path keeps the row index fixed from
// features through encoder output, cache row and mask to tokens, and a per-row valid flag decides
// what later stages read. All encoder passes must finish before the cache is sized, because the
// longest output sets its width, and the cross-attention fill must come before decoding. Both
// public entries validate their arguments first, then pick a path.
BatchResult empty_result(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

// Calls the single run for each utterance and copies what it left in the session into a batch
// result before the next run starts. The return value is OK even when utterances failed, so
// callers must look at the status of each result.
transcribe_status run_sequential(EncDecSession& s, const float* const* samples, const int32_t* counts,
                                 int32_t n, const transcribe_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        // Results pushed before the abort stay in batch_results, so the list can be shorter than
        // n.
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || counts[i] < 1) {
            s.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        // Cleared before each run so that a length cap hit by one utterance does not still show
        // during the next.
        s.truncated = false;
        const transcribe_status st = run(&s, samples[i], counts[i], params);
        // A truncated utterance keeps its text, as in the batched path.
        if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
            s.batch_results.push_back(snapshot_batch_result(&s, st));
        else
            s.batch_results.push_back(empty_result(st));
    }
    return TRANSCRIBE_OK;
}

// Unlike the sequential path, results are pushed only at the end, or when no row could be encoded,
// so an error return in between adds none. Rows that fail stay in the batch as padding instead of
// being removed, which keeps row j equal to utterance j throughout.
transcribe_status run_batched(EncDecSession& s, const EncDecModel& m, const float* const* samples,
                              const int32_t* counts, int32_t n, const transcribe_run_params* params) {
    const HParams& hp = m.hparams;
    const bool cohere = hp.twin == Twin::kCohere;
    const char* who = traits(hp.twin).name;
    debug::dump_enabled();
    std::vector<int32_t> prompt;
    // One prompt serves all rows, since params apply to the whole batch; a prompt that cannot be
    // built or does not fit therefore fails the call before any audio work.
    transcribe_status st = build_prompt(m, params, true, prompt);
    if (st != TRANSCRIBE_OK) return st;
    const auto w = static_cast<int32_t>(prompt.size());
    st = check_prompt_room(who, s.n_ctx, hp.max_position, w);
    if (st != TRANSCRIBE_OK) return st;

    const auto rows = static_cast<size_t>(n);
    // Bytes rather than vector<bool>, whose packed bits would make the workers below race when
    // they write neighbouring rows.
    std::vector<uint8_t> valid(rows, 0);
    // Starting from invalid argument means a row with null or empty samples needs no status write
    // of its own.
    std::vector<int32_t> statuses(rows, TRANSCRIBE_ERR_INVALID_ARG);
    std::vector<std::vector<float>> features(rows);
    std::vector<int32_t> frames(rows, 0);
    const int32_t threads = s.n_threads > 0 ? s.n_threads : resolve_n_threads(8);
    const int64_t fe_start = ggml_time_us();
    // Each worker writes only the slots of its own row, so no lock is needed. A failed row also
    // returns true; its failure is carried by valid staying 0.
    parallel_for(n, threads, [&](int32_t i) {
        const auto r = static_cast<size_t>(i);
        if (samples[r] == nullptr || counts[r] < 1) return true;
        int32_t n_mels = 0, n_frames = 0;
        if (m.mel->compute(samples[r], static_cast<size_t>(counts[r]), &features[r], &n_mels, &n_frames, 1) ==
                0 &&
            n_frames >= 1) {
            frames[r] = n_frames;
            valid[r] = 1;
        }
        return true;
    });
    const int64_t frontend_total = ggml_time_us() - fe_start;

    std::vector<std::vector<float>> enc(rows);
    std::vector<int32_t> t_enc(rows, 0);
    int32_t t_max = 0;
    int64_t encoder_total = 0;
    for (size_t j = 0; j < rows; ++j) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (!valid[j]) continue;
        const int32_t f = encoder_frames_for(frames[j], hp.subsampling_factor);
        // A pos_emb_max_len below 1 turns the limit off. The check runs before the encoder, so an
        // overlong utterance costs no encoder pass and drops out alone.
        if (hp.pos_emb_max_len >= 1 && static_cast<uint32_t>(f) > static_cast<uint32_t>(hp.pos_emb_max_len)) {
            log_printf(
                kLogError,
                "%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                who, static_cast<int>(j), f, hp.pos_emb_max_len,
                static_cast<double>(m.caps.max_audio_ms) / 1000.0);
            statuses[j] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            valid[j] = 0;
            continue;
        }
        int32_t t = 0;
        if (encode(s, m, features[j].data(), frames[j], EncodeMode::kBatch, enc[j], t, &encoder_total) !=
                TRANSCRIBE_OK ||
            t <= 0) {
            valid[j] = 0;
            continue;
        }
        t_enc[j] = t;
        t_max = std::max(t_max, t);
    }
    // With no encoded row there is nothing to size a cache for, so each row gets its failure
    // status and the cache is left untouched.
    if (t_max < 1) {
        for (size_t j = 0; j < rows; ++j) s.batch_results.push_back(empty_result(statuses[j]));
        return TRANSCRIBE_OK;
    }

    // Doubles from 1024 until prompt and new tokens fit: a prompt of 10 needs 522 and stays at
    // 1024, one of 600 needs 1112 and gets 2048. The session's context then caps the result.
    int32_t f = 1024;
    while (f < w + kMaxNewTokens) f *= 2;
    const int32_t kv_cap = std::min(f, session_n_ctx(s.n_ctx, hp.max_position));
    const int32_t d = hp.dec_d_model;
    const int32_t type = s.kv_precision == TRANSCRIBE_KV_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    EncDecKvCache& kv = s.kv;
    // The cache is reused only when batch size, encoder width, context and element type all match,
    // since its tensors have fixed shapes. Clearing it and resetting the counters keeps the
    // previous batch's keys and values out of this one.
    if (kv.buffer != nullptr && kv.n_batch == n && kv.t_enc == t_max && kv.n_ctx == kv_cap &&
        kv.k_self->type == type) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        kv.n_past = kv.n_past_spare = 0;
        kv.cross_ready = false;
    } else {
        // The old cache is freed before the new one is allocated, so the two never need memory at
        // the same time.
        if (kv.buffer != nullptr) kv_cache_free(kv);
        if (!kv_cache_init_batched(kv, hp.twin, m.backends.primary, kv_cap, t_max, d, hp.dec_n_layers, n,
                                   type)) {
            if (cohere)
                log_printf(kLogError,
                           "cohere run_batch: batched KV cache allocation failed — out of memory.");
            else
                log_printf(
                    kLogError,
                    "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d "
                    "layers x %d batch) — out of memory.",
                    kv_cap, t_max, d, hp.dec_n_layers, n);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }

    const int64_t decode_start = ggml_time_us();
    if (!new_compute_ctx(s, 8 * kMiB)) {
        log_printf(kLogError,
                   cohere ? "cohere run_batch: ggml_init for cross_kv failed — out of memory."
                          : "canary run_batch: cross-KV compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const CrossKvGraph cg = build_cross_kv_graph_batched(s.batch_ctx, m.weights, hp, kv, t_max, n);
    if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, cg.graph)) {
        log_printf(kLogError, cohere ? "cohere run_batch: cross_kv graph allocation failed — out of memory."
                                     : "canary run_batch: cross-KV graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Each row takes t_max × d floats whatever its own length. With t_max 100 and d 1024, row 2
    // starts at float 204800; if it has 60 frames, its last 40 stay zero and the mask below hides
    // them.
    const size_t row_floats = static_cast<size_t>(t_max) * static_cast<size_t>(d);
    std::vector<float> packed(row_floats * rows, 0.0f);
    for (size_t j = 0; j < rows; ++j)
        if (valid[j])
            std::copy(enc[j].begin(), enc[j].end(), packed.begin() + static_cast<ptrdiff_t>(j * row_floats));
    // The upload has to follow the scheduler's allocation, because the graph context holds only
    // metadata and the input tensor has no memory before that.
    ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
    if (compute(s, cg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Set only after the compute succeeded, so a failed fill leaves the cache marked as not ready.
    kv.cross_ready = true;

    // Each row sees its own frames; an invalid row sees one frame so that its
    // soft-max has something to weigh.
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(t_max) * rows, ggml_fp32_to_fp16(-INFINITY));
    for (size_t j = 0; j < rows; ++j) {
        // With t_max 100 and 60 own frames, entries 0 to 59 become 0 and 60 to 99 keep minus
        // infinity, which removes them from the soft-max.
        const int32_t visible = std::min(t_max, valid[j] ? t_enc[j] : 1);
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(j * static_cast<size_t>(t_max)), visible,
                    ggml_fp32_to_fp16(0.0f));
    }
    // The starting window is 64, or the largest power of two within a smaller cache: a kv_cap of
    // 48 gives 32.
    int32_t window0 = 64;
    if (kv_cap < 64) {
        window0 = 1;
        while (window0 * 2 <= kv_cap) window0 *= 2;
    }

    // Builds a step graph for the window the decoding loop asks for. Each build replaces the graph
    // context, so the mask tensor is new as well and must be filled again after allocation. A
    // false return tells the loop that no graph could be made.
    const EncDecStepFn step = [&](int32_t window, EncDecStepIO& io) {
        if (!new_compute_ctx(s, 16 * kMiB)) return false;
        const BatchedStepGraph g =
            build_step_graph_batched(s.batch_ctx, m.weights, hp, kv, window, t_max, n, s.flash_decoder);
        if (g.graph == nullptr || g.argmax == nullptr) return false;
        if (!sched_alloc_fresh(s.batch_sched, g.graph)) return false;
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io = step_io_of(g);
        return true;
    };
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> truncated;
    st = encdec_batched_decode(&s, s.batch_sched, step, prompt, w, window0, kMaxNewTokens, kv_cap, hp.eos_id,
                               n, valid, &tokens, nullptr, &truncated);
    if (st != TRANSCRIBE_OK) return st;
    const int64_t end = ggml_time_us();

    const int64_t n_valid = std::count(valid.begin(), valid.end(), uint8_t{1});
    // Times are measured for the whole batch and split evenly over the valid rows: 900 ms over 3
    // rows reports 300 ms each. The floor of 1 keeps the divisor from being zero.
    const int64_t share = std::max<int64_t>(n_valid, 1);
    const bool keep = params != nullptr && params->keep_special_tokens != 0;
    for (size_t j = 0; j < rows; ++j) {
        if (!valid[j]) {
            s.batch_results.push_back(empty_result(statuses[j]));
            continue;
        }
        BatchResult r;
        write_text(m, tokens[j], keep, r.full_text, r.raw_text);
        Segment seg;
        seg.text = r.full_text;
        r.segments.push_back(std::move(seg));
        r.timestamp_kind = 0;
        r.result_valid = true;
        r.status = truncated[j] ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
        // One truncated row is enough to set the session's flag; the row's own status tells which
        // it was.
        if (truncated[j]) s.truncated = true;
        r.frontend_us = frontend_total / share;
        r.encoder_us = encoder_total / share;
        r.decoder_us = (end - decode_start) / share;
        s.batch_results.push_back(std::move(r));
    }
    if (env_flag(env::kPerfDebug)) {
        log_printf(
            kLogDebug,
            "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
            "x%d)  decode=%.1fms (batched)",
            who, n, t_max, kv_cap, w, static_cast<double>(frontend_total) / 1000.0,
            static_cast<double>(encoder_total) / 1000.0, n, static_cast<double>(end - decode_start) / 1000.0);
    }
    return TRANSCRIBE_OK;
}

// Shared argument check of both entries. On success s points to the usable session; the mel test
// comes after the null test because it reads the model through s.
transcribe_status checked(transcribe_session* session, const float* const* samples, const int32_t* counts,
                          int32_t n, EncDecSession*& s) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n < 1)
        return TRANSCRIBE_ERR_INVALID_ARG;
    s = usable_session(session);
    if (s == nullptr || !model_of(s)->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* params) {
    EncDecSession* s = nullptr;
    if (transcribe_status st = checked(session, samples, counts, n, s); st != TRANSCRIBE_OK) return st;
    const EncDecModel& m = *model_of(s);
    // A decoder without flash attention also goes one by one, since the batched step graph depends
    // on it.
    if (n != 1 && !cpu_like_kind(m.backends.primary_kind) && s->flash_decoder && !debug::dump_active())
        return run_batched(*s, m, samples, counts, n, params);
    return run_sequential(*s, samples, counts, n, params);
}

// Skips the choice of path but not the argument checks, and a batch of one is decoded as a batch
// here too.
transcribe_status run_batch_batched(transcribe_session* session, const float* const* samples,
                                    const int32_t* counts, int32_t n, const transcribe_run_params* params) {
    EncDecSession* s = nullptr;
    if (transcribe_status st = checked(session, samples, counts, n, s); st != TRANSCRIBE_OK) return st;
    return run_batched(*s, *model_of(s), samples, counts, n, params);
}

}  // namespace transcribe::canary
