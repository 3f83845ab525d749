// The single-utterance Canary-Qwen run: log-mel features, the encoder and
// projector, one prefill over the whole prompt with the audio spliced in, and
// greedy steps on one reused step graph.
#include "engine/models/canary_qwen/canary_qwen_run.h"

#include <algorithm>
#include <cmath>

#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/canary_qwen/canary_qwen_graphs.h"
#include "engine/models/canary_qwen/canary_qwen_model.h"
#include "ggml-backend.h"

namespace transcribe::canary_qwen {

transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, const float* features,
                         int32_t n_frames, bool quiet, std::vector<float>& audio, int32_t* t_audio,
                         int64_t* encoder_us) {
    const Hparams& hp = m.hparams;
    auto complain = [quiet](const char* text) {
        if (!quiet) log_printf(kLogError, "%s", text);
    };
    if (reset_compute_ctx(s, 32) != TRANSCRIBE_OK) {
        complain("canary_qwen run: ggml_init failed (encoder)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const EncoderGraph g =
        build_encoder_graph(s.batch_ctx, m.weights, hp, n_frames, 2, s.use_flash_enc, m.backend_name.c_str());
    if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s.batch_sched);
    if (!ggml_backend_sched_alloc_graph(s.batch_sched, g.graph)) {
        complain("canary_qwen run: encoder graph allocation failed — out of memory.");
        return quiet ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The features are band-major, exactly the layout of "mel.in".
    ggml_backend_tensor_set(g.mel_in, features, 0,
                            static_cast<size_t>(n_frames) * static_cast<size_t>(hp.num_mels) * sizeof(float));
    const bool dumps = debug::dump_active();
    if (dumps) {
        const int64_t shape[2] = {hp.num_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", features, static_cast<int64_t>(n_frames) * hp.num_mels, shape, 2,
                             "frontend.mel.norm");
    }
    if (g.pos_emb_in != nullptr) {
        const int32_t length = static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2);
        build_rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, length);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
        if (dumps) debug::dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    set_backend_n_threads(s.batch_sched, s.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status status = s.backends.compute(s.batch_sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        if (!quiet)
            log_printf(kLogError, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    *encoder_us += ggml_time_us() - t0;
    if (dumps) {
        debug::dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
        debug::dump_optional("enc.block.0.out", g.block0_out, "encoder.block0");
        if (g.block_mid_out != nullptr)
            debug::dump_tensor(ggml_get_name(g.block_mid_out), g.block_mid_out, "encoder.block_mid");
        if (g.block_last_out != nullptr)
            debug::dump_tensor(ggml_get_name(g.block_last_out), g.block_last_out, "encoder.block_last");
        debug::dump_tensor("enc.final", g.final, "encoder.final");
        debug::dump_tensor("perception.proj.out", g.proj_out, "perception.proj.out");
    }
    *t_audio = static_cast<int32_t>(g.proj_out->ne[1]);
    audio.resize(static_cast<size_t>(*t_audio) * static_cast<size_t>(hp.output_dim));
    ggml_backend_tensor_get(g.proj_out, audio.data(), 0, audio.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

namespace {

// Per-run decoder timings logged at debug level when TRANSCRIBE_PERF_DEBUG is set.
struct Profile {
    bool on = false;
    int64_t prefill_us = 0;
    std::vector<int64_t> input_us, compute_us, argmax_us;

    static double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }
    static double mean_ms(const std::vector<int64_t>& v) {
        int64_t sum = 0;
        for (int64_t x : v) sum += x;
        return v.empty() ? 0.0 : ms(sum) / static_cast<double>(v.size());
    }
    static double total_ms(const std::vector<int64_t>& v) {
        return mean_ms(v) * static_cast<double>(v.size());
    }

    void graph(ggml_cgraph* g) const {
        if (!on) return;
        const int n = ggml_graph_n_nodes(g);
        log_printf(kLogDebug, "[profile_decode] step graph: n_nodes=%d", n);
        int counts[101] = {};
        for (int i = 0; i < n; ++i) {
            const int op = static_cast<int>(ggml_graph_node(g, i)->op);
            if (op >= 0 && op <= 100) ++counts[op];
        }
        for (int op = 0, shown = 0; op <= 100 && shown < 12; ++op) {
            if (counts[op] == 0) continue;
            log_printf(kLogDebug, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                       counts[op]);
            ++shown;
        }
    }

    void report(int32_t t_prompt, int32_t n_kv, bool flash) const {
        if (!on) return;
        const int32_t steps = static_cast<int32_t>(compute_us.size());
        log_printf(kLogDebug, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt,
                   n_kv, steps, flash ? 1 : 0);
        log_printf(kLogDebug, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
        log_printf(kLogDebug,
                   "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
                   total_ms(input_us), total_ms(compute_us), total_ms(argmax_us));
        if (steps == 0) return;
        std::vector<int64_t> sorted = compute_us;
        std::sort(sorted.begin(), sorted.end());
        auto pct = [&](double q) {
            const size_t i = static_cast<size_t>(static_cast<double>(steps - 1) * q);
            return ms(sorted[std::min(i, sorted.size() - 1)]);
        };
        log_printf(
            kLogDebug,
            "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
            mean_ms(compute_us), pct(0.5), pct(0.9), pct(0.99), ms(sorted.front()), ms(sorted.back()));
        log_printf(kLogDebug, "[profile_decode] per-step input_set ms: mean=%.3f", mean_ms(input_us));
        log_printf(kLogDebug, "[profile_decode] per-step argmax_get ms: mean=%.3f", mean_ms(argmax_us));
    }
};

class SingleRun {
public:
    SingleRun(CanaryQwenSession& s, const CanaryQwenModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples);

private:
    transcribe_status prefill(const std::vector<int32_t>& ids, int32_t t_audio);
    transcribe_status decode(int32_t t_prompt, int32_t window);

    CanaryQwenSession& s_;
    const CanaryQwenModel& m_;
    const Hparams& hp_;
    std::vector<int32_t> tokens_;
    Profile profile_;
};

transcribe_status SingleRun::run(const float* pcm, int32_t n_samples) {
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    s_.reset_results();
    s_.first_logits.clear();
    s_.generated.clear();
    int32_t mels = 0, frames = 0;
    const int64_t t0 = ggml_time_us();
    const int32_t fe =
        m_.frontend->compute(pcm, static_cast<size_t>(n_samples), &s_.features, &mels, &frames, s_.n_threads);
    if (fe != 0) {
        log_printf(kLogError, "canary_qwen run: MelFrontend::compute failed (%s)",
                   transcribe_status_string(static_cast<transcribe_status>(fe)));
        return static_cast<transcribe_status>(fe);
    }
    s_.frontend_us = ggml_time_us() - t0;
    int32_t t_audio = 0;
    s_.encoder_us = 0;
    if (transcribe_status st =
            encode(s_, m_, s_.features.data(), frames, false, s_.audio, &t_audio, &s_.encoder_us);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const std::vector<int32_t> ids = build_prompt(m_, t_audio);
    const int32_t t_prompt = static_cast<int32_t>(ids.size());
    const int32_t limit = context_limit(s_);
    const int64_t need = static_cast<int64_t>(t_prompt) + kMaxNewTokens;
    if (need > limit) {
        log_printf(
            kLogError,
            "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within "
            "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
            "or split it into segments.",
            t_audio, t_prompt - t_audio, limit, static_cast<int32_t>(need));
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    const int32_t window = kv_window(need);
    const int32_t size = std::min(window, limit);
    if (s_.kv.k != nullptr && s_.kv.n_ctx >= size) {
        ggml_backend_buffer_clear(s_.kv.buffer, 0);
        s_.kv.n_past = s_.kv.n_filled = 0;
    } else {
        causal_lm::kv_free(s_.kv);
        if (!causal_lm::kv_init(s_.kv, m_.backends.primary, size, hp_.dec_n_kv_heads, hp_.dec_head_dim,
                                hp_.dec_n_layers, kv_type_for_precision(s_.kv_precision))) {
            log_printf(
                kLogError,
                "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
                "layers) — out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                size, hp_.dec_n_kv_heads, hp_.dec_head_dim, hp_.dec_n_layers);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    const int64_t start = ggml_time_us();
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (transcribe_status st = prefill(ids, t_audio); st != TRANSCRIBE_OK) return st;
    const auto first = std::max_element(s_.first_logits.begin(), s_.first_logits.end());
    tokens_.assign(1, static_cast<int32_t>(first - s_.first_logits.begin()));
    const int32_t n_kv = std::min(window, s_.kv.n_ctx);
    if (transcribe_status st = decode(t_prompt, n_kv); st != TRANSCRIBE_OK) return st;
    profile_.report(t_prompt, n_kv, s_.use_flash_dec);
    s_.generated = tokens_;
    if (!tokens_.empty() && tokens_.back() == hp_.eos_id) tokens_.pop_back();
    s_.raw_text = m_.vocab.decode(tokens_.data(), static_cast<int32_t>(tokens_.size()));
    s_.decoder_us = ggml_time_us() - start;
    s_.full_text = s_.raw_text;
    s_.timestamp_kind = 0;
    s_.result_valid = true;
    Segment seg;
    seg.text = s_.full_text;
    seg.t1_ms = hp_.sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / hp_.sample_rate : 0;
    s_.segments.push_back(std::move(seg));
    return s_.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status SingleRun::prefill(const std::vector<int32_t>& ids, int32_t t_audio) {
    const int32_t t = static_cast<int32_t>(ids.size());
    if (reset_compute_ctx(s_, 32) != TRANSCRIBE_OK) {
        log_printf(kLogError, "canary_qwen run: prefill compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const bool dumps = debug::dump_active();
    const int32_t prefix = static_cast<int32_t>(m_.prompt_prefix.size());
    const PrefillGraph g = build_prefill_graph(s_.batch_ctx, m_.weights, hp_, s_.kv, t, t_audio, prefix,
                                               t - prefix - t_audio, s_.use_flash_dec, !dumps);
    if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s_.batch_sched);
    if (!ggml_backend_sched_alloc_graph(s_.batch_sched, g.graph)) {
        log_printf(kLogError,
                   "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.",
                   t);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    if (g.audio_in != nullptr) {
        ggml_backend_tensor_set(g.audio_in, s_.audio.data(), 0,
                                static_cast<size_t>(t_audio) * hp_.dec_hidden_size * sizeof(float));
    }
    std::vector<int32_t> pos(ids.size());
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t);
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    profile_.on = env_flag("TRANSCRIBE_PERF_DEBUG");
    const int64_t t0 = ggml_time_us();
    const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
    profile_.prefill_us = ggml_time_us() - t0;
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "canary_qwen run: prefill compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s_.kv.n_past = s_.kv.n_filled = t;
    if (dumps) {
        debug::dump_tensor("dec.audio_injected", g.audio_injected, "decoder.audio_injected");
        debug::dump_tensor("dec.block.0.out", g.block0, "decoder.block0");
        debug::dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "decoder.block_mid");
        debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "decoder.block_last");
        debug::dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
        debug::dump_tensor("dec.logits_raw.gen0", g.logits, "decoder.logits.gen0");
    }
    s_.first_logits.resize(static_cast<size_t>(hp_.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, s_.first_logits.data(), 0, s_.first_logits.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::decode(int32_t t_prompt, int32_t n_kv) {
    if (reset_compute_ctx(s_, 16) != TRANSCRIBE_OK) {
        log_printf(kLogError, "canary_qwen step: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const StepGraph g = causal_lm::build_step_graph(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv, n_kv,
                                                    s_.use_flash_dec, kWho);
    if (g.graph != nullptr) profile_.graph(g.graph);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(s_.batch_sched);
    if (!ggml_backend_sched_alloc_graph(s_.batch_sched, g.graph)) {
        log_printf(kLogError,
                   "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (tokens_.back() == hp_.eos_id) return TRANSCRIBE_OK;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int32_t p = t_prompt, steps = 0;; ++p, ++steps) {
        if (static_cast<int32_t>(tokens_.size()) >= kMaxNewTokens || steps == n_kv - t_prompt) {
            s_.truncated = true;
            log_printf(
                kLogWarn,
                "canary_qwen run: output truncated at %d tokens — decode reached the generation budget "
                "before end-of-stream; the transcript may be incomplete.",
                static_cast<int32_t>(tokens_.size()));
            break;
        }
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t t0 = ggml_time_us();
        const int32_t id = tokens_.back();
        const int64_t slot = p;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        if (steps == 0) {
            std::fill_n(mask.begin(), std::min(t_prompt + 1, n_kv), open);
        } else {
            mask[static_cast<size_t>(p)] = open;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t1 = ggml_time_us();
        const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "canary_qwen run: step compute failed (%d)", static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        const int64_t t2 = ggml_time_us();
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        if (profile_.on) {
            profile_.input_us.push_back(t1 - t0);
            profile_.compute_us.push_back(t2 - t1);
            profile_.argmax_us.push_back(ggml_time_us() - t2);
        }
        tokens_.push_back(next);
        if (steps == 7 && debug::dump_active())
            debug::dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
        if (next == hp_.eos_id) break;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
    if (session == nullptr || pcm == nullptr || n_samples < 1 || session->model == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<CanaryQwenSession*>(session);
    const CanaryQwenModel& m = model_of(s);
    if (m.backends.backends.empty() || !m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    return SingleRun(s, m).run(pcm, n_samples);
}

}  // namespace transcribe::canary_qwen
