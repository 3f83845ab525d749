// The single-utterance Qwen3-ASR run.
#include "engine/models/qwen3_asr/qwen3_asr_run.h"

#include <algorithm>
#include <cmath>

#include "engine/core/decode/causal_greedy.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/models/qwen3_asr/qwen3_asr_decoder.h"
#include "engine/models/qwen3_asr/qwen3_asr_encoder.h"
#include "ggml-backend.h"

namespace transcribe::qwen3_asr {
namespace {

// Transcribes one utterance: the samples become mel features, the encoder turns those into audio
// rows, a prompt is built around them, and the decoder prefills that prompt and then picks tokens
// greedily until it stops. The stages hand data on through the session (mel, enc_out, the KV
// cache, the compute context and scheduler), so their order is fixed. The cache must exist before
// the prefill graph is built on it, and the steps continue from what the prefill wrote there.
// Result fields are filled in only after decoding succeeds.
double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// Phase times of one run, for the profile line.
struct Phases {
    // All times are microseconds. enc_compute is a part of enc_total, and the step_ times are
    // parts of steps, so adding every field would count work twice.
    int64_t mel = 0, enc_compute = 0, enc_total = 0, prefill_build = 0, prefill_compute = 0, logits = 0,
            steps = 0, step_set = 0, step_compute = 0, step_get = 0;
    int32_t n_steps = 0;
};

// Phases that are not timed apart are printed as literal zeros. The encoder's build time is a
// difference: with enc_total at 50000 and enc_compute at 45000, enc_build shows 5.00 ms.
void log_profile(const Phases& p, int32_t enc_floats, int32_t t_prompt, int32_t vocab) {
    // A run whose first token is already the end token takes no steps, so the per-step averages
    // become 0 instead of dividing by zero.
    const double per = p.n_steps > 0 ? 1.0 / p.n_steps : 0.0;
    const int64_t sum = p.mel + p.enc_total + p.prefill_build + p.prefill_compute + p.logits + p.steps;
    log_printf(
        kLogDebug,
        "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched "
        "+ uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
        "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
        "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, "
        "%.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f "
        "ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    "
        "compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum      "
        "        %8.2f ms",
        ms(p.mel), ms(p.enc_total - p.enc_compute), ms(p.enc_compute), 0.0, enc_floats, ms(p.prefill_build),
        ms(p.prefill_compute), t_prompt, ms(p.logits), vocab, ms(p.steps), p.n_steps, ms(p.steps) * per, 0.0,
        0.0, 0.0, 0.0, 0.0, 0.0, ms(p.step_set), ms(p.step_set) * per, ms(p.step_compute),
        ms(p.step_compute) * per, ms(p.step_get), ms(p.step_get) * per, ms(sum));
}

// Holds the state of a single run. It keeps references, so the session and model must outlive it,
// and a new object is needed per run because the times and tokens start out empty.
class SingleRun {
public:
    SingleRun(QwenAsrSession& s, const QwenAsrModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples, const transcribe_run_params* params);

private:
    transcribe_status prepare_cache(int32_t n_kv);
    transcribe_status prefill(const std::vector<int32_t>& ids, int32_t t_enc, int32_t prefix_len,
                              int32_t* first);
    transcribe_status decode(int32_t t_prompt, int32_t first);

    QwenAsrSession& s_;
    const QwenAsrModel& m_;
    const Hparams& hp_;
    Phases phases_;
    // The prefill's token comes first, then one per step. An end token stays last until run()
    // removes it for text decoding.
    std::vector<int32_t> tokens_;
};

// Checks what is cheap before any audio work, then drives the stages in order, returning the first
// failing status. Running out of token budget is different: the text is still stored and marked
// valid, and only the returned status reports the cut.
transcribe_status SingleRun::run(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    std::vector<int32_t> hint;
    // Null parameters, a null language and an empty string all count as no hint.
    const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    if (hinted) {
        if (transcribe_status st = language_hint_tokens(m_.vocab, params->language, hint);
            st != TRANSCRIBE_OK)
            return st;
    }
    if (!m_.frontend.has_value()) {
        log_printf(kLogError, "qwen3_asr run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Cleared before the first stage, so a run that fails from here on does not leave the previous
    // run's values in them.
    s_.first_logits.clear();
    s_.generated.clear();

    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fe =
        m_.frontend->compute(pcm, static_cast<size_t>(n_samples), &s_.mel, &n_mels, &n_frames, s_.n_threads);
    if (fe != 0) {
        log_printf(kLogError, "qwen3_asr run: MelFrontend::compute failed (%s)",
                   transcribe_status_string(static_cast<transcribe_status>(fe)));
        return static_cast<transcribe_status>(fe);
    }
    s_.frontend_us = ggml_time_us() - t0;
    phases_.mel = s_.frontend_us;
    if (n_mels != hp_.enc_num_mel_bins) {
        log_printf(kLogError, "qwen3_asr run: front end gave %d mel bins, the encoder takes %d", n_mels,
                   hp_.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (debug::dump_active()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s_.mel.data(), static_cast<int64_t>(s_.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }

    t0 = ggml_time_us();
    int32_t t_enc = 0;
    // Leaves the audio rows in s_.enc_out, where prefill() picks them up, and their number in
    // t_enc.
    if (transcribe_status st = encode_single(s_, n_mels, n_frames, &t_enc); st != TRANSCRIBE_OK) return st;
    phases_.enc_total = ggml_time_us() - t0;
    phases_.enc_compute = s_.encoder_us;
    // The decoder time starts here, so it also covers the prompt, the cache, the prefill and the
    // output parse.
    const int64_t decode_start = ggml_time_us();

    std::vector<int32_t> ids;
    std::vector<int64_t> placeholders;
    build_prompt(hp_, m_.chat_ids, t_enc, hinted ? &hint : nullptr, ids, placeholders);
    const int32_t t_prompt = static_cast<int32_t>(ids.size());
    // The index of the first audio placeholder equals the number of prompt tokens before the
    // audio. front() needs at least one placeholder.
    const int32_t prefix_len = static_cast<int32_t>(placeholders.front());
    const int32_t limit = context_limit(s_);
    // The whole output budget must fit behind the prompt: 500 prompt tokens need a context of at
    // least 756. The sum is widened to 64 bits so that it cannot overflow.
    if (static_cast<int64_t>(limit) < static_cast<int64_t>(t_prompt) + kMaxNewTokens) {
        log_printf(
            kLogError,
            "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
            "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
            "split it into segments.",
            t_enc, t_prompt - t_enc, limit, t_prompt + kMaxNewTokens);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    if (transcribe_status st = prepare_cache(kv_length(t_prompt + kMaxNewTokens, limit)); st != TRANSCRIBE_OK)
        return st;
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;

    int32_t first = 0;
    if (transcribe_status st = prefill(ids, t_enc, prefix_len, &first); st != TRANSCRIBE_OK) return st;
    if (transcribe_status st = decode(t_prompt, first); st != TRANSCRIBE_OK) return st;

    // decode() stores the first token before anything else, so back() is valid here. Any last
    // token other than the end token means that a limit stopped the loop.
    const bool truncated = tokens_.back() != m_.eos_id;
    if (truncated) {
        s_.truncated = true;
        log_printf(
            kLogWarn,
            "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int32_t>(tokens_.size()));
    }
    // Copied before the end token is popped, because the session keeps that token while the text
    // must not contain it.
    s_.generated = tokens_;
    if (!truncated) tokens_.pop_back();
    const std::string raw = m_.vocab.decode(tokens_.data(), static_cast<int32_t>(tokens_.size()));
    const ParsedOutput parsed = parse_output(raw, !hinted);
    s_.raw_text = raw;
    // When the parse yields no language, the session's value is left as it is.
    if (!parsed.language.empty()) s_.language = parsed.language;
    s_.full_text = parsed.text;
    s_.decoder_us = ggml_time_us() - decode_start;
    s_.timestamp_kind = 0;
    s_.result_valid = true;
    Segment seg;
    seg.text = parsed.text;
    // Widened before multiplying, since more than 2147483 samples times 1000 would overflow 32
    // bits. At a rate of 16000, 48000 samples give 3000 ms; a rate of zero gives 0.
    seg.t1_ms = hp_.fe_sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / hp_.fe_sample_rate : 0;
    s_.segments.push_back(std::move(seg));
    if (env_flag(env::kPerfDebug)) {
        log_profile(phases_, static_cast<int32_t>(s_.enc_out.size()), t_prompt, hp_.dec_vocab_size);
    }
    return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// Makes s_.kv hold at least n_kv positions. A cache of 1024 is kept for a request of 756 and
// replaced for one of 1200, so its length may exceed what was asked.
transcribe_status SingleRun::prepare_cache(int32_t n_kv) {
    KvCache& kv = s_.kv;
    if (kv.k != nullptr && kv.n_ctx >= n_kv) {
        // Wipes the keys and values an earlier utterance left in the reused cache.
        ggml_backend_buffer_clear(kv.buffer, 0);
        return TRANSCRIBE_OK;
    }
    // Freed before the new allocation, so the two caches never need memory at the same time.
    causal_lm::kv_free(kv);
    if (!causal_lm::kv_init(kv, m_.backends.primary, n_kv, hp_.dec_n_kv_heads, hp_.dec_head_dim,
                            hp_.dec_n_layers, kv_type_for_precision(s_.kv_precision))) {
        log_printf(
            kLogError,
            "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
            "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
            n_kv, hp_.dec_n_kv_heads, hp_.dec_head_dim, hp_.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Runs the whole prompt through the decoder in one graph, which fills the cache for the steps, and
// picks the first generated token on the host from the logits read back.
transcribe_status SingleRun::prefill(const std::vector<int32_t>& ids, int32_t t_enc, int32_t prefix_len,
                                     int32_t* first) {
    const int64_t t0 = ggml_time_us();
    const int32_t t_prompt = static_cast<int32_t>(ids.size());
    const bool dumps = debug::dump_active();
    uint32_t flags = s_.use_flash_dec ? causal_lm::kFlash : 0u;
    // The next token depends on the last position alone, so the other rows are asked for only when
    // dumps are active.
    if (!dumps) flags |= causal_lm::kLastRowOnly;
    // The prompt is split into the tokens before the audio, the audio rows and the rest: 500
    // tokens with 9 in front and 480 audio rows leave 11 behind.
    const causal_lm::PrefillGraph g =
        causal_lm::build_prefill_graph(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv, t_prompt, t_enc,
                                       prefix_len, t_prompt - prefix_len - t_enc, flags, kPrefillNames);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The graph has to be placed before the inputs are set, as its tensors have no memory to write
    // to until then.
    if (!causal_lm::place_prefill(s_, g.graph, t_prompt, kWho)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // The encoder's rows are dec_hidden_size wide: its output width is checked equal at load.
    causal_lm::set_prompt_inputs(g.input_ids, g.audio_in, g.positions, g.attn_mask, ids, s_.enc_out.data(),
                                 t_enc, hp_.dec_hidden_size);
    phases_.prefill_build = ggml_time_us() - t0;

    const int64_t t1 = ggml_time_us();
    const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "qwen3_asr run: prefill graph compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    phases_.prefill_compute = ggml_time_us() - t1;
    if (dumps) causal_lm::dump_prefill_taps(g, false);
    const int64_t t2 = ggml_time_us();
    s_.first_logits.resize(static_cast<size_t>(hp_.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, s_.first_logits.data(), 0, s_.first_logits.size() * sizeof(float));
    // The lowest index wins a tie.
    *first = first_argmax(s_.first_logits);
    phases_.logits = ggml_time_us() - t2;
    return TRANSCRIBE_OK;
}

// Continues from a prefilled cache, building one step graph and running it once per token. It ends
// at the end token, at the token budget or at the end of the cache, and leaves at least one token
// in tokens_.
transcribe_status SingleRun::decode(int32_t t_prompt, int32_t first) {
    const int64_t t0 = ggml_time_us();
    tokens_.assign(1, first);
    if (first == m_.eos_id) return TRANSCRIBE_OK;
    // Bounded by the length of the cache in use, which can be larger than the one this run
    // requested.
    const int32_t n_kv = kv_length(t_prompt + kMaxNewTokens, s_.kv.n_ctx);
    // Resets or replaces the context that described the prefill graph, so that graph's tensors
    // must not be used after this; the logits were copied out before.
    if (new_compute_ctx(s_, 8) != TRANSCRIBE_OK) {
        log_printf(kLogError, "qwen3_asr step: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const causal_lm::StepGraph g = causal_lm::build_step_graph(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv,
                                                               n_kv, s_.use_flash_dec, kWho);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError,
                   "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The prompt's positions are open; each step opens its own. The step's
    // input upload and argmax read-back count as its compute.
    GreedyStepGraph step(s_, s_.batch_sched, {g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph},
                         n_kv, t_prompt);
    // The cache slot for the token fed next. A prompt of 500 fills positions 0 to 499, so the
    // first generated token goes to 500.
    int32_t pos = t_prompt;
    const int32_t end = std::max(n_kv, t_prompt);
    // The prefill's token counts towards the budget, so 256 tokens take at most 255 steps, and the
    // last token is not fed back.
    while (tokens_.back() != m_.eos_id && static_cast<int32_t>(tokens_.size()) < kMaxNewTokens && pos < end) {
        // Polled before each step, so an abort waits for one step at most; the tokens so far are
        // dropped.
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t t = ggml_time_us();
        int32_t next = 0;
        const ggml_status status = step.step(tokens_.back(), pos, next);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "qwen3_asr step: graph compute failed (%d)", static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        phases_.step_compute += ggml_time_us() - t;
        tokens_.push_back(next);
        ++phases_.n_steps;
        ++pos;
    }
    phases_.steps = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

}  // namespace

// Entry point for one utterance; a session or input that run_session turns down is reported as an
// invalid argument.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    QwenAsrSession* s = run_session<QwenAsrSession, QwenAsrModel>(session, pcm, n_samples, RunNeeds::backend);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const QwenAsrModel& m = model_of(*s);
    return SingleRun(*s, m).run(pcm, n_samples, params);
}

}  // namespace transcribe::qwen3_asr
