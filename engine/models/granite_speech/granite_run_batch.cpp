// The batched granite_speech run: front ends in parallel, encoder and
// projector one utterance after the other, then one batched prefill over
// right-padded prompts and the shared batched greedy loop. Without decoder
// flash attention, for one utterance or with dumps on, it runs the
// utterances one by one.
#include <algorithm>

#include "engine/core/decode/causal_generate.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/granite_speech/granite_decoder.h"
#include "engine/models/granite_speech/granite_encoder.h"
#include "engine/models/granite_speech/granite_output.h"
#include "engine/models/granite_speech/granite_run.h"
#include "ggml-backend.h"

namespace transcribe::granite {
namespace {

// Turns a list of PCM buffers into one BatchResult per utterance, pushed to the session's
// batch_results in input order so that a result's index is its input's index. run_batch checks the
// session and picks a path: run_serial calls the single run and takes a snapshot of the session
// after each, while BatchedRun keeps its per-utterance state in Utterance records and decodes the
// rows together. An utterance that fails by itself gets an entry with only a status and the others
// go on. An abort or a failed allocation or graph ends the whole call with an error instead.
BatchResult status_only(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

// A failing run is stored as that utterance's status and not returned, so the loop goes on to the
// next one. Only an abort, polled before each utterance, ends the loop early, and the entries
// pushed until then stay in batch_results.
transcribe_status run_serial(GraniteSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (pcm[i] == nullptr || n_samples[i] <= 0) {
            // Unusable input still takes an entry, since skipping it would shift the index of the
            // results after it.
            s.batch_results.push_back(status_only(TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        // The session's result fields and the truncated flag are shared by all the runs. Both are
        // cleared first so that the snapshot below holds nothing of the utterance before.
        s.reset_results();
        s.truncated = false;
        const transcribe_status st = run(&s, pcm[i], n_samples[i], params);
        s.batch_results.push_back(snapshot_batch_result(&s, st));
    }
    return TRANSCRIBE_OK;
}

// What one utterance carries from the parallel front end through the serial encoder to its row of
// the batch. Its index in the vector is also its row in the tensors and in the cache.
struct Utterance {
    std::vector<float> mel;
    int32_t frames = 0;
    // The projected embeddings, n_audio rows of dec_hidden floats.
    std::vector<float> audio;
    int32_t n_audio = 0;
    // Prompt length in tokens: prefix, audio rows and suffix together.
    int32_t t = 0;
    // Set once the prompt is known to fit. A row that is not ready still takes up space in the
    // batch but is never decoded.
    bool ready = false;
    // Holds for an utterance that drops out before its length check: null samples, a failed front
    // end or a failed encoder.
    int32_t status = TRANSCRIBE_ERR_INVALID_ARG;
};

// Lives for one call and borrows the session and model by reference, so both must outlive it. The
// batch size is fixed at construction and counts unusable utterances too.
class BatchedRun {
public:
    BatchedRun(GraniteSession& s, const GraniteModel& m, int32_t n)
        : s_(s), m_(m), hp_(m.hparams), n_(static_cast<size_t>(n)) {}
    transcribe_status run(const float* const* pcm, const int32_t* n_samples,
                          const transcribe_run_params* params);

private:
    transcribe_status prepare_cache(int32_t n_kv);

    GraniteSession& s_;
    const GraniteModel& m_;
    const Hparams& hp_;
    const size_t n_;
};

// Asks for one cache row per utterance of the batch, ready or not, because the row number is the
// utterance index.
transcribe_status BatchedRun::prepare_cache(int32_t n_kv) {
    const int32_t n = static_cast<int32_t>(n_);
    if (!causal_lm::kv_keep_or_init_batched(s_.kv_batched, m_.backends.primary, n_kv, hp_.dec_n_kv_heads,
                                            hp_.dec_head_dim, hp_.dec_n_layers, n,
                                            kv_type_for_precision(s_.kv_precision))) {
        log_printf(
            kLogError,
            "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.",
            n_kv, n);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

transcribe_status BatchedRun::run(const float* const* pcm, const int32_t* n_samples,
                                  const transcribe_run_params* params) {
    std::vector<int32_t> prefix, suffix;
    // The run parameters hold for the whole batch, so one prefix and one suffix serve each row and
    // only the audio between them differs.
    if (build_prompt(m_, params, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARG;
    std::vector<Utterance> u(n_);
    const int32_t threads = s_.n_threads >= 1 ? s_.n_threads : resolve_n_threads(8);
    const int64_t t_mel = ggml_time_us();
    // Each job writes only its own element of u, which was sized beforehand, so the jobs need no
    // lock.
    parallel_for(static_cast<int32_t>(n_), threads, [&](int32_t i) {
        Utterance& x = u[static_cast<size_t>(i)];
        if (pcm[i] != nullptr && granite_conformer::stack_mel(*m_.frontend, pcm[i], n_samples[i], 1, kWho,
                                                              x.mel, x.frames) != TRANSCRIBE_OK) {
            // Zero frames is the mark of failure that the encoder loop below skips on.
            x.frames = 0;
        }
        return true;
    });
    const int64_t mel_us = ggml_time_us() - t_mel;
    const int32_t limit = context_limit(s_);
    const int32_t n_text = static_cast<int32_t>(prefix.size() + suffix.size());
    int64_t enc_us = 0;
    int32_t t_max = 0, a_max = 0, n_ready = 0;
    for (size_t k = 0; k < n_; ++k) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        Utterance& x = u[k];
        if (x.frames < 1) continue;
        // The encoder leaves its embeddings, their count and its time in the session, where the
        // next call replaces them. They are therefore copied into the utterance before the loop
        // moves on.
        if (encode_and_project(s_, x.mel, x.frames, "granite encode_one") != TRANSCRIBE_OK) continue;
        enc_us += s_.encoder_us;
        x.audio = s_.audio;
        x.n_audio = s_.n_audio;
        x.t = x.n_audio + n_text;
        // A prompt that fills the context exactly up to the reserve still passes. The sum is taken
        // in 64 bits so that it cannot overflow.
        if (static_cast<int64_t>(x.t) + kOutputReserve > limit) {
            log_printf(
                kLogError,
                "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                "for output within the %d-token context (need %d). Shorten the audio (see "
                "transcribe_capabilities.max_audio_ms) or split it.",
                static_cast<int32_t>(k), x.n_audio, n_text, limit, x.t + kOutputReserve);
            x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        x.ready = true;
        x.status = TRANSCRIBE_OK;
        ++n_ready;
        t_max = std::max(t_max, x.t);
        a_max = std::max(a_max, x.n_audio);
    }
    // t_max is still 0 when no utterance became ready. There is nothing to decode then, so each
    // one gets its own status and the call itself succeeds.
    if (t_max == 0) {
        for (const Utterance& x : u) s_.batch_results.push_back(status_only(x.status));
        return TRANSCRIBE_OK;
    }
    // The cache width doubles from 1024 until the longest prompt and the reserve fit: a need of
    // 1500 gives 2048. Batches of similar length thus ask for the same width. Capping it at the
    // context limit cannot cut into the need, since each ready prompt passed the length check
    // above.
    int64_t width = 1024;
    while (width < static_cast<int64_t>(t_max) + kOutputReserve) width *= 2;
    const int32_t n_kv = static_cast<int32_t>(std::min<int64_t>(width, limit));
    if (transcribe_status st = prepare_cache(n_kv); st != TRANSCRIBE_OK) return st;

    const int64_t t_prefill = ggml_time_us();
    const int32_t n = static_cast<int32_t>(n_);
    if (causal_lm::renew_graph_ctx(s_, 64) != TRANSCRIBE_OK) {
        log_printf(kLogError,
                   "granite run_batch: prefill compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The audio width passed is at least 1, even if the ready utterances have no audio rows.
    const BatchedPrefillGraph pg =
        causal_lm::build_prefill_graph_batched(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv_batched, t_max,
                                               std::max(a_max, 1), n, s_.use_flash_dec, kWho);
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, pg.graph)) {
        log_printf(kLogError, "granite run_batch: batched prefill graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t T = static_cast<size_t>(t_max), D = static_cast<size_t>(hp_.dec_hidden);
    // The starting values are those of padding: token id 0, selector 1 for text, and zero
    // embeddings. Rows that are not ready keep them, go through the graph like the others, and
    // have their output ignored.
    std::vector<int32_t> ids(T * n_, 0), last(n_, 0), pos(T);
    std::vector<float> audio(D * T * n_, 0.0f), text(T * n_, 1.0f);
    std::vector<int64_t> slots(T * n_);
    for (size_t k = 0; k < n_; ++k) {
        // Each row fills cache positions 0 to T-1, padding included.
        for (size_t r = 0; r < T; ++r) slots[k * T + r] = static_cast<int64_t>(r);
        const Utterance& x = u[k];
        if (!x.ready) continue;
        // Row layout by example: with 3 prefix tokens, 2 audio rows, 4 suffix tokens and T = 12,
        // the prefix takes positions 0 to 2, the audio 3 and 4, the suffix 5 to 8, and 9 to 11 are
        // padding. The last real token is then at 8, which is t - 1.
        int32_t* row = ids.data() + k * T;
        std::copy(prefix.begin(), prefix.end(), row);
        std::copy(suffix.begin(), suffix.end(), row + prefix.size() + static_cast<size_t>(x.n_audio));
        for (size_t j = 0; j < static_cast<size_t>(x.n_audio); ++j) {
            const size_t at = k * T + prefix.size() + j;
            std::copy_n(x.audio.begin() + static_cast<ptrdiff_t>(j * D), D,
                        audio.begin() + static_cast<ptrdiff_t>(at * D));
            // Selector 0 marks a position that takes its embedding from the audio tensor; the
            // token id there stays 0.
            text[at] = 0.0f;
        }
        last[k] = x.t - 1;
    }
    for (size_t r = 0; r < T; ++r) pos[r] = static_cast<int32_t>(r);
    std::vector<ggml_fp16_t> mask(T * T);
    // One T by T mask serves all rows because each prompt starts at position 0. Padding stands
    // only to the right of a prompt, where a causal mask keeps the real tokens from seeing it.
    causal_lm::prefill_mask(mask.data(), t_max, t_max, 0);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(pg.selector, text.data(), 0, text.size() * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pg.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    if (s_.backends.compute(s_.batch_sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<int32_t> first(n_, 0);
    ggml_backend_tensor_get(pg.argmax, first.data(), 0, n_ * sizeof(int32_t));
    const int64_t prefill_us = ggml_time_us() - t_prefill;

    causal_lm::BatchedGenState state;
    state.active.assign(n_, 0);
    state.last_token.assign(n_, 0);
    state.n_past.assign(n_, 0);
    std::vector<std::vector<int32_t>> tokens(n_);
    for (size_t k = 0; k < n_; ++k) {
        if (!u[k].ready) continue;
        state.active[k] = 1;
        state.last_token[k] = first[k];
        // Counts the row's own prompt and not t_max, so generation goes on right after its last
        // real token and not after the padding.
        state.n_past[k] = u[k].t;
        // The prefill has already chosen the first token, so the list starts with it and the loop
        // adds the later ones.
        tokens[k] = {first[k]};
    }
    if (causal_lm::renew_graph_ctx(s_, 32) != TRANSCRIBE_OK) {
        log_printf(kLogError, "granite run_batch: step compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const StepGraph sg = causal_lm::build_step_graph_batched(s_.batch_ctx, decoder(m_.weights, hp_),
                                                             s_.kv_batched, n_kv, n, s_.use_flash_dec, kWho);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, sg.graph)) {
        log_printf(kLogError, "granite run_batch: batched step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const causal_lm::BatchedStepGraph step = causal_lm::step_inputs(sg);
    causal_lm::GenTimings timings;
    std::vector<uint8_t> truncated;
    // No result has been pushed yet at this point, so an error from the loop leaves no partial
    // entries of this batch.
    if (transcribe_status st =
            causal_lm::generate_batched(&s_, s_.batch_sched, step, n, n_kv, hp_.eos_id, kMaxNewTokens, state,
                                        tokens, &timings, &truncated);
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (env_flag(env::kPerfDebug)) {
        size_t longest = 0;
        // The logged step count is the longest token list, which includes the token from the
        // prefill, while the time per step divides by the loop's own count.
        for (const auto& list : tokens) longest = std::max(longest, list.size());
        const double steps = static_cast<double>(timings.n_steps);
        log_printf(
            kLogDebug,
            "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
            "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
            n, n_kv, static_cast<int32_t>(longest), t_max, std::max(a_max, 1), mel_us / 1e3, enc_us / 1e3, n,
            prefill_us / 1e3, timings.elapsed_us / 1e3, steps > 0 ? timings.elapsed_us / 1e3 / steps : 0.0);
    }
    // Batch times are shared out evenly over the ready utterances: 900 us of front end for 3 of
    // them is reported as 300 us each.
    const int64_t d = std::max(1, n_ready);
    for (size_t k = 0; k < n_; ++k) {
        if (!u[k].ready) {
            s_.batch_results.push_back(status_only(u[k].status));
            continue;
        }
        std::vector<int32_t>& list = tokens[k];
        // The end token closes the list when a row stopped by itself; it is dropped so that it
        // does not reach the decoded text.
        if (!list.empty() && list.back() == hp_.eos_id) list.pop_back();
        BatchResult r;
        r.result_valid = true;
        r.status = TRANSCRIBE_OK;
        // In milliseconds, multiplied in 64 bits before the division: 24000 samples at 16000 Hz
        // give 1500.
        const int64_t duration =
            hp_.fe_sample_rate > 0 ? static_cast<int64_t>(n_samples[k]) * 1000 / hp_.fe_sample_rate : 0;
        write_batch_result(m_, params, m_.vocab.decode(list.data(), static_cast<int32_t>(list.size())),
                           duration, r);
        // A cut-off utterance keeps its text and differs only in status. The session flag is set
        // as soon as one row was cut.
        if (truncated[k] != 0) {
            r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
            s_.truncated = true;
        }
        r.frontend_us = mel_us / d;
        r.encoder_us = enc_us / d;
        r.decoder_us = timings.elapsed_us / d;
        s_.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    GraniteSession* checked = batch_session<GraniteSession, GraniteModel>(session, pcm, n_samples, n);
    if (checked == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    GraniteSession& s = *checked;
    const GraniteModel& m = model_of(s);
    if (!s.use_flash_dec || n == 1 || debug::dump_enabled()) return run_serial(s, pcm, n_samples, n, params);
    return BatchedRun(s, m, n).run(pcm, n_samples, params);
}

}  // namespace transcribe::granite
