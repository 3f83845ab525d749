// The batched run shared by the audio-language models that encode each
// utterance on its own and decode all of them together.
#include "engine/core/decode/audio_prompt_batch.h"

#include <algorithm>
#include <string>

#include "engine/core/api/session.h"
#include "engine/core/decode/batch.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "ggml-backend.h"

namespace transcribe::causal_lm {
namespace {

// Runs a batch in two stages: run computes features in parallel, then encodes and builds prompts
// one utterance at a time; decode prefills the surviving prompts in one padded graph and generates
// from there. Per-utterance state lives in parallel vectors indexed by input position, and ready_
// marks the rows that take part in decoding. Results are appended only after the last step that
// can fail, so a failure of the whole batch leaves the session's list as it was.
class AudioPromptBatch {
public:
    AudioPromptBatch(transcribe_session& s, const AudioPromptFamily& f, int32_t n)
        : s_(s), f_(f), n_(static_cast<size_t>(n)) {}
    transcribe_status run(KvCache& cache, const float* const* pcm, const int32_t* n_samples);

private:
    void prepare(const float* const* pcm, const int32_t* n_samples);
    transcribe_status decode(KvCache& cache, const int32_t* n_samples);
    bool place(ggml_cgraph* graph);

    transcribe_session& s_;
    const AudioPromptFamily& f_;
    const size_t n_;
    std::vector<uint8_t> ready_;
    std::vector<int32_t> status_, frames_, n_audio_, t_prompt_;
    std::vector<std::vector<float>> audio_;
    std::vector<std::vector<int32_t>> prompts_;
    size_t prefix_ = 0;
    int64_t frontend_us_ = 0, encoder_us_ = 0;
};

transcribe_status AudioPromptBatch::run(KvCache& cache, const float* const* pcm, const int32_t* n_samples) {
    debug::dump_enabled();
    ready_.assign(n_, 0);
    // Each utterance starts out as invalid argument and turns OK only once its prompt is known to
    // fit, so a bare continue in the loop leaves the right status behind.
    status_.assign(n_, TRANSCRIBE_ERR_INVALID_ARG);
    frames_.assign(n_, 0);
    n_audio_.assign(n_, 0);
    t_prompt_.assign(n_, 0);
    audio_.assign(n_, {});
    prompts_.assign(n_, {});
    const int32_t threads = s_.n_threads > 0 ? s_.n_threads : resolve_n_threads(8);
    const int64_t t0 = ggml_time_us();
    parallel_for(static_cast<int32_t>(n_), threads, [&](int32_t i) {
        // Workers write only their own slot of frames_, so no lock is needed. Null or empty input
        // leaves the count at 0, which drops the utterance in the next loop.
        if (pcm[i] != nullptr && n_samples[i] >= 1)
            frames_[static_cast<size_t>(i)] =
                std::max(0, f_.features(static_cast<size_t>(i), pcm[i], n_samples[i]));
        return true;
    });
    frontend_us_ = ggml_time_us() - t0;
    for (size_t i = 0; i < n_; ++i) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (frames_[i] < 1 || !f_.encode(i, frames_[i], audio_[i], n_audio_[i], encoder_us_) ||
            !f_.prompt(n_audio_[i], prompts_[i], prefix_)) {
            continue;
        }
        t_prompt_[i] = static_cast<int32_t>(prompts_[i].size());
        // Summed in 64 bits so a large token limit cannot overflow. With 900 prompt tokens and 256
        // new ones need is 1156, which passes a limit of 2048 but not one of 1024.
        const int64_t need = static_cast<int64_t>(t_prompt_[i]) + f_.max_new_tokens;
        if (need > f_.context_limit) {
            log_printf(
                kLogError,
                "%s run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                "for output within the %d-token context (need %d). Shorten the audio (see "
                "transcribe_capabilities.max_audio_ms) or split it.",
                f_.who, static_cast<int32_t>(i), n_audio_[i], t_prompt_[i] - n_audio_[i], f_.context_limit,
                static_cast<int32_t>(need));
            status_[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        ready_[i] = 1;
        status_[i] = TRANSCRIBE_OK;
    }
    if (std::find(ready_.begin(), ready_.end(), 1) == ready_.end()) {
        for (size_t i = 0; i < n_; ++i) {
            BatchResult r;
            r.status = status_[i];
            s_.batch_results.push_back(std::move(r));
        }
        return TRANSCRIBE_OK;
    }
    return decode(cache, n_samples);
}

bool AudioPromptBatch::place(ggml_cgraph* graph) {
    if (graph == nullptr) return false;
    const std::string who = std::string(f_.who) + " run";
    if (!s_.ensure_scheduler(*f_.backends, who.c_str())) return false;
    return sched_alloc_fresh(s_.batch_sched, graph);
}

transcribe_status AudioPromptBatch::decode(KvCache& cache, const int32_t* n_samples) {
    int32_t t_max = 0, a_max = 0;
    for (size_t i = 0; i < n_; ++i) {
        // A prompt rejected as too long still has its length stored, so skipping unready rows
        // keeps it from widening the padding and the cache for the others.
        if (ready_[i] == 0) continue;
        t_max = std::max(t_max, t_prompt_[i]);
        a_max = std::max(a_max, n_audio_[i]);
    }
    const int32_t n = static_cast<int32_t>(n_);
    // For a longest ready prompt of 900 tokens and 256 new ones the window is 2048, cut to
    // context_limit if that is smaller. The cut cannot go below what is needed, since each ready
    // row already passed the same sum against that limit.
    const int32_t size =
        std::min(pow2_window(static_cast<int64_t>(t_max) + f_.max_new_tokens), f_.context_limit);
    const Decoder& d = f_.decoder;
    if (!kv_keep_or_init_batched(cache, f_.backends->primary, size, d.block.n_head_kv, d.block.head_dim,
                                 d.n_layers, n, kv_type_for_precision(s_.kv_precision))) {
        log_printf(kLogError,
                   "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                   "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                   f_.who, size, n);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (!s_.renew_batch_ctx(32)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // At least one audio row is requested even if the ready prompts have none, so this size is
    // never zero.
    const BatchedPrefillGraph pg = build_prefill_graph_batched(s_.batch_ctx, d, cache, t_max,
                                                               std::max(a_max, 1), n, f_.use_flash, f_.who);
    if (!place(pg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    set_prefill_inputs(pg, t_max, d.hidden, ready_, prompts_, audio_, n_audio_, prefix_);
    set_backend_n_threads(s_.batch_sched, s_.n_threads);
    const int64_t t0 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int64_t prefill_us = ggml_time_us() - t0;
    std::vector<std::vector<int32_t>> tokens;
    // Reads the prefill's argmax before the batch context is renewed and the scheduler is handed
    // the step graph; afterwards that tensor can no longer be relied on.
    const BatchedGenState state = prefilled_state(pg.argmax, ready_, t_prompt_, tokens);
    if (!s_.renew_batch_ctx(16)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const StepGraph sg = build_step_graph_batched(s_.batch_ctx, d, cache, size, n, f_.use_flash, f_.who);
    if (!place(sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    GenTimings timings;
    std::vector<uint8_t> truncated;
    if (transcribe_status st = generate_batched(&s_, s_.batch_sched, step_inputs(sg), n, size, f_.eos_id,
                                                f_.max_new_tokens, state, tokens, &timings, &truncated);
        st != TRANSCRIBE_OK) {
        return st;
    }
    append_generated_results(s_, *f_.vocab, f_.eos_id, ready_, status_, tokens, truncated, n_samples,
                             f_.sample_rate, frontend_us_, encoder_us_, prefill_us + timings.elapsed_us);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status decode_audio_batch(transcribe_session& session, KvCache& cache, const float* const* pcm,
                                     const int32_t* n_samples, int32_t n, const AudioPromptFamily& family) {
    // n is checked before the constructor casts it to size_t, where a negative count would turn
    // huge.
    if (pcm == nullptr || n_samples == nullptr || n < 1 || family.backends == nullptr ||
        family.vocab == nullptr || !family.features || !family.encode || !family.prompt)
        return TRANSCRIBE_ERR_INVALID_ARG;
    return AudioPromptBatch(session, family, n).run(cache, pcm, n_samples);
}

// Doubles from 1024, so 1024 stays 1024 and 1025 gives 2048. A need above 2^30 doubles past the
// return type and is clamped to INT32_MAX.
int32_t pow2_window(int64_t need) {
    int64_t w = 1024;
    while (w < need) w *= 2;
    return static_cast<int32_t>(std::min<int64_t>(w, INT32_MAX));
}

}  // namespace transcribe::causal_lm
