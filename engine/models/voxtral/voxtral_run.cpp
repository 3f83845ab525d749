// The single-utterance Voxtral run: 30-second windows through the encoder,
// the control-token prompt prefilled in one graph or in chunks, greedy steps
// on one reused step graph.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "engine/core/decode/causal_greedy.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/voxtral/voxtral_graphs.h"
#include "engine/models/voxtral/voxtral_model.h"
#include "ggml-backend.h"

namespace transcribe::voxtral {
namespace {

// Runs one utterance on a session: run() encodes the audio, builds the prompt, prefills the
// decoder and then steps it token by token. The stages pass data through the session: encode fills
// s_.audio, the prefill writes the KV cache and first_logits, and decode extends tokens_ from
// there, so their order is fixed. The session and model are held by reference and must outlive the
// object.
class SingleRun {
public:
    SingleRun(VoxtralSession& s, const VoxtralModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples, const transcribe_run_params* params);

private:
    transcribe_status encode(const float* pcm, int32_t n_samples, int32_t* n_audio);
    transcribe_status prefill_single(const std::vector<int32_t>& ids, int32_t prefix, int32_t n_audio);
    transcribe_status prefill_chunked(const std::vector<int32_t>& ids, int32_t prefix, int32_t n_audio,
                                      int32_t c);
    transcribe_status decode(int32_t t_prompt, int32_t budget, int32_t total);

    VoxtralSession& s_;
    const VoxtralModel& m_;
    const Hparams& hp_;
    std::vector<int32_t> tokens_;
};

transcribe_status SingleRun::run(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    if (!m_.frontend.has_value()) {
        log_printf(kLogError, "voxtral run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Logits left by an earlier run would otherwise pass the size test below and pick this run's
    // first token.
    s_.first_logits.clear();
    s_.generated.clear();
    int32_t n_audio = 0;
    if (transcribe_status st = encode(pcm, n_samples, &n_audio); st != TRANSCRIBE_OK) return st;

    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    // Either prompt holds prefix text tokens, n_audio audio positions and suffix text tokens, in
    // that order; the prefill relies on that layout to put the audio rows in place.
    const transcribe_status pst =
        translate
            ? build_translate_prompt(m_, "Translate this to " + language_name(params->target_language) + ".",
                                     n_audio, ids, prefix, suffix)
            : build_transcribe_prompt(m_, params != nullptr ? params->language : nullptr, n_audio, ids,
                                      prefix, suffix);
    if (pst != TRANSCRIBE_OK) return pst;
    const int32_t t = static_cast<int32_t>(ids.size());
    const int32_t limit = s_.n_ctx > 0 && s_.n_ctx < hp_.dec_max_position_embeddings
                              ? s_.n_ctx
                              : hp_.dec_max_position_embeddings;
    // The prompt must leave room for 448 output tokens: with a limit of 4096 the longest accepted
    // prompt is 3648. The sum is taken in 64 bits so that the comparison cannot overflow.
    if (static_cast<int64_t>(t) + kGenerationReserve > limit) {
        log_printf(
            kLogError,
            "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d "
            "incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
            "it into segments.",
            n_audio, t - n_audio, limit, t + kGenerationReserve);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // Longer audio gets a larger budget, within what the context has left. With a limit of 4096,
    // 375 audio tokens give 448, while 1500 audio tokens in a 1510-token prompt give 1500, below
    // the 2586 positions left. The check above keeps the result at 448 or more.
    const int32_t budget = std::min(std::max(n_audio, kGenerationReserve), limit - t);
    const int32_t total = t + budget;
    const int32_t needed = causal_lm::pick_n_kv(total, limit);
    // The cache is kept between runs and replaced only when it is too small. The old one is freed
    // first, so the two need not fit in memory together.
    if (s_.kv.k == nullptr || s_.kv.n_ctx < needed) {
        causal_lm::kv_free(s_.kv);
        if (!causal_lm::kv_init(s_.kv, m_.backends.primary, needed, hp_.dec_n_kv_heads, hp_.dec_head_dim,
                                hp_.dec_n_layers, kv_type_for_precision(s_.kv_precision))) {
            log_printf(kLogError,
                       "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                       "transcribe_session_params.n_ctx or shorten the audio.",
                       needed);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    const int64_t start = ggml_time_us();
    ggml_backend_buffer_clear(s_.kv.buffer, 0);
    if (new_compute_ctx(s_, 64) != TRANSCRIBE_OK) {
        log_printf(kLogError, "voxtral run: ggml_init (prefill) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const int32_t chunk = causal_lm::prefill_chunk_size();
    if (t > chunk) {
        if (debug::dump_active()) {
            log_printf(
                kLogWarn,
                "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                "(per-chunk hidden states have no single-shot counterpart)",
                t, chunk);
        }
        if (transcribe_status st = prefill_chunked(ids, prefix, n_audio, chunk); st != TRANSCRIBE_OK)
            return st;
    } else if (transcribe_status st = prefill_single(ids, prefix, n_audio); st != TRANSCRIBE_OK) {
        return st;
    }
    int32_t first = 0;
    if (s_.first_logits.size() >= 2) {
        first = first_argmax(s_.first_logits);
    }
    tokens_.assign(1, first);
    if (transcribe_status st = decode(t, budget, total); st != TRANSCRIBE_OK) return st;
    s_.decoder_us = ggml_time_us() - start;

    // decode stops on end-of-stream or when its room runs out, so a last token other than eos
    // means a cut transcript. Its text is still stored and marked valid below, and the caller gets
    // TRANSCRIBE_ERR_OUTPUT_TRUNCATED along with the partial result.
    const bool truncated = tokens_.back() != hp_.eos_id;
    if (truncated) {
        s_.truncated = true;
        log_printf(kLogWarn,
                   "voxtral run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int32_t>(tokens_.size()));
    }
    s_.generated = tokens_;
    if (!truncated) tokens_.pop_back();
    s_.raw_text = m_.vocab.decode(tokens_.data(), static_cast<int32_t>(tokens_.size()));
    s_.full_text = trimmed_text(s_.raw_text);
    s_.timestamp_kind = 0;
    s_.result_valid = true;
    Segment seg;
    seg.text = s_.full_text;
    // The end time uses the caller's sample count, not the padded one: 48000 samples at 16000 Hz
    // end at 3000 ms. The 64-bit product matters beyond 2147483 samples, about 134 s at that rate.
    seg.t1_ms = hp_.fe_sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / hp_.fe_sample_rate : 0;
    s_.segments.push_back(std::move(seg));
    return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// Turns the samples into decoder-width audio rows, one fixed-size window at a time. The window
// count is rounded up and is at least one: 500000 samples in windows of 480000 make two, and at
// 375 tokens each *n_audio becomes 750, the silent padding included.
transcribe_status SingleRun::encode(const float* pcm, int32_t n_samples, int32_t* n_audio) {
    const WindowGeometry g = window_geometry(hp_);
    const int64_t windows =
        std::max<int64_t>(1, (static_cast<int64_t>(n_samples) + g.samples - 1) / g.samples);
    std::vector<float> padded(static_cast<size_t>(windows * g.samples), 0.0f);
    std::copy_n(pcm, n_samples, padded.begin());
    const int64_t t0 = ggml_time_us();
    int32_t mels = 0, frames = 0;
    const int32_t fe =
        m_.frontend->compute(padded.data(), padded.size(), &s_.mel, &mels, &frames, s_.n_threads);
    if (fe != 0) {
        log_printf(kLogError, "voxtral run: MelFrontend::compute failed (%s)",
                   transcribe_status_string(static_cast<transcribe_status>(fe)));
        return static_cast<transcribe_status>(fe);
    }
    s_.frontend_us = ggml_time_us() - t0;
    if (mels != hp_.enc_num_mel_bins) {
        log_printf(kLogError, "voxtral run: mel bins %d != %d", mels, hp_.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // More frames than needed are accepted and the surplus is ignored; fewer would let the copy
    // loop below read past the end of a bin's row.
    if (static_cast<int64_t>(frames) < windows * g.frames) {
        log_printf(kLogError, "voxtral run: mel frames %d < %d*%d", frames, static_cast<int32_t>(windows),
                   g.frames);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (debug::dump_active()) {
        const int64_t shape[2] = {mels, frames};
        debug::dump_host_f32("enc.mel.in", s_.mel.data(), static_cast<int64_t>(s_.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size), per = static_cast<size_t>(g.tokens);
    s_.audio.assign(H * per * static_cast<size_t>(windows), 0.0f);
    if (!ensure_scheduler(s_, m_)) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<float> block(static_cast<size_t>(g.frames) * mels);
    int64_t encoder_us = 0;
    for (int64_t w = 0; w < windows; ++w) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (new_compute_ctx(s_, 32) != TRANSCRIBE_OK) {
            log_printf(kLogError, "voxtral run: ggml_init (encoder) failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const EncoderGraph eg =
            build_encoder_graph(s_.batch_ctx, m_.weights, hp_, g.frames, s_.use_flash_enc);
        if (eg.graph == nullptr || eg.mel_in == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!sched_alloc_fresh(s_.batch_sched, eg.graph)) {
            log_printf(kLogError, "voxtral run: encoder graph allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        // s_.mel stores each bin's frames together, while the graph wants each frame's bins
        // together, so the window is transposed. With 128 bins and 6000 frames, bin 2 of frame 5
        // in the second window of 3000 moves from 2 * 6000 + 3005 = 15005 to 5 * 128 + 2 = 642.
        for (int32_t f = 0; f < g.frames; ++f) {
            const size_t frame = static_cast<size_t>(w * g.frames + f);
            for (int32_t b = 0; b < mels; ++b) {
                block[static_cast<size_t>(f) * mels + b] = s_.mel[static_cast<size_t>(b) * frames + frame];
            }
        }
        ggml_backend_tensor_set(eg.mel_in, block.data(), 0, block.size() * sizeof(float));
        const int64_t t1 = ggml_time_us();
        const ggml_status status = s_.backends.compute(s_.batch_sched, eg.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "voxtral run: encoder compute failed (%d)", static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        encoder_us += ggml_time_us() - t1;
        if (w == 0 && debug::dump_active()) {
            for (size_t i = 0; i < eg.blocks.size(); ++i) {
                char name[64];
                std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
                debug::dump_tensor(name, eg.blocks[i], "enc.block");
            }
            debug::dump_tensor("enc.out", eg.enc_out, "enc");
            debug::dump_tensor("proj.out", eg.proj_out, "proj");
        }
        // Each window's rows are copied out before the next allocation can reuse the graph's
        // memory. With 375 tokens a window, the second one starts at row 375.
        ggml_backend_tensor_get(eg.proj_out, s_.audio.data() + static_cast<size_t>(w) * per * H, 0,
                                per * H * sizeof(float));
    }
    s_.encoder_us = encoder_us;
    *n_audio = static_cast<int32_t>(per * static_cast<size_t>(windows));
    return TRANSCRIBE_OK;
}

transcribe_status SingleRun::prefill_single(const std::vector<int32_t>& ids, int32_t prefix,
                                            int32_t n_audio) {
    const bool dumps = debug::dump_active();
    uint32_t flags = s_.use_flash_dec ? causal_lm::kFlash : 0u;
    // Without dumps only the last prompt row is needed, to pick the first output token; with dumps
    // on, the other rows are kept for the taps.
    if (!dumps) flags |= causal_lm::kLastRowOnly;
    PrefillGraph g;
    if (transcribe_status st = causal_lm::prefill_prompt(s_, decoder(m_.weights, hp_), ids, s_.audio.data(),
                                                         n_audio, prefix, flags, kPrefillNames, kWho, g);
        st != TRANSCRIBE_OK)
        return st;
    if (dumps) causal_lm::dump_prefill_taps(g, true);
    return TRANSCRIBE_OK;
}

// Feeds the prompt in pieces of at most c tokens, in order, because each piece attends to the keys
// and values that earlier ones left in the cache. For 760 tokens and c = 512 it runs two chunks,
// of 512 and 248.
transcribe_status SingleRun::prefill_chunked(const std::vector<int32_t>& ids, int32_t prefix, int32_t n_audio,
                                             int32_t c) {
    const int32_t t = static_cast<int32_t>(ids.size());
    const int32_t n_chunks = (t + c - 1) / c;
    log_printf(kLogDebug, "voxtral prefill: %d tokens in %d chunks of %d", t, n_chunks, c);
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size);
    for (int32_t k = 0; k < n_chunks; ++k) {
        // The chunk covers prompt positions d to e - 1, split into np prefix, na audio and ns
        // suffix tokens. With prefix 3, 750 audio tokens and 760 in all, chunks of 512 give 3, 509
        // and 0, then 0, 241 and 7. The clamps to 0 handle a part that lies outside the chunk.
        const int32_t d = k * c, m = std::min(t - d, c), e = d + m;
        const int32_t np = std::max(std::min(prefix, e) - d, 0);
        const int32_t na = std::max(std::min(prefix + n_audio, e) - std::max(prefix, d), 0);
        const int32_t ns = m - np - na;
        const bool last = k == n_chunks - 1;
        if (new_compute_ctx(s_, 64) != TRANSCRIBE_OK) {
            log_printf(kLogError, "voxtral prefill: ggml_init failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const ChunkGraph g = causal_lm::build_chunk_graph(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv, m, e,
                                                          np, na, ns, s_.use_flash_dec, last, kPrefillNames);
        if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
            log_printf(kLogError, "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", k + 1,
                       n_chunks);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        if (g.input_ids != nullptr) {
            ggml_backend_tensor_set(g.input_ids, ids.data() + d, 0, static_cast<size_t>(m) * sizeof(int32_t));
        }
        if (g.audio_in != nullptr) {
            // Rows of s_.audio count from the first audio position, not from the prompt's start:
            // with a prefix of 3, a chunk that begins at 512 reads from row 509, just after the
            // 509 rows already fed.
            const size_t first = static_cast<size_t>(std::max(prefix, d) - prefix);
            ggml_backend_tensor_set(g.audio_in, s_.audio.data() + first * H, 0,
                                    static_cast<size_t>(na) * H * sizeof(float));
        }
        if (!causal_lm::set_chunk_inputs(g, d, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
        const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "voxtral prefill: chunk %d/%d compute failed (%d)", k + 1, n_chunks,
                       static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (last) {
            if (debug::dump_active()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
            s_.first_logits.resize(static_cast<size_t>(hp_.dec_vocab_size));
            ggml_backend_tensor_get(g.logits, s_.first_logits.data(), 0,
                                    s_.first_logits.size() * sizeof(float));
        }
    }
    return TRANSCRIBE_OK;
}

// Steps the decoder greedily on one graph whose attention width is fixed, so nothing is rebuilt
// between tokens. Only the inputs change: token, position, cache slot and mask.
transcribe_status SingleRun::decode(int32_t t_prompt, int32_t budget, int32_t total) {
    // The width doubles from 1024 until it covers prompt and budget, then is capped by the cache:
    // a total of 3010 gives 4096 if the cache is that large. The 64-bit counter keeps the doubling
    // from overflowing.
    int64_t w = 1024;
    while (w < total) w *= 2;
    const int32_t window = static_cast<int32_t>(std::min<int64_t>(w, s_.kv.n_ctx));
    if (new_compute_ctx(s_, 16) != TRANSCRIBE_OK) {
        log_printf(kLogError, "voxtral run: ggml_init (step) failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const StepGraph g = causal_lm::build_step_graph(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv, window,
                                                    s_.use_flash_dec, kWho);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError,
                   "voxtral run: step graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or shorten the audio.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (tokens_.back() == hp_.eos_id) return TRANSCRIBE_OK;
    // -INFINITY hides a cache slot from attention and 0 opens it, so slots not yet written stay
    // out.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(window), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    const int32_t end = std::max(t_prompt, window);
    // The prompt fills positions 0 to t_prompt - 1, so the first generated token enters at
    // t_prompt. tokens_ already holds one id, hence at most budget - 1 steps run. The bound end
    // keeps p inside the mask; if the prompt fills the window, no step runs.
    for (int32_t p = t_prompt; static_cast<int32_t>(tokens_.size()) < budget && p < end; ++p) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t id = tokens_.back();
        const int64_t slot = p;
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        // A token also attends to itself, so the first step opens t_prompt + 1 slots: 761 for a
        // prompt of 760. Each later step opens just its own slot, as the mask keeps the earlier
        // ones.
        if (p == t_prompt) {
            std::fill_n(mask.begin(), std::min(t_prompt + 1, window), open);
        } else {
            mask[static_cast<size_t>(p)] = open;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "voxtral run: step compute failed (%d)", static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (p == t_prompt + 7 && debug::dump_active()) {
            debug::dump_tensor("dec.logits_raw.gen8", g.logits, "dec.step");
        }
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        tokens_.push_back(next);
        // End-of-stream is appended before the loop ends, because run looks at the last token to
        // tell a finished transcript from a cut one.
        if (next == hp_.eos_id) break;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// The cast to unsigned char is required: std::isspace is undefined for negative values other than
// EOF, which UTF-8 bytes above 0x7F become where char is signed. Text of white space alone leaves
// a equal to b and gives an empty string.
std::string trimmed_text(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// A SingleRun made for each call starts with no tokens, while the results stay in the session
// after it is gone.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    VoxtralSession* s = run_session<VoxtralSession, VoxtralModel>(session, pcm, n_samples, RunNeeds::backend);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const VoxtralModel& m = model_of(*s);
    return SingleRun(*s, m).run(pcm, n_samples, params);
}

}  // namespace transcribe::voxtral
