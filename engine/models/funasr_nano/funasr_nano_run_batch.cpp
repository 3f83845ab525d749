// The batched Fun-ASR-Nano run: front ends in parallel, the encoder and the
// adaptor once per utterance, one padded prefill and the shared batched
// greedy loop; one single run per utterance when the batch cannot be decoded
// together.
#include <algorithm>

#include "engine/core/decode/causal_generate.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/funasr_nano/funasr_nano_graphs.h"
#include "engine/models/funasr_nano/funasr_nano_model.h"
#include "engine/models/funasr_nano/funasr_nano_run.h"
#include "ggml-backend.h"

namespace transcribe::funasr_nano {
namespace {

BatchResult empty_result(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

transcribe_status run_batch_serial(FunAsrNanoSession& s, const float* const* pcm, const int32_t* n_samples,
                                   int32_t n, const transcribe_run_params* params) {
    return causal_lm::run_one_by_one(s, pcm, n_samples, n, params, run, false);
}

class BatchedRun {
public:
    BatchedRun(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t n)
        : s_(s), m_(m), hp_(m.hparams), n_(static_cast<size_t>(n)) {}
    transcribe_status run(const float* const* pcm, const int32_t* n_samples,
                          const transcribe_run_params* params);

private:
    transcribe_status decode(const int32_t* n_samples);

    FunAsrNanoSession& s_;
    const FunAsrNanoModel& m_;
    const Hparams& hp_;
    const size_t n_;
    std::vector<uint8_t> ok_;
    std::vector<int32_t> status_, t_lfr_, t_audio_, t_prompt_;
    std::vector<std::vector<float>> features_, audio_;
    std::vector<std::vector<int32_t>> prompts_;
    int32_t prefix_ = 0;
    int64_t frontend_us_ = 0, encoder_us_ = 0;
};

transcribe_status BatchedRun::run(const float* const* pcm, const int32_t* n_samples,
                                  const transcribe_run_params* params) {
    debug::dump_enabled();
    const int32_t limit = context_limit(s_);
    const char* language = params != nullptr ? params->language : nullptr;
    const bool itn_on = params != nullptr && params->itn == TRANSCRIBE_SWITCH_ON;
    ok_.assign(n_, 0);
    status_.assign(n_, TRANSCRIBE_ERR_INVALID_ARG);
    t_lfr_.assign(n_, 0);
    t_audio_.assign(n_, 0);
    t_prompt_.assign(n_, 0);
    features_.assign(n_, {});
    audio_.assign(n_, {});
    prompts_.assign(n_, {});
    const int32_t threads = s_.n_threads >= 1 ? s_.n_threads : resolve_n_threads(8);
    const int64_t t0 = ggml_time_us();
    parallel_for(static_cast<int32_t>(n_), threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        const int32_t t = m_.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), &features_[k]);
        if (t > 0) t_lfr_[k] = t;
        return true;
    });
    frontend_us_ = ggml_time_us() - t0;
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size);
    for (size_t i = 0; i < n_; ++i) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (t_lfr_[i] < 1) continue;
        if (encode_audio(s_, m_, features_[i], t_lfr_[i], true, &encoder_us_) != TRANSCRIBE_OK) continue;
        t_audio_[i] = audio_token_count(t_lfr_[i], hp_.use_low_frame_rate);
        audio_[i].assign(s_.adaptor_out.begin(),
                         s_.adaptor_out.begin() + static_cast<ptrdiff_t>(t_audio_[i] * H));
        if (build_prompt(m_.vocab, m_.pieces, language, itn_on, t_audio_[i], prompts_[i], prefix_) !=
            TRANSCRIBE_OK)
            continue;
        t_prompt_[i] = static_cast<int32_t>(prompts_[i].size());
        const int64_t need = static_cast<int64_t>(t_prompt_[i]) + kMaxNewTokens;
        if (limit < need) {
            log_printf(
                kLogError,
                "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no "
                "room for output within the %d-token context (need %d). Shorten the audio (see "
                "transcribe_capabilities.max_audio_ms) or split it.",
                static_cast<int32_t>(i), t_audio_[i], t_prompt_[i] - t_audio_[i], limit,
                static_cast<int32_t>(need));
            status_[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        ok_[i] = 1;
        status_[i] = TRANSCRIBE_OK;
    }
    if (std::find(ok_.begin(), ok_.end(), 1) == ok_.end()) {
        for (size_t i = 0; i < n_; ++i) s_.batch_results.push_back(empty_result(status_[i]));
        return TRANSCRIBE_OK;
    }
    return decode(n_samples);
}

transcribe_status BatchedRun::decode(const int32_t* n_samples) {
    int32_t t_max = 0, a_max = 0;
    for (size_t i = 0; i < n_; ++i) {
        if (ok_[i] == 0) continue;
        t_max = std::max(t_max, t_prompt_[i]);
        a_max = std::max(a_max, t_audio_[i]);
    }
    const int32_t n = static_cast<int32_t>(n_);
    const int32_t size = std::min(kv_window(static_cast<int64_t>(t_max) + kMaxNewTokens), context_limit(s_));
    if (!causal_lm::kv_keep_or_init_batched(s_.kv_batched, s_.batched_n, s_.batched_n_kv, m_.backends.primary,
                                            size, hp_.dec_n_kv_heads, hp_.dec_head_dim, hp_.dec_n_layers, n,
                                            kv_type_for_precision(s_.kv_precision))) {
        log_printf(kLogError,
                   "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — "
                   "out of memory. Lower transcribe_session_params.n_ctx or the batch size.",
                   size, n);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (reset_compute_ctx(s_, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const BatchedPrefillGraph pg =
        causal_lm::build_prefill_graph_batched(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv_batched, t_max,
                                               std::max(a_max, 1), n, s_.use_flash_dec, kWho);
    if (pg.graph == nullptr || !ensure_scheduler(s_, m_)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s_.batch_sched);
    if (!ggml_backend_sched_alloc_graph(s_.batch_sched, pg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    causal_lm::set_prefill_inputs(pg, t_max, hp_.dec_hidden_size, ok_, prompts_, audio_, t_audio_,
                                  static_cast<size_t>(prefix_));
    set_backend_n_threads(s_.batch_sched, s_.n_threads);
    const int64_t t0 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int64_t prefill_us = ggml_time_us() - t0;
    std::vector<std::vector<int32_t>> tokens;
    const causal_lm::BatchedGenState state = causal_lm::prefilled_state(pg.argmax, ok_, t_prompt_, tokens);
    if (reset_compute_ctx(s_, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const StepGraph sg = causal_lm::build_step_graph_batched(s_.batch_ctx, decoder(m_.weights, hp_),
                                                             s_.kv_batched, size, n, s_.use_flash_dec, kWho);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s_.batch_sched);
    if (!ggml_backend_sched_alloc_graph(s_.batch_sched, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const causal_lm::BatchedStepGraph step = causal_lm::step_inputs(sg);
    causal_lm::GenTimings timings;
    std::vector<uint8_t> truncated;
    if (transcribe_status st =
            causal_lm::generate_batched(&s_, s_.batch_sched, step, n, size, hp_.eos_id, kMaxNewTokens, state,
                                        tokens, &timings, &truncated);
        st != TRANSCRIBE_OK) {
        return st;
    }
    causal_lm::append_generated_results(s_, m_.vocab, hp_.eos_id, ok_, status_, tokens, truncated, n_samples,
                                        hp_.fe_sample_rate, frontend_us_, encoder_us_,
                                        prefill_us + timings.elapsed_us);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<FunAsrNanoSession*>(session);
    const FunAsrNanoModel& m = model_of(s);
    if (m.backends.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!s.use_flash_dec || n == 1 || debug::dump_enabled())
        return run_batch_serial(s, pcm, n_samples, n, params);
    return BatchedRun(s, m, n).run(pcm, n_samples, params);
}

}  // namespace transcribe::funasr_nano
