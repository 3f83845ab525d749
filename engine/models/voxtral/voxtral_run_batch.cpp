// The batched Voxtral run: front ends in parallel, every window of every
// utterance in one encoder pass, one padded prefill and the shared batched
// greedy loop; one single run per utterance when that cannot be done.
#include <algorithm>
#include <cmath>

#include "engine/core/decode/causal_generate.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/voxtral/voxtral_graphs.h"
#include "engine/models/voxtral/voxtral_model.h"
#include "ggml-backend.h"

namespace transcribe::voxtral {
namespace {

// Turns a batch of clips into one result per utterance, sharing the encoder, prefill and step
// graphs where it can. run_batch first decides whether the whole batch fits the shared path or
// goes to run_batch_serial. On the shared path BatchedRun::encode fills per-utterance state with
// windows, mel data and audio embeddings, and BatchedRun::run builds prompts from it, prefills the
// KV cache and generates. An utterance that fails alone is only marked in ok_ and keeps its place,
// while a failed allocation or graph ends the call with an error status.
BatchResult empty_result(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

// Passes the family's single run as the callback, so each utterance gets its own encoder pass and
// a prefill that may be split into chunks.
transcribe_status run_batch_serial(VoxtralSession& s, const float* const* pcm, const int32_t* n_samples,
                                   int32_t n, const transcribe_run_params* params) {
    return causal_lm::run_one_by_one(s, pcm, n_samples, n, params, run, true);
}

// Null params mean plain transcription with a null language. The prefix and suffix lengths written
// by the builders are dropped here, since both callers need only the ids, and run_batch just their
// count.
transcribe_status prompt_for(const VoxtralModel& m, const transcribe_run_params* params, int32_t n_audio,
                             std::vector<int32_t>& ids) {
    int32_t prefix = 0, suffix = 0;
    if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) {
        return build_translate_prompt(m, "Translate this to " + language_name(params->target_language) + ".",
                                      n_audio, ids, prefix, suffix);
    }
    return build_transcribe_prompt(m, params != nullptr ? params->language : nullptr, n_audio, ids, prefix,
                                   suffix);
}

// State of one batch, built for a single call. Every vector is indexed by utterance and n_ long,
// failed utterances included, so index i means the same clip from front end to results. It holds
// references to the session and model, which must outlive it.
class BatchedRun {
public:
    BatchedRun(VoxtralSession& s, const VoxtralModel& m, int32_t n)
        : s_(s), m_(m), hp_(m.hparams), g_(window_geometry(m.hparams)), n_(static_cast<size_t>(n)) {}
    transcribe_status run(const float* const* pcm, const int32_t* n_samples,
                          const transcribe_run_params* params);

private:
    transcribe_status encode(const float* const* pcm, const int32_t* n_samples);

    VoxtralSession& s_;
    const VoxtralModel& m_;
    const Hparams& hp_;
    const WindowGeometry g_;
    const size_t n_;
    // ok_ becomes 1 in encode once the front end succeeds and drops back to 0 in run when the
    // prompt fails or is too long. too_long_ is set only in the latter case, to choose the
    // reported status.
    std::vector<uint8_t> ok_, too_long_;
    // Encoder windows per utterance; 0 means its audio was missing or its front end failed.
    std::vector<int32_t> windows_;
    // mel_ is stored bin by bin, each bin a row of frames_[i] values. audio_ holds dec_hidden_size
    // floats per audio token, windows in order.
    std::vector<std::vector<float>> mel_, audio_;
    // Row length of mel_, which may be larger than windows times frames per window, so it has to
    // be kept for indexing.
    std::vector<int32_t> frames_;
    int64_t frontend_us_ = 0, encoder_us_ = 0;
};

transcribe_status BatchedRun::encode(const float* const* pcm, const int32_t* n_samples) {
    // All vectors get their full size before the parallel loop. Each worker then writes only its
    // own elements, so no lock is needed and nothing is resized under another thread.
    ok_.assign(n_, 0);
    too_long_.assign(n_, 0);
    windows_.assign(n_, 0);
    frames_.assign(n_, 0);
    mel_.assign(n_, {});
    audio_.assign(n_, {});
    const int32_t threads = s_.n_threads >= 1 ? s_.n_threads : resolve_n_threads(8);
    const int64_t t0 = ggml_time_us();
    parallel_for(static_cast<int32_t>(n_), threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        // A bad clip still returns true; its windows_ entry stays 0, and that is how the code
        // after the loop recognises it.
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        // Rounds up to whole windows: with 10 samples per window, 25 samples give (25 + 9) / 10 =
        // 3. The 64-bit sum cannot overflow for a clip near the int32_t limit.
        const int64_t w =
            std::max<int64_t>(1, (static_cast<int64_t>(n_samples[i]) + g_.samples - 1) / g_.samples);
        // The clip is padded with silence to the end of its last window, because every window in
        // the encoder batch has the same length.
        std::vector<float> padded(static_cast<size_t>(w * g_.samples), 0.0f);
        std::copy_n(pcm[i], n_samples[i], padded.begin());
        int32_t mels = 0, frames = 0;
        // The frame check guards the copy below, which reads w * g_.frames frames from each bin.
        // Extra frames are accepted and ignored.
        if (m_.frontend->compute(padded.data(), padded.size(), &mel_[k], &mels, &frames, 1) == 0 &&
            mels == hp_.enc_num_mel_bins && frames >= w * g_.frames) {
            windows_[k] = static_cast<int32_t>(w);
            frames_[k] = frames;
        }
        return true;
    });
    frontend_us_ = ggml_time_us() - t0;
    // One entry per window, in utterance order: windows_ of {2, 0, 1} gives (0,0), (0,1), (2,0).
    // The position k in this list is the window's place in the encoder batch, for both input and
    // output.
    std::vector<std::pair<size_t, int32_t>> work;
    for (size_t i = 0; i < n_; ++i) {
        if (windows_[i] < 1) continue;
        ok_[i] = 1;
        for (int32_t w = 0; w < windows_[i]; ++w) work.emplace_back(i, w);
    }
    // Not an error for the call: ok_ is all zero, so run finds no prompt and reports a failure for
    // each utterance.
    if (work.empty()) return TRANSCRIBE_OK;
    if (!ensure_scheduler(s_, m_)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const size_t M = static_cast<size_t>(hp_.enc_num_mel_bins), F = static_cast<size_t>(g_.frames);
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size), P = static_cast<size_t>(g_.tokens);
    std::vector<float> block(work.size() * F * M);
    for (size_t k = 0; k < work.size(); ++k) {
        const auto [i, w] = work[k];
        for (size_t f = 0; f < F; ++f) {
            const size_t frame = static_cast<size_t>(w) * F + f;
            for (size_t b = 0; b < M; ++b) {
                // Transposes from bin rows to frame rows. With frames_ of 300, bin 2 of frame 5 is
                // read from 2 * 300 + 5 = 605 and written at bin 2 of its frame within window k.
                block[(k * F + f) * M + b] = mel_[i][b * static_cast<size_t>(frames_[i]) + frame];
            }
        }
    }
    if (new_compute_ctx(s_, 64) != TRANSCRIBE_OK) {
        log_printf(kLogError, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph eg = build_encoder_graph_batched(s_.batch_ctx, m_.weights, hp_, g_.frames,
                                                        static_cast<int32_t>(work.size()), s_.use_flash_enc);
    if (eg.graph == nullptr || eg.mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, eg.graph)) {
        log_printf(kLogError, "voxtral run_batch: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The input can be filled only after the scheduler has allocated the graph, since the tensor
    // has no backend memory before that.
    ggml_backend_tensor_set(eg.mel_in, block.data(), 0, block.size() * sizeof(float));
    const int64_t t1 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, eg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    encoder_us_ = ggml_time_us() - t1;
    for (size_t i = 0; i < n_; ++i) {
        if (ok_[i] != 0) audio_[i].assign(H * P * static_cast<size_t>(windows_[i]), 0.0f);
    }
    // Item k starts k * P * H floats into the output. With P = 4 and H = 32, item 2 starts at
    // float 256, byte 1024, and goes to window w of its own utterance.
    for (size_t k = 0; k < work.size(); ++k) {
        const auto [i, w] = work[k];
        ggml_backend_tensor_get(eg.proj_out, audio_[i].data() + static_cast<size_t>(w) * P * H,
                                k * P * H * sizeof(float), P * H * sizeof(float));
    }
    return TRANSCRIBE_OK;
}

transcribe_status BatchedRun::run(const float* const* pcm, const int32_t* n_samples,
                                  const transcribe_run_params* params) {
    if (transcribe_status st = encode(pcm, n_samples); st != TRANSCRIBE_OK) return st;
    // A session n_ctx can only lower the model's context; zero, negative or larger values give the
    // model's maximum.
    const int32_t limit = s_.n_ctx > 0 && s_.n_ctx < hp_.dec_max_position_embeddings
                              ? s_.n_ctx
                              : hp_.dec_max_position_embeddings;
    std::vector<std::vector<int32_t>> prompts(n_);
    std::vector<int32_t> t_len(n_, 0), a_len(n_, 0);
    int32_t t_max = 0, a_max = 0;
    for (size_t i = 0; i < n_; ++i) {
        if (ok_[i] == 0) continue;
        a_len[i] = windows_[i] * g_.tokens;
        if (prompt_for(m_, params, a_len[i], prompts[i]) != TRANSCRIBE_OK) {
            ok_[i] = 0;
            continue;
        }
        t_len[i] = static_cast<int32_t>(prompts[i].size());
        // Every prompt kept here leaves at least kGenerationReserve positions free, which the
        // budget below relies on.
        if (static_cast<int64_t>(t_len[i]) + kGenerationReserve > limit) {
            log_printf(
                kLogError,
                "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the "
                "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                "transcribe_capabilities.max_audio_ms) or split it into segments.",
                static_cast<int32_t>(i), a_len[i], t_len[i] - a_len[i], limit, t_len[i] + kGenerationReserve);
            ok_[i] = 0;
            too_long_[i] = 1;
            continue;
        }
        t_max = std::max(t_max, t_len[i]);
        a_max = std::max(a_max, a_len[i]);
    }
    // With nobody left to decode, the graphs are skipped, but the caller still gets one result per
    // utterance in input order.
    if (t_max == 0) {
        for (size_t i = 0; i < n_; ++i) {
            s_.batch_results.push_back(
                empty_result(too_long_[i] != 0 ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARG));
        }
        return TRANSCRIBE_OK;
    }
    // limit - t_max is at least kGenerationReserve after the length check, so the budget is too.
    // With limit 4096, t_max 1500 and a_max 1400, and a reserve below 1400, it is min(1400, 2596)
    // = 1400.
    const int32_t budget = std::min(std::max(a_max, kGenerationReserve), limit - t_max);
    // Doubles from 1024 until prompt and budget fit: 1500 + 1400 = 2900 gives 4096. Capping at
    // limit cannot cut below the need, because t_max + budget never exceeds limit. Nearby lengths
    // end up asking for the same cache size.
    int64_t k_len = 1024;
    while (k_len < t_max + budget) k_len *= 2;
    const int32_t n_kv = static_cast<int32_t>(std::min<int64_t>(k_len, limit));
    // Counts failed utterances as well, so the batch dimension matches ok_, prompts and audio_
    // without a second index.
    const int32_t n = static_cast<int32_t>(n_);
    if (!causal_lm::kv_keep_or_init_batched(s_.kv_batched, m_.backends.primary, n_kv, hp_.dec_n_kv_heads,
                                            hp_.dec_head_dim, hp_.dec_n_layers, n,
                                            kv_type_for_precision(s_.kv_precision))) {
        log_printf(kLogError,
                   "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }

    if (new_compute_ctx(s_, 64) != TRANSCRIBE_OK) {
        log_printf(kLogError, "voxtral run_batch: ggml_init (prefill) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The prefill writes into kv_batched and the step graph below is built on the same cache, so
    // the cache must not be set up again between the two.
    const BatchedPrefillGraph pg =
        causal_lm::build_prefill_graph_batched(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv_batched, t_max,
                                               std::max(a_max, 1), n, s_.use_flash_dec, kWho);
    if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, pg.graph)) {
        log_printf(kLogError, "voxtral run_batch: prefill graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    causal_lm::set_prefill_inputs(pg, t_max, hp_.dec_hidden_size, ok_, prompts, audio_, a_len, 3);
    const int64_t t0 = ggml_time_us();
    if (s_.backends.compute(s_.batch_sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int64_t prefill_us = ggml_time_us() - t0;
    std::vector<std::vector<int32_t>> tokens;
    // Takes the first tokens from argmax before batch_ctx and the scheduler are reused for the
    // step graph.
    const causal_lm::BatchedGenState state = causal_lm::prefilled_state(pg.argmax, ok_, t_len, tokens);
    if (new_compute_ctx(s_, 32) != TRANSCRIBE_OK) {
        log_printf(kLogError, "voxtral run_batch: ggml_init (step) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const StepGraph sg = causal_lm::build_step_graph_batched(s_.batch_ctx, decoder(m_.weights, hp_),
                                                             s_.kv_batched, n_kv, n, s_.use_flash_dec, kWho);
    if (sg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, sg.graph)) {
        log_printf(kLogError, "voxtral run_batch: step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const causal_lm::BatchedStepGraph step = causal_lm::step_inputs(sg);
    causal_lm::GenTimings timings;
    std::vector<uint8_t> truncated;
    if (transcribe_status st = causal_lm::generate_batched(&s_, s_.batch_sched, step, n, n_kv, hp_.eos_id,
                                                           budget, state, tokens, &timings, &truncated);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Filled for every utterance, good ones too; ok_ is passed along with it to tell which ones
    // failed.
    std::vector<int32_t> status(n_);
    for (size_t i = 0; i < n_; ++i)
        status[i] = too_long_[i] != 0 ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARG;
    causal_lm::append_generated_results(s_, m_.vocab, hp_.eos_id, ok_, status, tokens, truncated, n_samples,
                                        hp_.fe_sample_rate, frontend_us_, encoder_us_,
                                        prefill_us + timings.elapsed_us, trimmed_text);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    VoxtralSession* checked = batch_session<VoxtralSession, VoxtralModel>(session, pcm, n_samples, n);
    if (checked == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    VoxtralSession& s = *checked;
    const VoxtralModel& m = model_of(s);
    if (!s.use_flash_enc || !s.use_flash_dec || debug::dump_enabled() || n == 1) {
        return run_batch_serial(s, pcm, n_samples, n, params);
    }
    // The batched prefill takes each prompt in one graph: a prompt longer than
    // the prefill chunk needs the single run's chunked prefill.
    const int32_t chunk = causal_lm::prefill_chunk_size();
    const WindowGeometry g = window_geometry(m.hparams);
    // Checked before any audio is processed, so no work is thrown away. One long utterance sends
    // the whole batch to the serial path, while unusable clips are skipped because they add no
    // prompt.
    for (int32_t i = 0; i < n; ++i) {
        if (pcm[i] == nullptr || n_samples[i] < 1 || g.tokens < 1) continue;
        const int64_t windows = (static_cast<int64_t>(n_samples[i]) + g.samples - 1) / g.samples;
        std::vector<int32_t> ids;
        // Asking for 0 audio tokens gives the length of the text part alone; the audio part is
        // added below. With 40 text tokens and 3 windows of 100 tokens the length is 340. A prompt
        // that cannot be built is left to BatchedRun::run, which fails just that utterance.
        if (prompt_for(m, params, 0, ids) != TRANSCRIBE_OK) continue;
        const int64_t length = static_cast<int64_t>(ids.size()) + windows * g.tokens;
        if (length > chunk) {
            log_printf(
                kLogDebug,
                "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch "
                "serially so prefill can chunk",
                i, static_cast<long long>(length), chunk);
            return run_batch_serial(s, pcm, n_samples, n, params);
        }
    }
    return BatchedRun(s, m, n).run(pcm, n_samples, params);
}

}  // namespace transcribe::voxtral
