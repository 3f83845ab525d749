// The single-utterance MOSS run: fixed windows through the encoder, one
// adaptor pass, the prompt with its time markers prefilled in one graph or
// in chunks, greedy steps on one reused step graph, and the markup parsed
// into segments and speakers.
#include "engine/models/moss/moss_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "engine/core/decode/causal_greedy.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/thread_governor.h"
#include "engine/models/moss/moss_graphs.h"
#include "engine/models/moss/moss_markup.h"
#include "ggml-backend.h"

namespace transcribe::moss {
namespace {

// Installs the profiling callback for one run and removes it on every exit:
// the tables it points at live only as long as the run.
class ProfileGuard {
public:
    ProfileGuard() = default;
    ~ProfileGuard() { stop(); }
    ProfileGuard(const ProfileGuard&) = delete;
    ProfileGuard& operator=(const ProfileGuard&) = delete;

    // Remembers the scheduler so that stop() can later detach from the same one. The caller must
    // have made that scheduler already, and the table must stay alive until stop() or the
    // destructor runs.
    void start(ggml_backend_sched_t sched, MossProfileTable* table) {
        sched_ = sched;
        watch_.emplace();
        ggml_backend_sched_set_eval_callback(sched_, &profile_eval_callback, table);
    }
    // Does nothing unless start() ran, so run() can call it without checking whether profiling is
    // on.
    void switch_to(MossProfileTable* table) {
        if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, &profile_eval_callback, table);
    }
    // Can be called twice: run() stops before it prints the tables, and the destructor then finds
    // a null scheduler and leaves the callback alone.
    void stop() {
        if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
        sched_ = nullptr;
        watch_.reset();
    }
    bool active() const { return sched_ != nullptr; }

private:
    ggml_backend_sched_t sched_ = nullptr;
    // The callback sees every node only while graphs keep ggml's own path.
    std::optional<NodeWatchScope> watch_;
};

double ms(int64_t us) {
    return static_cast<double>(us) / 1000.0;
}

// Takes the step times by value because it sorts them. Returning on an empty list keeps the
// divisions by n, n - 1 and steps.back() valid; it is empty when the first token already ended the
// output.
void log_step_profile(std::vector<int64_t> steps, int64_t input_us, int64_t argmax_us) {
    if (steps.empty()) return;
    std::sort(steps.begin(), steps.end());
    const size_t n = steps.size();
    int64_t total = 0;
    for (int64_t s : steps) total += s;
    // Picks the sample at index (n - 1) * q, rounded down, without interpolation. With five steps,
    // p50 reads index 2, while p90 (3.6) and p99 (3.96) both read index 3, so on short runs the
    // high percentiles can coincide.
    auto pct = [&](double q) {
        return ms(steps[std::min(n - 1, static_cast<size_t>(static_cast<double>(n - 1) * q))]);
    };
    log_printf(
        kLogDebug,
        "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
        ms(total), ms(total) / static_cast<double>(n), pct(0.50), pct(0.90), pct(0.99), ms(steps.back()));
    log_printf(
        kLogDebug,
        "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
        ms(input_us), ms(input_us) / static_cast<double>(n), ms(argmax_us),
        ms(argmax_us) / static_cast<double>(n));
}

// State of one utterance's run. It holds references to the session and model, so both must outlive
// it, and a fresh object per run starts with no tokens and zeroed timers.
class SingleRun {
public:
    SingleRun(MossSession& s, const MossModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples, const transcribe_run_params* params);

private:
    transcribe_status prefill_single(const std::vector<int32_t>& ids, const Injection& inj, bool dumps);
    transcribe_status decode(int32_t t_prompt, int32_t max_new, int32_t need, bool dumps, bool profiling);

    MossSession& s_;
    const MossModel& m_;
    const Hparams& hp_;
    // Starts with the token chosen from the prefill logits, so decode() finds at least one entry
    // and the count is one more than the steps computed.
    std::vector<int32_t> tokens_;
    std::vector<int64_t> step_us_;
    int64_t input_us_ = 0, argmax_us_ = 0;
};

transcribe_status too_long(int32_t t_prompt, int32_t limit) {
    log_printf(kLogError, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.",
               t_prompt, kGenerationReserve, limit);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
}

// Takes one utterance from samples to written result: length checks, encoding, cache setup,
// prefill, greedy steps, then text. An early error return leaves s_.generated empty, because it is
// filled after decode() has succeeded.
transcribe_status SingleRun::run(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    const bool dumps = debug::dump_active();
    s_.first_logits.clear();
    s_.generated.clear();
    const int32_t limit = context_limit(s_, hp_);
    // An utterance whose prompt cannot fit is refused before any encoding.
    const int64_t expected = utterance_token_count(hp_, n_samples);
    // Checked in 64 bits before the count is narrowed for build_prompt; past this point it fits in
    // int32_t because the limit does. The reported value is clamped for the same reason.
    if (expected > limit)
        return too_long(static_cast<int32_t>(std::min<int64_t>(expected, INT32_MAX)), limit);
    // A trial prompt for the expected audio count shows the full length, time markers included,
    // before the encoder does any work. With a limit of 4096, a prompt of 3840 tokens just fits
    // beside the reserve of 256, and 3841 is refused.
    if (const AudioRun probe = build_prompt(hp_, static_cast<int32_t>(expected));
        static_cast<int64_t>(probe.ids.size()) + kGenerationReserve > limit) {
        return too_long(static_cast<int32_t>(probe.ids.size()), limit);
    }

    // Declared before the guard on purpose: locals are destroyed in reverse order, so the callback
    // is detached before the tables it writes to disappear, on early returns too.
    MossProfileTable encode_table, decode_table;
    ProfileGuard profile;
    const bool profiling = env_flag("TRANSCRIBE_PERF_DEBUG");
    if (profiling) {
        // The callback is attached to the scheduler, so it has to exist here, earlier than
        // encode() would ask for it.
        if (transcribe_status st = ensure_scheduler(s_, m_); st != TRANSCRIBE_OK) return st;
        profile.start(s_.batch_sched, &encode_table);
    }
    int32_t t_enc = 0;
    if (transcribe_status st =
            encode(s_, m_, pcm, n_samples, true, s_.audio, t_enc, s_.frontend_us, s_.encoder_us);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const int64_t decode_start = ggml_time_us();
    profile.switch_to(&decode_table);

    // Built again from the token count the encoder really delivered. Each audio position takes one
    // row of s_.audio, so the two counts must agree before anything is injected, and the length
    // limit is tested again on this final prompt.
    const AudioRun prompt = build_prompt(hp_, t_enc);
    if (prompt.positions.size() != static_cast<size_t>(t_enc)) {
        log_printf(kLogError, "moss run: audio_positions(%zu) != T_enc(%d)", prompt.positions.size(), t_enc);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t t_prompt = static_cast<int32_t>(prompt.ids.size());
    if (static_cast<int64_t>(t_prompt) + kGenerationReserve > limit) return too_long(t_prompt, limit);
    // The output budget grows with the audio: up to 64 audio tokens give 256, 65 give 258 and 500
    // give 1128. The two branches meet at 64, since 2 * 64 + 128 is 256. The cap by the remaining
    // context cannot push it below 256, because the check above has left at least
    // kGenerationReserve positions free.
    int32_t max_new = t_enc > 64 ? 2 * t_enc + 128 : 256;
    max_new = std::min(max_new, limit - t_prompt);
    const int32_t need = t_prompt + max_new;
    const int32_t n_ctx = causal_lm::pick_n_kv(need, limit);
    // A cache that is already large enough is kept and zeroed, which saves an allocation and drops
    // the previous utterance's contents. Otherwise the old one is freed before the larger one is
    // allocated, so the two do not occupy memory together.
    if (s_.kv.k != nullptr && s_.kv.n_ctx >= n_ctx) {
        ggml_backend_buffer_clear(s_.kv.buffer, 0);
    } else {
        causal_lm::kv_free(s_.kv);
        if (!causal_lm::kv_init(s_.kv, m_.backends.primary, n_ctx, hp_.dec_n_kv_heads, hp_.dec_head_dim,
                                hp_.dec_n_layers, kv_type_for_precision(s_.kv_precision))) {
            log_printf(kLogError, "moss run: KV cache allocation failed (n_ctx=%d)", n_ctx);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    if (transcribe_status st = ensure_scheduler(s_, m_); st != TRANSCRIBE_OK) return st;
    const int32_t chunk = causal_lm::prefill_chunk_size();
    // Covers the whole prompt, with hidden_size floats of audio and one keep value per position.
    // Both prefill paths read from it, and the chunked one takes slices at the matching offsets.
    const Injection inj = inject_audio(hp_.dec_hidden_size, t_prompt, s_.audio, prompt.positions);
    const int64_t prefill_start = ggml_time_us();
    if (t_prompt > chunk) {
        if (dumps) {
            log_printf(
                kLogWarn,
                "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                "(per-chunk hidden states have no single-shot counterpart)",
                t_prompt, chunk);
        }
        if (transcribe_status st =
                prefill_chunked(s_, m_, prompt.ids, inj.audio_dense, inj.keep_mask, chunk, s_.first_logits);
            st != TRANSCRIBE_OK) {
            return st;
        }
    } else if (transcribe_status st = prefill_single(prompt.ids, inj, dumps); st != TRANSCRIBE_OK) {
        return st;
    }
    const int64_t prefill_us = ggml_time_us() - prefill_start;
    // The prefill logits already decide the first output token; decode() continues from it. It
    // therefore counts towards max_new.
    const int32_t first = first_argmax(s_.first_logits);
    tokens_.assign(1, first);
    if (transcribe_status st = decode(t_prompt, max_new, need, dumps, profiling); st != TRANSCRIBE_OK)
        return st;
    // The session keeps the ids with the end token if one was produced, while the text is decoded
    // without it. tokens_ has at least one entry here, so back() is valid.
    s_.generated = tokens_;
    if (tokens_.back() == m_.eos_id) tokens_.pop_back();
    const std::string raw = m_.vocab.decode(tokens_.data(), static_cast<int32_t>(tokens_.size()));
    s_.decoder_us = ggml_time_us() - decode_start;
    if (profiling) {
        profile.stop();
        log_printf(kLogDebug,
                   "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  "
                   "(decoder_use_flash=%d encoder_use_flash=%d)",
                   ms(s_.frontend_us), ms(s_.encoder_us), ms(s_.decoder_us), s_.use_flash_dec ? 1 : 0,
                   s_.use_flash_enc ? 1 : 0);
        log_printf(kLogDebug, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
                   ms(prefill_us), static_cast<int32_t>(step_us_.size()), t_prompt, t_enc);
        log_step_profile(step_us_, input_us_, argmax_us_);
        print_op_profile("ENCODE", encode_table);
        print_op_profile("DECODE", decode_table);
    }
    const int32_t rate = hp_.fe_sample_rate;
    // The product is formed in 64 bits, since n_samples * 1000 overflows int32_t beyond about 2.1
    // million samples. For example, 48000 samples at a rate of 16000 give 3000 ms; a rate of zero
    // gives a duration of 0 instead of a division by zero.
    write_result(s_, params, raw, rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0);
    s_.result_valid = true;
    // Truncation is reported as an error code, yet the partial result has been written and marked
    // valid, so a caller can still read it.
    return s_.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// Runs the whole prompt through one graph, filling the cache and s_.first_logits. The graph must
// be placed before the inputs are set, because its tensors have no memory until then. Without
// dumps, kLastRowOnly limits the logits to the last row, which is what picks the first token.
transcribe_status SingleRun::prefill_single(const std::vector<int32_t>& ids, const Injection& inj,
                                            bool dumps) {
    const int32_t t = static_cast<int32_t>(ids.size());
    if (causal_lm::renew_graph_ctx(s_, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    uint32_t flags = s_.use_flash_dec ? causal_lm::kFlash : 0u;
    if (!dumps) flags |= causal_lm::kLastRowOnly;
    const PrefillGraph g = causal_lm::build_prefill_graph_dense(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv,
                                                                t, flags, kPrefillNames);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!causal_lm::place_prefill(s_, g.graph, t, kWho)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, inj.audio_dense.data(), 0, inj.audio_dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep, inj.keep_mask.data(), 0, inj.keep_mask.size() * sizeof(float));
    causal_lm::set_causal_inputs(g.positions, g.attn_mask, t);
    if (transcribe_status st = causal_lm::compute_prefill(s_, g, hp_.dec_vocab_size, kWho, s_.first_logits);
        st != TRANSCRIBE_OK)
        return st;
    if (dumps) causal_lm::dump_prefill_taps(g, false);
    return TRANSCRIBE_OK;
}

// Extends tokens_ greedily until the end token, the budget or the window's end. It needs a
// finished prefill: the cache must hold positions 0 to t_prompt - 1 and tokens_ the first token.
// One graph with a fixed window is built and placed once; the steps change just its four inputs.
transcribe_status SingleRun::decode(int32_t t_prompt, int32_t max_new, int32_t need, bool dumps,
                                    bool profiling) {
    const int32_t n_kv = step_window(need, s_.kv.n_ctx);
    if (causal_lm::renew_graph_ctx(s_, 8) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    const StepGraph g = causal_lm::build_step_graph(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv, n_kv,
                                                    s_.use_flash_dec, "moss");
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // An utterance whose first token is the end token is complete, not truncated, so no step runs.
    if (tokens_.back() == m_.eos_id) return TRANSCRIBE_OK;
    // Starts with every cache slot blocked; the loop opens slots as they gain contents, so
    // attention does not reach unwritten ones.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // The loop tests for equality with end, so end must not lie below the starting position, or
    // the test would be passed over. The max with t_prompt ensures that even when the window is
    // smaller than the prompt.
    const int32_t end = std::max(n_kv, t_prompt);
    for (int32_t i = t_prompt;; ++i) {
        // Tested before a step, so a budget of 256 allows 255 steps after the prefill token. An
        // end token that arrives as the last permitted one leaves the loop below and does not
        // count as truncation.
        if (static_cast<int32_t>(tokens_.size()) >= max_new || i == end) {
            s_.truncated = true;
            log_printf(kLogWarn, "moss run: output truncated at %d tokens",
                       static_cast<int32_t>(tokens_.size()));
            break;
        }
        const int64_t t0 = ggml_time_us();
        const int32_t id = tokens_.back();
        const int64_t slot = i;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &i, 0, sizeof i);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        // The first step opens the prompt's slots and its own: with t_prompt = 100, slots 0 to
        // 100. Each later step opens one more, 101 and so on, since earlier openings stay in the
        // host copy.
        if (i == t_prompt) {
            std::fill_n(mask.begin(), std::min(t_prompt + 1, n_kv), open);
        } else {
            mask[static_cast<size_t>(i)] = open;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = ggml_time_us();
        if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "moss step: graph compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const int64_t t2 = ggml_time_us();
        // The size is read before this step's token is added, so this is the eighth step, whose
        // logits choose the ninth token.
        if (dumps && tokens_.size() == 8) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.logits_raw.gen%d", 8);
            debug::dump_tensor(name, g.logits, "dec.logits_raw.gen");
        }
        int32_t next = 0;
        // The graph computes the argmax itself, so one integer is read back per step rather than a
        // row of vocabulary size.
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (profiling) {
            input_us_ += t1 - t0;
            step_us_.push_back(t2 - t1);
            argmax_us_ += ggml_time_us() - t2;
        }
        tokens_.push_back(next);
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (next == m_.eos_id) break;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Encodes the samples window by window, joins the real part of the outputs and passes them once
// through the adaptor. On success audio holds t_enc rows of dec_hidden_size floats. The two timers
// are added to, not reset, so the caller sets their starting values. It overwrites s.mel and the
// session's graph context.
transcribe_status encode(MossSession& s, const MossModel& m, const float* pcm, int32_t n, bool dump,
                         std::vector<float>& audio, int32_t& t_enc, int64_t& frontend_us,
                         int64_t& encoder_us) {
    const Hparams& hp = m.hparams;
    if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_OK) return st;
    if (n <= 0) {
        log_printf(kLogError, "moss encode: bad T_trim_total=%d", 0);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t W = window_samples(hp);
    const size_t d = static_cast<size_t>(hp.enc_d_model);
    std::vector<float> trimmed, buffer, out;
    for (int64_t start = 0; start < n; start += W) {
        const int64_t real = std::min<int64_t>(n - start, W);
        // Counts tokens from the real samples, not from the padded window, so silence added to the
        // last window yields no audio tokens.
        const int32_t keep = audio_token_count(hp, real);
        if (keep <= 0) {
            log_printf(kLogError, "moss encode: degenerate token_len for chunk (real_len=%d)",
                       static_cast<int32_t>(real));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Refilled with zeros for each window, so the encoder gets the full length and a short
        // last window carries nothing over from the one before. Audio of 2.5 windows takes three
        // passes, the last one half zeros.
        buffer.assign(static_cast<size_t>(W), 0.0f);
        std::copy_n(pcm + start, real, buffer.begin());
        const int64_t t0 = ggml_time_us();
        int32_t mels = 0, frames = 0;
        const int32_t fe =
            m.frontend->compute(buffer.data(), buffer.size(), &s.mel, &mels, &frames, s.n_threads);
        if (fe != 0) {
            log_printf(kLogError, "moss encode: mel compute failed (%s)",
                       transcribe_status_string(static_cast<transcribe_status>(fe)));
            return static_cast<transcribe_status>(fe);
        }
        frontend_us += ggml_time_us() - t0;
        if (mels != hp.enc_num_mel_bins) {
            log_printf(kLogError, "moss encode: mel bins %d != %d", mels, hp.enc_num_mel_bins);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const bool first = start == 0;
        if (first && dump && debug::dump_active()) {
            const int64_t shape[2] = {mels, frames};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                                 "frontend.mel.norm");
        }
        if (causal_lm::renew_graph_ctx(s, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
        const EncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, hp, frames, s.use_flash_enc);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!sched_alloc_fresh(s.batch_sched, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
        const int64_t t1 = ggml_time_us();
        if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "moss encode: encoder graph compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        encoder_us += ggml_time_us() - t1;
        if (first && dump) {
            debug::dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
            debug::dump_tensor("enc.block.0.out", g.block0, "enc.block.0");
            debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
            debug::dump_tensor("enc.ln_post.out", g.out, "enc.ln_post");
        }
        const int64_t t_whisper = g.out->ne[1];
        // One audio token is merged from hp.merge encoder columns. With a merge of 4, 100 tokens
        // keep the first 400 columns and the rest is dropped. The check below keeps the copy
        // inside out, which holds t_whisper columns of d floats.
        const int64_t keep_cols = static_cast<int64_t>(keep) * hp.merge;
        if (t_whisper < keep_cols) {
            log_printf(kLogError, "moss encode: keep_cols=%d > T_whisper=%d", static_cast<int32_t>(keep_cols),
                       static_cast<int32_t>(t_whisper));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        out.resize(static_cast<size_t>(t_whisper) * d);
        ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
        trimmed.insert(trimmed.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(keep_cols * d));
    }
    const int64_t t_trim = static_cast<int64_t>(trimmed.size() / d);
    if (t_trim <= 0 || t_trim > INT32_MAX || t_trim % hp.merge != 0) {
        log_printf(kLogError, "moss encode: bad T_trim_total=%d", static_cast<int32_t>(t_trim));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (causal_lm::renew_graph_ctx(s, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    // A single pass over the joined windows. Since each window contributed a multiple of hp.merge
    // columns, no merged group mixes columns from two windows. With a merge of 4, windows of 1500
    // and 500 columns give 2000 columns and 500 tokens.
    const AdaptorGraph g = build_adaptor_graph(s.batch_ctx, m.weights, hp, static_cast<int32_t>(t_trim));
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.in, trimmed.data(), 0, trimmed.size() * sizeof(float));
    const int64_t t1 = ggml_time_us();
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "moss encode: adaptor graph compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    encoder_us += ggml_time_us() - t1;
    if (dump) {
        debug::dump_tensor("enc.merge.out", g.merged, "enc.merge");
        debug::dump_tensor("enc.adaptor.out", g.out, "enc.adaptor");
    }
    t_enc = static_cast<int32_t>(t_trim / hp.merge);
    audio.resize(static_cast<size_t>(t_enc) * static_cast<size_t>(hp.dec_hidden_size));
    ggml_backend_tensor_get(g.out, audio.data(), 0, audio.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Prefills a long prompt in order, each chunk attending to the earlier ones through the cache. The
// chunk size must be positive. Logits are built and read for the last chunk alone, as only the
// prompt's final position selects a token.
transcribe_status prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& ids,
                                  const std::vector<float>& audio_dense, const std::vector<float>& keep_mask,
                                  int32_t chunk, std::vector<float>& logits) {
    const Hparams& hp = m.hparams;
    const int32_t t = static_cast<int32_t>(ids.size());
    const int32_t chunks = (t + chunk - 1) / chunk;
    log_printf(kLogDebug, "moss prefill: %d tokens in %d chunks of %d", t, chunks, chunk);
    const size_t H = static_cast<size_t>(hp.dec_hidden_size);
    for (int32_t i = 0; i < chunks; ++i) {
        // For 2500 tokens in chunks of 1024, n_past is 0, 1024 and 2048, len is 1024, 1024 and
        // 452, and n_kv is 1024, 2048 and 2500.
        const int32_t n_past = i * chunk, len = std::min(chunk, t - n_past), n_kv = n_past + len;
        const bool last = i == chunks - 1;
        if (causal_lm::renew_graph_ctx(s, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
        const ChunkGraph g = causal_lm::build_chunk_graph_dense(
            s.batch_ctx, decoder(m.weights, hp), s.kv, len, n_kv, s.use_flash_dec, last, kPrefillNames);
        if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
            log_printf(kLogError, "moss prefill: chunk %d/%d graph alloc failed", i + 1, chunks);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        ggml_backend_tensor_set(g.input_ids, ids.data() + n_past, 0,
                                static_cast<size_t>(len) * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_in, audio_dense.data() + static_cast<size_t>(n_past) * H, 0,
                                static_cast<size_t>(len) * H * sizeof(float));
        ggml_backend_tensor_set(g.keep, keep_mask.data() + n_past, 0,
                                static_cast<size_t>(len) * sizeof(float));
        if (!causal_lm::set_chunk_inputs(g, n_past, len)) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "moss prefill: chunk %d/%d compute failed", i + 1, chunks);
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (last) {
            if (debug::dump_active()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            logits.resize(static_cast<size_t>(hp.dec_vocab_size));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return TRANSCRIBE_OK;
}

// Rounds the need up to a power of two from 1024, then caps it at the cache size: a need of 1500
// gives 2048, or 1800 in a cache of 1800. Doubling in 64 bits cannot overflow for a need near
// INT32_MAX. The cap can make the result smaller than the need, which is why decode() also stops
// at the window's end.
int32_t step_window(int32_t need, int32_t cache_positions) {
    int64_t w = 1024;
    while (w < need) w *= 2;
    return static_cast<int32_t>(std::min<int64_t>(w, cache_positions));
}

// The scheduler calls this twice per node: with ask set before computing it, and again once it is
// done. Answering true to the first call requests the node's result, which makes the scheduler run
// nodes one at a time, so the sums include that overhead. Answering true to the second lets the
// graph continue.
bool profile_eval_callback(ggml_tensor* node, bool ask, void* user) {
    auto* table = static_cast<MossProfileTable*>(user);
    if (table == nullptr || node == nullptr) return true;
    if (ask) {
        table->started_us = ggml_time_us();
        return true;
    }
    const int op = static_cast<int>(node->op);
    // The bounds match the 101 entries that print_op_profile walks; an op outside them is left
    // uncounted.
    if (op >= 0 && op <= 100) {
        table->sum_us[op] += ggml_time_us() - table->started_us;
        table->count[op] += 1;
    }
    return true;
}

void print_op_profile(const char* phase, const MossProfileTable& table) {
    int64_t total = 0;
    for (int64_t v : table.sum_us) total += v;
    log_printf(kLogDebug, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", phase, ms(total));
    int order[101];
    for (int i = 0; i < 101; ++i) order[i] = i;
    // Sorts op numbers by descending time, with ties in op order. This lets the loop below stop at
    // the first op without time, as the rest have none either.
    std::stable_sort(order, order + 101, [&](int a, int b) { return table.sum_us[a] > table.sum_us[b]; });
    for (int op : order) {
        if (table.sum_us[op] <= 0) break;
        const double share =
            total > 0 ? 100.0 * static_cast<double>(table.sum_us[op]) / static_cast<double>(total) : 0.0;
        log_printf(kLogDebug, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
                   op < GGML_OP_COUNT ? ggml_op_name(static_cast<ggml_op>(op)) : "?", ms(table.sum_us[op]),
                   share, static_cast<long long>(table.count[op]));
    }
}

// Entry point for one utterance. run_session checks the arguments and yields the typed session, or
// null when they are unusable. The per-run state ends with the temporary SingleRun, while results
// and reusable caches stay in the session.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    MossSession* s = run_session<MossSession, MossModel>(session, pcm, n_samples, RunNeeds::frontend);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const MossModel& m = model_of(*s);
    return SingleRun(*s, m).run(pcm, n_samples, params);
}

}  // namespace transcribe::moss
