// The single-clip Voxtral Realtime run: silence around the clip, the causal
// encoder, a prefill over the prompt of pad tokens, and greedy decoding one
// token per audio token, in single steps or by verifying guessed tokens
// taken from the history.
#include "engine/models/voxtral_realtime/voxtral_realtime_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "engine/core/decode/greedy.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_decoder.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_encoder.h"
#include "ggml-backend.h"

namespace transcribe::voxtral_realtime {
namespace {

// Builds the t by t half-float attention mask with no offset into the cache. The prompt prefill
// uses it with t set to the prompt length, and the teacher-forced dump with the whole clip, so
// memory grows with the square of t.
std::vector<ggml_fp16_t> causal_mask(int32_t t) {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t) * t);
    causal_lm::prefill_mask(mask.data(), t, t, 0);
    return mask;
}

// Readies a freshly built graph on the session's scheduler, and must succeed before any input
// tensor of that graph is set. A failed allocation of whatever kind is logged with the caller's
// message and reported as out of memory.
transcribe_status alloc(Session& s, ggml_cgraph* graph, const char* message) {
    if (sched_alloc_fresh(s.batch_sched, graph)) return TRANSCRIBE_OK;
    log_printf(kLogError, "%s", message);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Greedy decoding after the prefill, with one graph built once and recomputed per pass. Both
// methods build in the session's compute context, so the caller renews that context first and
// calls one of the two. The prefill must already have filled cache rows 0 to t_prompt - 1, and the
// ada scale must be computed.
class Decoder {
public:
    Decoder(Session& s, const Model& m, int32_t n_audio, int32_t t_prompt)
        : s_(s), m_(m), hp_(m.hparams), n_audio_(n_audio), t_(t_prompt) {}
    // Both methods expect out to hold the token picked from the prefill logits and append to it.
    // An end token found later is not appended, but one picked by the prefill itself stays in out.
    transcribe_status steps(std::vector<int32_t>& out);
    transcribe_status speculate(std::vector<int32_t>& prompt, int32_t n_spec, std::vector<int32_t>& out);

private:
    Session& s_;
    const Model& m_;
    const Hparams& hp_;
    // The number of audio tokens, which bounds decoding, and the prompt length. The caller ensures
    // t_ < n_audio_.
    const int32_t n_audio_, t_;
};

// Feeds one token per pass. Position p takes the newest token together with audio row p, writes
// cache slot p and predicts the token for p + 1. With t_ = 39 and n_audio_ = 62, p runs from 39 to
// 61, so 23 passes bring out to at most 24 tokens, counting the one from the prefill.
transcribe_status Decoder::steps(std::vector<int32_t>& out) {
    const causal_lm::StepGraph g = causal_lm::build_step_graph(
        s_.batch_ctx, causal_decoder(m_.weights, hp_, s_.ada_scale), s_.kv, n_audio_, s_.use_flash_dec, kWho);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st =
            alloc(s_, g.graph, "voxtral_realtime run: step graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    if (out.back() == m_.eos) return TRANSCRIBE_OK;
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size);
    // The mask covers n_audio_ cache slots and starts fully closed. It lives across passes, so
    // each one opens just what is new.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio_), ggml_fp32_to_fp16(-INFINITY));
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    for (int32_t p = t_; p < n_audio_; ++p) {
        // Polled before each pass, so an abort takes effect between two graph computations.
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t id = out.back();
        const int64_t slot = p;
        if (p == t_) {
            // The first pass opens the prompt's slots 0 to t_ - 1 and its own slot t_ in one go.
            // Later passes add their own slot, and the earlier ones stay open.
            std::fill_n(mask.begin(), std::min(t_ + 1, n_audio_), open);
        } else {
            mask[static_cast<size_t>(p)] = open;
        }
        ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
        // The row pointer advances with p: token and audio row must share the same position, or
        // the text drifts against the sound.
        ggml_backend_tensor_set(g.audio, s_.audio.data() + static_cast<size_t>(p) * H, 0, H * sizeof(float));
        ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "voxtral_realtime run: step compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ++s_.decoder_graphs;
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        s_.kv.n_filled = p + 2;
        // The end token is tested before the push, so it stays out of the result.
        if (next == m_.eos) break;
        out.push_back(next);
    }
    return TRANSCRIBE_OK;
}

// Feeds the newest token plus n_spec guessed successors in one pass, then keeps the model's own
// picks as far as the guesses agreed with them. Wrong guesses cost speed but do not change the
// text. The history holds the prompt and the first token on entry, and a token's index in it is
// also its position, audio row and cache slot.
transcribe_status Decoder::speculate(std::vector<int32_t>& history, int32_t n_spec,
                                     std::vector<int32_t>& out) {
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size);
    const int32_t tv = n_spec + 1;
    // A pass reads n_spec + 1 audio rows from cur, and cur can be as high as n_audio_ - 1, so zero
    // rows are added behind the clip. With 62 rows and 4 guesses, a pass at cur = 61 reads rows 61
    // to 65. The session's audio keeps the extra rows afterwards.
    s_.audio.resize(s_.audio.size() + static_cast<size_t>(n_spec) * H, 0.0f);
    const causal_lm::ChunkGraph g =
        causal_lm::build_verify_graph(s_.batch_ctx, causal_decoder(m_.weights, hp_, s_.ada_scale), s_.kv, tv,
                                      n_audio_, s_.use_flash_dec, kWho);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st =
            alloc(s_, g.graph, "voxtral_realtime run: verify graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    // The latest history index of every token, for guesses.
    std::unordered_map<int32_t, size_t> latest;
    // The newest token is left out, so that the first lookup finds an earlier occurrence instead
    // of the token itself.
    for (size_t i = 0; i < history.size() - 1; ++i) latest[history[i]] = i;
    int32_t cur = static_cast<int32_t>(history.size()) - 1;
    int32_t last = history.back();
    std::vector<int32_t> ids(static_cast<size_t>(tv)), pos(static_cast<size_t>(tv)),
        guess(static_cast<size_t>(n_spec)), best(static_cast<size_t>(tv));
    std::vector<int64_t> slots(static_cast<size_t>(tv));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio_) * tv);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    // cur is the position of the newest token, which has been chosen but not yet fed. Once it
    // reaches n_audio_ there is no audio row left to pair it with.
    while (last != m_.eos && cur < n_audio_) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const auto found = latest.find(last);
        for (int32_t k = 0; k < n_spec; ++k) {
            const size_t at =
                found != latest.end() ? found->second + 1 + static_cast<size_t>(k) : history.size();
            // Guesses copy what followed the found occurrence, and indices past the end of the
            // history use the fallback. In a first pass over the history 1, 5, 5, 5, the token 5
            // is found at index 2, so the first guess is history[3] = 5 and the second is
            // kGuessFallback.
            guess[static_cast<size_t>(k)] = at < history.size() ? history[at] : kGuessFallback;
        }
        ids[0] = last;
        std::copy(guess.begin(), guess.end(), ids.begin() + 1);
        // Row r sits at position cur + r and sees the slots up to its own, so it depends on the
        // guesses before it and not on later ones. Rows beyond the clip are clamped to the mask's
        // width of n_audio_ slots, and their picks are not committed.
        for (int32_t r = 0; r < tv; ++r) {
            pos[static_cast<size_t>(r)] = cur + r;
            slots[static_cast<size_t>(r)] = cur + r;
            const int32_t open_to = std::min(cur + r, n_audio_ - 1);
            for (int32_t j = 0; j < n_audio_; ++j)
                mask[static_cast<size_t>(r) * n_audio_ + j] = j <= open_to ? open : shut;
        }
        ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_in, s_.audio.data() + static_cast<size_t>(cur) * H, 0,
                                static_cast<size_t>(tv) * H * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        // Each pass starts at the new cur and again writes n_spec + 1 slots, so rows left by
        // rejected guesses are overwritten before a later token can attend to them.
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "voxtral_realtime run: verify compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        ++s_.decoder_graphs;
        ggml_backend_tensor_get(g.argmax, best.data(), 0, best.size() * sizeof(int32_t));
        int32_t accepted = 0;
        // best[k] is the model's pick after row k, and guess[k] was the input of row k + 1.
        // Equality therefore proves that row k + 1 saw the right token and that its pick counts
        // too. The last condition keeps history indices at or below n_audio_: with n_audio_ = 62
        // and cur = 60, one guess can be accepted, as 60 + 0 + 2 is 62, but not a second.
        while (accepted < n_spec &&
               best[static_cast<size_t>(accepted)] == guess[static_cast<size_t>(accepted)] &&
               cur + accepted + 2 <= n_audio_) {
            ++accepted;
        }
        bool eos = false;
        int32_t committed = 0;
        // Commits accepted + 1 tokens: the matching guesses and the model's pick after the last of
        // them. Even with no match, best[0] is valid, since its input was a token already chosen,
        // so such a pass equals a plain step.
        for (int32_t j = 0; j <= accepted; ++j) {
            if (cur + 1 + j > n_audio_) break;
            const int32_t token = best[static_cast<size_t>(j)];
            if (token == m_.eos) {
                eos = true;
                break;
            }
            history.push_back(token);
            out.push_back(token);
            latest[token] = history.size() - 1;
            ++committed;
        }
        latest[last] = static_cast<size_t>(cur);
        if (committed > 0) {
            cur = static_cast<int32_t>(history.size()) - 1;
            last = history.back();
            s_.kv.n_filled = static_cast<int32_t>(history.size());
            // Tokens ahead of an end token in the same pass have been committed by now, so the
            // loop can stop without losing them.
            if (eos) break;
            continue;
        }
        if (!eos) {
            log_printf(
                kLogInfo,
                "voxtral_realtime guesses: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking",
                cur, n_audio_, best[0]);
        }
        break;
    }
    return TRANSCRIBE_OK;
}

}  // namespace

// Samples per audio token are mel frames per token times the hop. For instance, 8 frames at a hop
// of 160 make 1280 samples. The 64-bit type carries over into the caller's buffer size arithmetic.
int64_t samples_per_token(const Hparams& hp) {
    return static_cast<int64_t>(hp.proj_audio_length_per_tok) * hp.fe_hop_length;
}

// The prompt is the start token followed by kLeftPad + delay pad tokens, and each is paired with
// one audio row. A delay of 6 gives 1 + 32 + 6 = 39 tokens. It covers the leading silence, so
// decoding begins near the start of the clip, shifted by the delay.
std::vector<int32_t> build_prompt(const Model& m, int32_t delay) {
    std::vector<int32_t> ids(static_cast<size_t>(1 + kLeftPad + delay), m.pad);
    ids[0] = m.bos;
    return ids;
}

// Turns bin-major mel features into audio rows of dec_hidden_size floats, one row per audio token.
// Short clips, and all dumps, run as one graph, while longer ones go piece by piece through the
// streaming encoder. Both paths replace the contents of audio and set n_audio when they succeed.
transcribe_status encode_clip(Session& s, const Model& m, const std::vector<float>& mel, int32_t n_frames,
                              bool dump, std::vector<float>& audio, int32_t& n_audio) {
    const Hparams& hp = m.hparams;
    const size_t M = static_cast<size_t>(hp.enc_num_mel_bins);
    const int32_t t_enc = encoder_frames(n_frames);
    // Frame-major features, as every encoder graph takes them.
    std::vector<float> frames(static_cast<size_t>(n_frames) * M);
    for (size_t f = 0; f < static_cast<size_t>(n_frames); ++f) {
        for (size_t b = 0; b < M; ++b) frames[f * M + b] = mel[b * static_cast<size_t>(n_frames) + f];
    }
    // The scheduler must exist before either path allocates a graph, and the decoder graphs later
    // in the run use the same one.
    if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_OK) return st;
    // A dump keeps the single graph even for long clips, because the per-block tensors it writes
    // come from that graph.
    if (t_enc > kEncoderCacheSlots && !dump) {
        // Long clips go through the streaming encoder: the same tokens, with
        // memory bounded by the cache instead of a T_enc x T_enc mask.
        const int32_t unit = 2 * hp.proj_downsample_factor;
        // Rounds down to whole units, so up to unit - 1 trailing mel frames are left out. With a
        // downsample factor of 4 the unit is 8, and 10005 frames become 10000, pushed as 4096,
        // 4096 and 1808.
        const int32_t usable = n_frames / unit * unit;
        ChunkState state;
        ChunkEncoder enc(s, m, state);
        // Each push appends its rows, so old contents must go first: n_audio is worked out from
        // the final size.
        audio.clear();
        transcribe_status st = enc.reset();
        // The piece is a multiple of the unit as well. The maximum covers a unit above 4096, where
        // the division would give 0 and the loop would not advance.
        const int32_t piece = std::max(unit, 4096 / unit * unit);
        for (int32_t first = 0; st == TRANSCRIBE_OK && first < usable; first += piece) {
            const int32_t len = std::min(piece, usable - first);
            st = enc.push(frames.data() + static_cast<size_t>(first) * M, len, audio);
        }
        // The streaming cache belongs to this call and is separate from the session's decoder
        // cache. It is freed before the status is checked, so a failed push releases it too.
        causal_lm::kv_free(state.kv);
        if (st != TRANSCRIBE_OK) return st;
        n_audio = static_cast<int32_t>(audio.size() / static_cast<size_t>(hp.dec_hidden_size));
        return TRANSCRIBE_OK;
    }
    if (transcribe_status st = new_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
    const EncoderGraph g = build_encoder(s.batch_ctx, m.weights, hp, n_frames, s.use_flash_enc);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st =
            alloc(s, g.graph, "voxtral_realtime run: encoder graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    std::vector<int32_t> pos(static_cast<size_t>(g.t_enc));
    for (int32_t i = 0; i < g.t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask = sliding_mask(g.t_enc, hp.enc_sliding_window);
    ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "voxtral_realtime run: encoder compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (dump) {
        for (size_t i = 0; i < g.blocks.size(); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, g.blocks[i], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", g.embedder_out, "enc");
        debug::dump_tensor("enc.out", g.enc_out, "enc");
        debug::dump_tensor("proj.out", g.proj_out, "proj");
    }
    n_audio = g.n_audio;
    audio.resize(static_cast<size_t>(g.n_audio) * static_cast<size_t>(hp.dec_hidden_size));
    ggml_backend_tensor_get(g.proj_out, audio.data(), 0, audio.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Runs one clip from samples to text: pad, mel, encode, prefill, decode and, when asked, the
// comparison dump. It reuses the session's buffers and decoder cache, so a session can process one
// clip at a time. The text is set on success alone.
transcribe_status transcribe_clip(Session& s, const Model& m, const float* pcm, int32_t n, int32_t delay,
                                  bool dump, int32_t n_spec, std::string& text) {
    if (!m.frontend.has_value()) {
        log_printf(kLogError, "voxtral_realtime run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const Hparams& hp = m.hparams;
    const int64_t spt = samples_per_token(hp);
    // The clip length is rounded up to whole tokens. With 1280 samples per token and a delay of 6,
    // a clip of 16000 samples needs 13 tokens, so the total is 32 + 13 + 6 + 11 = 62 tokens, or
    // 79360 samples.
    const int64_t tokens = kLeftPad + (n + spt - 1) / spt + delay + kRightPad;
    std::vector<float> buffer(static_cast<size_t>(spt * tokens), 0.0f);
    // The buffer is already zero, so copying the clip in behind the left padding leaves silence on
    // both sides. The tail gives the delayed decoder audio rows on which to finish the last words.
    std::copy_n(pcm, n, buffer.begin() + static_cast<ptrdiff_t>(kLeftPad * spt));
    const int64_t t0 = ggml_time_us();
    int32_t mels = 0, frames = 0;
    const int32_t fe = m.frontend->compute(buffer.data(), buffer.size(), &s.mel, &mels, &frames, s.n_threads);
    if (fe != 0) {
        log_printf(kLogError, "voxtral_realtime run: mel compute failed (%s)",
                   transcribe_status_string(static_cast<transcribe_status>(fe)));
        return static_cast<transcribe_status>(fe);
    }
    // The encoder reads enc_num_mel_bins values per frame, so a frontend with another bin count
    // would make it read the features at wrong offsets.
    if (mels != hp.enc_num_mel_bins) {
        log_printf(kLogError, "voxtral_realtime run: mel bins %d != %d", mels, hp.enc_num_mel_bins);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.frontend_us += ggml_time_us() - t0;
    if (dump) {
        const int64_t shape[2] = {mels, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel");
    }
    const int64_t t1 = ggml_time_us();
    int32_t n_audio = 0;
    if (transcribe_status st = encode_clip(s, m, s.mel, frames, dump, s.audio, n_audio); st != TRANSCRIBE_OK)
        return st;
    s.encoder_us += ggml_time_us() - t1;
    // Must come before the decoder graphs are built, as each of them takes s.ada_scale.
    if (transcribe_status st = compute_ada_scale(s, m, delay); st != TRANSCRIBE_OK) return st;

    std::vector<int32_t> prompt = build_prompt(m, delay);
    const int32_t t = static_cast<int32_t>(prompt.size());
    // The prefill reads t audio rows and decoding needs at least one more. This check also upholds
    // the t_ < n_audio_ rule of the decoder.
    if (t >= n_audio) {
        log_printf(kLogError, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", t, n_audio);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // One position is kept in reserve: with a maximum of 1000, a clip of 999 audio tokens passes
    // and one of 1000 is refused.
    if (n_audio >= hp.dec_max_position_embeddings) {
        log_printf(
            kLogError,
            "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
            "transcribe_capabilities.max_audio_ms.",
            n_audio + 1, hp.dec_max_position_embeddings);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // The verify pass writes rows up to n_audio - 1 + n_spec: the cache holds them.
    const int64_t need = static_cast<int64_t>(n_audio) + std::max(n_spec, 1);
    // The cache is kept between runs and replaced when too small. Doubling from 2048 avoids a new
    // allocation for each slightly longer clip: 3000 audio tokens with 8 guesses need 3008 rows
    // and get 4096.
    if (s.kv.k == nullptr || s.kv.n_ctx < need) {
        int64_t capacity = 2048;
        while (capacity < need) capacity *= 2;
        // The old cache goes first, so that the two are not held in memory together. The range
        // check then comes before the narrowing cast to int32_t.
        causal_lm::kv_free(s.kv);
        if (capacity > INT32_MAX ||
            !causal_lm::kv_init(s.kv, m.backends.primary, static_cast<int32_t>(capacity), hp.dec_n_kv_heads,
                                hp.dec_head_dim, hp.dec_n_layers, kv_type_for_precision(s.kv_precision))) {
            log_printf(kLogError, "voxtral_realtime run: KV cache allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    // A reused cache still holds the previous clip's keys and values.
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = 0;

    const int64_t t2 = ggml_time_us();
    if (transcribe_status st = new_compute_ctx(s, 64); st != TRANSCRIBE_OK) return st;
    const causal_lm::PrefillGraph pg =
        causal_lm::build_prefill_graph_dense(s.batch_ctx, causal_decoder(m.weights, hp, s.ada_scale), s.kv, t,
                                             s.use_flash_dec ? causal_lm::kFlash : 0u, prefill_names(false));
    if (pg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st =
            alloc(s, pg.graph, "voxtral_realtime run: prefill graph allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
        return st;
    }
    std::vector<int32_t> pos(static_cast<size_t>(t));
    for (int32_t i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask = causal_mask(t);
    const size_t H = static_cast<size_t>(hp.dec_hidden_size);
    ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    // Uploads just the first t audio rows. The decoder takes the remaining ones as it advances.
    ggml_backend_tensor_set(pg.audio_in, s.audio.data(), 0, static_cast<size_t>(t) * H * sizeof(float));
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (s.backends.compute(s.batch_sched, pg.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "voxtral_realtime run: prefill compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.kv.n_filled = t;
    // The logits are copied out here, before the compute context that holds the prefill graph is
    // renewed for the decoder graph. They also stay in the session after the run.
    s.first_logits.resize(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, s.first_logits.data(), 0, s.first_logits.size() * sizeof(float));
    const int32_t first = first_argmax(s.first_logits);
    std::vector<int32_t> out = {first};
    if (transcribe_status st = new_compute_ctx(s, 128); st != TRANSCRIBE_OK) return st;
    Decoder decoder(s, m, n_audio, t);
    transcribe_status st = TRANSCRIBE_OK;
    // A verify pass attends over the clip's rows: a clip shorter than the
    // drafts plus one takes fewer drafts (the greedy result is the same).
    const int32_t drafts = std::min(n_spec, n_audio - 1);
    // With no drafts the plain stepper runs. Both branches pick greedily and stop at the same clip
    // end, so they differ in the number of graphs computed.
    if (drafts <= 0) {
        st = decoder.steps(out);
    } else {
        // The prompt has to be part of the history, since the verify loop uses history indices as
        // positions.
        std::vector<int32_t> history = prompt;
        history.push_back(first);
        st = decoder.speculate(history, drafts, out);
    }
    if (st != TRANSCRIBE_OK) return st;
    // Taken before the dump, so the extra pass does not count as decoding time.
    s.decoder_us += ggml_time_us() - t2;
    if (dump) {
        // Teacher-forced pass over the whole clip so that every position's
        // logits can be compared.
        std::vector<int32_t> forced = prompt;
        forced.insert(forced.end(), out.begin(), out.end());
        // Fits the sequence to one token per audio row. A clip decoded to its end has one token
        // too many, the last pick, which was not fed to the decoder and is cut off here. An early
        // end token leaves a gap that is filled with kDumpPadding.
        forced.resize(static_cast<size_t>(n_audio), kDumpPadding);
        // The dump recomputes every row from position 0 in the same cache, and the decoded tokens
        // are already held in out.
        ggml_backend_buffer_clear(s.kv.buffer, 0);
        if (transcribe_status ds = new_compute_ctx(s, 256); ds != TRANSCRIBE_OK) return ds;
        const causal_lm::PrefillGraph g = causal_lm::build_prefill_graph_dense(
            s.batch_ctx, causal_decoder(m.weights, hp, s.ada_scale), s.kv, n_audio,
            causal_lm::kAllLogits | (s.use_flash_dec ? causal_lm::kFlash : 0u), prefill_names(true));
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (transcribe_status ds = alloc(
                s, g.graph, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
            ds != TRANSCRIBE_OK) {
            return ds;
        }
        std::vector<int32_t> all(static_cast<size_t>(n_audio));
        for (int32_t i = 0; i < n_audio; ++i) all[static_cast<size_t>(i)] = i;
        const std::vector<ggml_fp16_t> full = causal_mask(n_audio);
        ggml_backend_tensor_set(g.input_ids, forced.data(), 0, forced.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_in, s.audio.data(), 0,
                                static_cast<size_t>(n_audio) * H * sizeof(float));
        ggml_backend_tensor_set(g.positions, all.data(), 0, all.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.attn_mask, full.data(), 0, full.size() * sizeof(ggml_fp16_t));
        if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "voxtral_realtime run: teacher-forced dump compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        debug::dump_tensor("dec.token_emb", g.token_emb, "dec");
        debug::dump_tensor("dec.audio_injected", g.with_audio, "dec");
        debug::dump_tensor("dec.block.0.out", g.block0, "dec");
        debug::dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "dec");
        debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "dec");
        debug::dump_tensor("dec.out_before_head", g.out_before_head, "dec");
        const size_t V = static_cast<size_t>(hp.dec_vocab_size);
        std::vector<float> row(V);
        // Row t - 1 is the end of the prompt, whose logits choose the first generated token. Row t
        // + 7 comes eight positions later and chooses out[8]. For t = 39 these are rows 38 and 46,
        // and a row beyond the clip is skipped.
        for (const auto& [at, name] :
             {std::pair{t - 1, "dec.logits_raw"}, std::pair{t + 7, "dec.logits_raw.gen8"}}) {
            if (at >= n_audio) continue;
            // The logits hold V floats per position, so the byte offset selects a single row
            // without copying the whole tensor to the host.
            ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(at) * V * sizeof(float),
                                    V * sizeof(float));
            const int64_t shape[1] = {static_cast<int64_t>(V)};
            debug::dump_host_f32(name, row.data(), static_cast<int64_t>(V), shape, 1, "dec");
        }
    }
    s.generated = out;
    s.raw_text = m.vocab.decode(out.data(), static_cast<int32_t>(out.size()));
    text = tokens_to_text(m, out);
    return TRANSCRIBE_OK;
}

// Entry point for one clip. It checks the session, clears the previous run's decoder results,
// transcribes with the model's default delay and publishes the text as a single segment. On
// failure it returns before marking the result valid.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    Session* checked = run_session<Session, Model>(session, pcm, n_samples, RunNeeds::backend);
    if (checked == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    Session& s = *checked;
    const Model& m = model_of(s);
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    const bool dump = debug::dump_active();
    s.first_logits.clear();
    s.generated.clear();
    s.decoder_graphs = 0;
    std::string text;
    const transcribe_status st =
        transcribe_clip(s, m, pcm, n_samples, m.hparams.default_delay, dump, spec_tokens_of(params), text);
    if (st != TRANSCRIBE_OK) return st;
    s.full_text = text;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.result_valid = true;
    Segment seg;
    seg.text = text;
    const int32_t rate = m.hparams.fe_sample_rate;
    // The segment ends at the length of the caller's clip, without the added silence: 24000
    // samples at 16000 Hz give 1500 ms. The product is 64-bit because it would pass the 32-bit
    // range at about 2.1 million samples. A rate of zero or less yields 0.
    seg.t1_ms = rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
    s.segments.push_back(std::move(seg));
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
