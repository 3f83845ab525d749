// The batched Qwen3-ASR run: every phase once for the whole batch when
// decoder flash attention allows it, else one single run per utterance.
#include <algorithm>
#include <cmath>

#include "engine/core/decode/causal_generate.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/models/qwen3_asr/qwen3_asr_decoder.h"
#include "engine/models/qwen3_asr/qwen3_asr_encoder.h"
#include "engine/models/qwen3_asr/qwen3_asr_run.h"
#include "ggml-backend.h"

namespace transcribe::qwen3_asr {
namespace {

// Transcribes a batch together: all utterances are encoded, each gets its own prompt, one graph
// prefills them, and a shared step graph generates for all until generation ends. Each utterance
// keeps its index as its slot throughout, and the ok flags say which slots still take part. One
// that drops out gets an empty result with its own status, while a failing shared stage ends the
// call before any result is added. Before this path is taken, a helper that is also handed the
// single-utterance run may answer the call instead.
BatchResult empty_result(int32_t status) {
    BatchResult r;
    r.status = status;
    return r;
}

// Sized for all n utterances, dropped ones included, so that an utterance's index is also its
// place in the cache.
transcribe_status prepare_batched_cache(QwenAsrSession& s, const QwenAsrModel& m, int32_t n, int32_t n_kv) {
    const Hparams& hp = m.hparams;
    if (!causal_lm::kv_keep_or_init_batched(s.kv_batched, m.backends.primary, n_kv, hp.dec_n_kv_heads,
                                            hp.dec_head_dim, hp.dec_n_layers, n,
                                            kv_type_for_precision(s.kv_precision))) {
        log_printf(
            kLogError,
            "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
            "memory. Lower transcribe_session_params.n_ctx or the batch size.",
            n_kv, n);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Returns OK once the shared stages succeed, even when some or all utterances failed; their errors
// are found in the status of each result.
transcribe_status run_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* pcm,
                              const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
    const Hparams& hp = m.hparams;
    debug::dump_enabled();
    std::vector<int32_t> hint;
    const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    // One hint serves the whole batch, so a hint that gives no tokens fails the call before any
    // encoding is done.
    if (hinted && language_hint_tokens(m.vocab, params->language, hint) != TRANSCRIBE_OK)
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;

    const size_t count = static_cast<size_t>(n);
    // ok, embeddings and t_enc are filled by the encoding pass and indexed by utterance from then
    // on.
    std::vector<uint8_t> ok;
    std::vector<std::vector<float>> embeddings;
    std::vector<int32_t> t_enc;
    int64_t frontend_us = 0, encoder_us = 0;
    const int64_t enc_start = ggml_time_us();
    if (transcribe_status st =
            encode_all_batched(s, m, pcm, n_samples, n, ok, embeddings, t_enc, frontend_us, encoder_us);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const int64_t enc_pass = ggml_time_us() - enc_start;

    const int32_t limit = context_limit(s);
    // The status of an utterance the encoding pass did not mark ok. Only the length check below
    // replaces it with another one.
    std::vector<int32_t> status(count, TRANSCRIBE_ERR_INVALID_ARG);
    std::vector<std::vector<int32_t>> prompts(count);
    std::vector<int32_t> prompt_len(count, 0);
    int32_t t_max = 0, prefix_len = 0;
    for (size_t i = 0; i < count; ++i) {
        if (ok[i] == 0) continue;
        std::vector<int64_t> placeholders;
        build_prompt(hp, m.chat_ids, t_enc[i], hinted ? &hint : nullptr, prompts[i], placeholders);
        prompt_len[i] = static_cast<int32_t>(prompts[i].size());
        // A single value is kept for the batch, so the prefill relies on the audio starting at the
        // same index in every prompt.
        prefix_len = static_cast<int32_t>(placeholders.front());
        // Drops this utterance alone, and the others go on. With a context of 2048, a prompt of
        // 1792 tokens just fits and one of 1793 does not.
        if (static_cast<int64_t>(prompt_len[i]) + kMaxNewTokens > limit) {
            log_printf(
                kLogError,
                "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                "%d-token context. See transcribe_capabilities.max_audio_ms.",
                static_cast<int32_t>(i), t_enc[i], prompt_len[i] - t_enc[i], limit);
            ok[i] = 0;
            status[i] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // Reached only by accepted prompts, so one that is too long does not enlarge the cache for
        // the rest.
        t_max = std::max(t_max, prompt_len[i]);
    }
    // No utterance is left to decode. Each one still gets a result, and the cache and graphs are
    // skipped.
    if (t_max == 0) {
        for (size_t i = 0; i < count; ++i) s.batch_results.push_back(empty_result(status[i]));
        return TRANSCRIBE_OK;
    }

    // The longest accepted prompt sets the length for all slots: prompts of 300 and 500 tokens
    // both get room for at least the 756 positions the longer one needs.
    const int32_t n_kv = kv_length(t_max + kMaxNewTokens, limit);
    if (transcribe_status st = prepare_batched_cache(s, m, n, n_kv); st != TRANSCRIBE_OK) return st;
    const int64_t prefill_start = ggml_time_us();
    std::vector<int32_t> first(count, 0);
    if (transcribe_status st =
            run_prefill_batched(s, m, ok, prompts, prompt_len, prefix_len, embeddings, t_enc, first);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const int64_t prefill_pass = ggml_time_us() - prefill_start;

    std::vector<std::vector<int32_t>> generated;
    // Hands over each slot's first token and prompt length, because prompts of different lengths
    // continue at different positions.
    const causal_lm::BatchedGenState state = causal_lm::prefilled_state(first, ok, prompt_len, generated);
    // Gives up the context that described the prefill graph, which is possible because the first
    // tokens are already in host memory.
    if (new_compute_ctx(s, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const causal_lm::StepGraph g = causal_lm::build_step_graph_batched(
        s.batch_ctx, decoder(m.weights, hp), s.kv_batched, n_kv, n, s.use_flash_dec, kWho);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Allocated once, then reused by generate_batched for its steps.
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const causal_lm::BatchedStepGraph step = causal_lm::step_inputs(g);
    causal_lm::GenTimings timings;
    std::vector<uint8_t> truncated;
    if (transcribe_status st =
            causal_lm::generate_batched(&s, s.batch_sched, step, n, n_kv, m.eos_id, kMaxNewTokens, state,
                                        generated, &timings, &truncated);
        st != TRANSCRIBE_OK) {
        return st;
    }

    int32_t valid = 0;
    for (uint8_t v : ok) valid += v != 0;
    // Shared times are split evenly over the utterances that succeeded: 90 ms of encoding for
    // three gives 30 ms each. The lower bound of 1 keeps the divisor from being zero.
    const int64_t d = std::max(1, valid);
    // Results are added in input order with failed utterances in their places, so callers can
    // match them up by position.
    for (size_t i = 0; i < count; ++i) {
        if (ok[i] == 0) {
            s.batch_results.push_back(empty_result(status[i]));
            continue;
        }
        BatchResult r;
        make_batch_result(r, m, generated[i], hinted ? &hint : nullptr, n_samples[i]);
        // Must follow make_batch_result, which sets the status to OK. The shortened text is kept,
        // and one such utterance is enough to set the session's flag.
        if (truncated[i] != 0) {
            s.truncated = true;
            r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        }
        r.frontend_us = frontend_us / d;
        r.encoder_us = encoder_us / d;
        r.decoder_us = timings.elapsed_us / d;
        s.batch_results.push_back(std::move(r));
    }
    if (env_flag(env::kPerfDebug)) {
        const double loop = static_cast<double>(timings.elapsed_us) / 1000.0;
        log_printf(
            kLogDebug,
            "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
            "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 "
            "batched graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
            n, valid, n_kv, timings.n_steps, valid, static_cast<double>(enc_pass) / 1000.0,
            static_cast<double>(frontend_us) / 1000.0, static_cast<double>(encoder_us) / 1000.0,
            static_cast<double>(prefill_pass) / 1000.0, loop,
            timings.n_steps > 0 ? loop / timings.n_steps : 0.0);
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Sizes one graph by the longest prompt and the longest audio among the ok utterances, and lets
// the graph itself choose the tokens. The batched cache must already be prepared, since the graph
// is built on it.
transcribe_status run_prefill_batched(QwenAsrSession& s, const QwenAsrModel& m,
                                      const std::vector<uint8_t>& ok,
                                      const std::vector<std::vector<int32_t>>& prompts,
                                      const std::vector<int32_t>& prompt_len, int32_t prefix_len,
                                      const std::vector<std::vector<float>>& embeddings,
                                      const std::vector<int32_t>& t_enc, std::vector<int32_t>& first_tokens) {
    const Hparams& hp = m.hparams;
    // Counts every slot, not just the ok ones, so the tokens read back line up with the utterance
    // indices.
    const size_t n = ok.size();
    int32_t t_max = 0, e_max = 0;
    for (size_t i = 0; i < n; ++i) {
        if (ok[i] == 0) continue;
        t_max = std::max(t_max, prompt_len[i]);
        e_max = std::max(e_max, t_enc[i]);
    }
    // Without an ok utterance there is nothing to run, and first_tokens keeps what the caller put
    // in it.
    if (t_max == 0) return TRANSCRIBE_OK;
    if (new_compute_ctx(s, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int32_t b = static_cast<int32_t>(n);
    // The audio length is raised to at least 1, so the graph is not built with an empty audio
    // dimension.
    const causal_lm::BatchedPrefillGraph g =
        causal_lm::build_prefill_graph_batched(s.batch_ctx, decoder(m.weights, hp), s.kv_batched, t_max,
                                               std::max(e_max, 1), b, s.use_flash_dec, kWho);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler is made on first use, so this has to come before the allocation that uses it.
    if (!ensure_scheduler(s, m, "qwen3_asr run_batch")) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The inputs are written only now, because the allocation above gives their tensors memory.
    causal_lm::set_prefill_inputs(g, t_max, hp.dec_hidden_size, ok, prompts, embeddings, t_enc,
                                  static_cast<size_t>(prefix_len));
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Sized before the read, which writes straight into it. One 32-bit index per slot is copied,
    // 16 bytes for four utterances, instead of whole rows of logits. Entries of slots that are not
    // ok carry no meaning.
    first_tokens.assign(n, 0);
    ggml_backend_tensor_get(g.argmax, first_tokens.data(), 0, n * sizeof(int32_t));
    return TRANSCRIBE_OK;
}

// Builds a result without touching the session. It covers only the text, language and duration;
// the caller adds the times and any truncation status.
void make_batch_result(BatchResult& out, const QwenAsrModel& m, const std::vector<int32_t>& tokens,
                       const std::vector<int32_t>* hint, int32_t n_samples) {
    out = BatchResult{};
    // Works on a copy, so the caller's list keeps its end token. Only a final end token is
    // removed, and an empty list is left alone.
    std::vector<int32_t> ids = tokens;
    if (!ids.empty() && ids.back() == m.eos_id) ids.pop_back();
    const std::string raw = m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
    ParsedOutput parsed = parse_output(raw, hint == nullptr);
    out.language = std::move(parsed.language);
    out.raw_text = raw;
    // Copied rather than moved, since the segment below takes over the same string.
    out.full_text = parsed.text;
    out.timestamp_kind = 0;
    out.result_valid = true;
    out.status = TRANSCRIBE_OK;
    Segment seg;
    seg.text = std::move(parsed.text);
    const int32_t rate = m.hparams.fe_sample_rate;
    // The same duration rule as in the single run: 64-bit arithmetic, and 0 when the rate is not
    // positive.
    seg.t1_ms = rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
    out.segments.push_back(std::move(seg));
}

// Takes the batched path only when the helper gives no answer of its own; otherwise the helper's
// status is returned unchanged.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    if (const auto answer = causal_lm::answer_before_batch<QwenAsrSession, QwenAsrModel>(
            session, pcm, n_samples, n, params, run, true)) {
        return *answer;
    }
    auto& s = *static_cast<QwenAsrSession*>(session);
    return run_batched(s, model_of(s), pcm, n_samples, n, params);
}

}  // namespace transcribe::qwen3_asr
