// Voxtral Realtime streaming: audio fed piece by piece is turned into mel
// frames with a four-frame overlap, encoded by the chunk graphs with their
// caches, and decoded one position per audio token through a ring of the
// decoder's sliding-window size; the transcript grows after every pass.
#include <algorithm>
#include <cmath>

#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_decoder.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_encoder.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_run.h"
#include "ggml-backend.h"
#include "transcribe_voxtral_realtime.h"

namespace transcribe::voxtral_realtime {
namespace {

// Turns fed audio into a growing transcript through state kept in the session's stream member.
// stream_begin resets that state and readies the caches, stream_feed appends samples and starts a
// Pass once enough are new, and stream_flush runs a last Pass with the closing padding and shuts
// the stream until the next begin. A Pass computes mel frames, encodes them into a queue of audio
// rows and decodes row by row after the prompt. dropped, mel_done, tokens_produced and next_pos
// count from the stream's start, while pcm and queue hold just the part still needed.
bool usable(const transcribe_session* session) {
    return session != nullptr && session->model != nullptr &&
           !static_cast<const Model*>(session->model)->backends.backends.empty();
}

// Delay and interval of a stream, or a status.
transcribe_status settings(const Model& m, const transcribe_stream_params* stream, int32_t& delay,
                           int32_t& interval_ms) {
    // -1 stands for the default in both settings. A delay must otherwise be 1 to 15 or exactly 30,
    // so 0 and 16 are refused. An interval of 0 passes and makes each accepted feed run a pass.
    delay = -1;
    interval_ms = -1;
    const void* ext = stream != nullptr ? stream->ext : nullptr;
    if (ext != nullptr) {
        if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG,
                                                        sizeof(transcribe_voxtral_realtime_stream_ext));
            st != TRANSCRIBE_OK) {
            return st;
        }
        const auto* e = static_cast<const transcribe_voxtral_realtime_stream_ext*>(ext);
        delay = e->delay_tokens;
        interval_ms = e->process_interval_ms;
    }
    if (delay != -1 && delay != 30 && (delay < 1 || delay > 15)) return TRANSCRIBE_ERR_INVALID_ARG;
    if (interval_ms < -1) return TRANSCRIBE_ERR_INVALID_ARG;
    if (delay == -1) delay = m.hparams.default_delay;
    if (interval_ms == -1) interval_ms = 1000;
    return TRANSCRIBE_OK;
}

// Divisor for times: a sample rate of 0 or below becomes 1, so the divisions that use it cannot
// divide by zero.
int64_t rate_of(const Hparams& hp) {
    return hp.fe_sample_rate < 2 ? 1 : hp.fe_sample_rate;
}

// Audio whose text is final: the decoder has passed its audio token and the
// delay after it.
int64_t committed_samples(const StreamState& st, const Hparams& hp) {
    // Nothing is final before the prompt is decoded. Priming leaves next_pos at kLeftPad + 1 +
    // delay, which makes one token of audio committed; ten steps later it is 11. The clamp matters
    // near the end, where padding carries the decoder past the received audio.
    if (!st.primed) return 0;
    const int64_t tokens = st.next_pos - kLeftPad - st.delay;
    const int64_t received = st.dropped + static_cast<int64_t>(st.pcm.size());
    return std::clamp<int64_t>(tokens * samples_per_token(hp), 0, received);
}

void fill_status(const Session& s, const Model& m, transcribe_stream_status* status, bool changed,
                 bool flushed) {
    if (status == nullptr) return;
    const StreamState& st = s.stream;
    const Hparams& hp = m.hparams;
    const int64_t received = st.dropped + static_cast<int64_t>(st.pcm.size());
    const int64_t committed = flushed ? received : committed_samples(st, hp);
    status->text_changed = changed ? 1 : 0;
    status->revision = s.revision;
    status->received_ms = received * 1000 / rate_of(hp);
    status->committed_ms = committed * 1000 / rate_of(hp);
    status->pending_ms = flushed ? 0 : status->received_ms - status->committed_ms;
}

class Pass {
public:
    Pass(Session& s, const Model& m) : s_(s), m_(m), hp_(m.hparams), st_(s.stream) {}
    transcribe_status run(bool final, bool& changed);

private:
    transcribe_status decode(bool final);
    transcribe_status prime();

    Session& s_;
    const Model& m_;
    const Hparams& hp_;
    StreamState& st_;
};

// Runs the whole prompt, p tokens with audio rows 0 to p - 1, in one graph and takes the first
// token from its logits. primed is set after the last step that can return an error, so a failed
// attempt is repeated by the next pass.
transcribe_status Pass::prime() {
    const int32_t p = kLeftPad + 1 + st_.delay;
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    ggml_backend_buffer_clear(s_.kv.buffer, 0);
    s_.kv.n_filled = 0;
    if (transcribe_status st = new_compute_ctx(s_, 64); st != TRANSCRIBE_OK) return st;
    const causal_lm::PrefillGraph g = causal_lm::build_prefill_graph_dense(
        s_.batch_ctx, causal_decoder(m_.weights, hp_, s_.ada_scale), s_.kv, p,
        s_.use_flash_dec ? causal_lm::kFlash : 0u, prefill_names(false));
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const std::vector<int32_t> prompt = build_prompt(m_, st_.delay);
    std::vector<int32_t> pos(static_cast<size_t>(p));
    for (int32_t i = 0; i < p; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(p) * p);
    causal_lm::prefill_mask(mask.data(), p, p, 0);
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size);
    // The prompt needs the rows from position 0, so none may be dropped before priming. The
    // trimming in run() follows next_pos, which first moves here.
    const size_t first = static_cast<size_t>(0 - st_.queue_first);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_in, st_.queue.data() + first * H, 0,
                            static_cast<size_t>(p) * H * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
    std::vector<float> logits(static_cast<size_t>(hp_.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (debug::dump_active()) st_.prefill_logits = logits;
    const int32_t token = first_argmax(logits);
    st_.generated.push_back(token);
    st_.last_token = token;
    st_.next_pos = p;
    st_.primed = true;
    s_.kv.n_filled = std::min(st_.dec_capacity, p);
    return TRANSCRIBE_OK;
}

transcribe_status Pass::decode(bool final) {
    // Prompt length, the same as in prime(): with 32 left pads and a delay of 6 it is 39, so
    // nothing is decoded until 39 audio rows exist. Before that the call succeeds without adding
    // text.
    const int32_t p0 = kLeftPad + 1 + st_.delay;
    if (!st_.primed) {
        if (st_.tokens_produced < p0) return TRANSCRIBE_OK;
        if (transcribe_status st = prime(); st != TRANSCRIBE_OK) return st;
    }
    // Returning here spares building a graph when no new row waits, and after the end token it
    // makes further passes leave the text alone.
    if (st_.ended || st_.next_pos >= st_.tokens_produced) return TRANSCRIBE_OK;
    const int32_t C = st_.dec_capacity;
    if (transcribe_status st = new_compute_ctx(s_, 64); st != TRANSCRIBE_OK) return st;
    const causal_lm::StepGraph g = causal_lm::build_step_graph(
        s_.batch_ctx, causal_decoder(m_.weights, hp_, s_.ada_scale), s_.kv, C, s_.use_flash_dec, kWho);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "voxtral_realtime: stream step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const int64_t limit = final && st_.total_tokens >= 0 ? std::min(st_.total_tokens, st_.tokens_produced)
                                                         : st_.tokens_produced;
    const int64_t cap = hp_.dec_max_position_embeddings;
    const size_t H = static_cast<size_t>(hp_.dec_hidden_size);
    const int32_t window = std::max(1, hp_.dec_sliding_window);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(C));
    while (st_.next_pos < std::min(cap, limit)) {
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int64_t p = st_.next_pos;
        const int32_t pos = static_cast<int32_t>(p);
        // The cache is a ring. With C = 8 and a window of 4, position 9 writes slot 1 and sees
        // positions 6 to 9, which are slots 6, 7, 0 and 1. C is at least the window, so no two
        // visible positions share a slot. The mask is rebuilt for each step because slots that
        // fall out of the window must close again.
        const int64_t slot = p % C;
        std::fill(mask.begin(), mask.end(), shut);
        for (int64_t q = std::max<int64_t>(p - window + 1, 0); q <= p; ++q)
            mask[static_cast<size_t>(q % C)] = open;
        ggml_backend_tensor_set(g.input_id, &st_.last_token, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, st_.queue.data() + static_cast<size_t>(p - st_.queue_first) * H, 0,
                                H * sizeof(float));
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (s_.backends.compute(s_.batch_sched, g.graph) != GGML_STATUS_SUCCESS)
            return TRANSCRIBE_ERR_GGUF_LOAD;
        if (debug::dump_active() && p == p0 + 7) {
            st_.gen8_logits.resize(static_cast<size_t>(hp_.dec_vocab_size));
            ggml_backend_tensor_get(g.logits, st_.gen8_logits.data(), 0,
                                    st_.gen8_logits.size() * sizeof(float));
        }
        int32_t token = 0;
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
        st_.next_pos = p + 1;
        s_.kv.n_filled = static_cast<int32_t>(std::min<int64_t>(C, p + 2));
        // The end token is not stored, and ended stops this pass and the later ones until the
        // state is reset.
        if (token == m_.eos) {
            st_.ended = true;
            break;
        }
        st_.generated.push_back(token);
        st_.last_token = token;
    }
    // Warns once while the flag stays set, and not when the audio ends exactly at the cap, as then
    // nothing is cut off.
    if (!st_.ended && st_.next_pos >= cap && limit > cap && !s_.truncation_warned) {
        s_.truncation_warned = true;
        log_printf(kLogWarn,
                   "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; "
                   "transcript may be incomplete.",
                   hp_.dec_max_position_embeddings);
    }
    return TRANSCRIBE_OK;
}

transcribe_status Pass::run(bool final, bool& changed) {
    changed = false;
    if (!m_.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!final && st_.pcm.empty()) return TRANSCRIBE_OK;
    const int64_t spt = samples_per_token(hp_), G = kLeftPad * spt, hop = hp_.fe_hop_length;
    const int64_t received = st_.dropped + static_cast<int64_t>(st_.pcm.size());
    // Starts four frames back so that the first new frames are computed with the samples before
    // them; the repeated frames are skipped through offset below.
    const int64_t a = std::max<int64_t>(st_.mel_done - 4, 0);
    const int64_t s = a * hop;
    // The final end is padded to the length the batched run uses: left padding, samples rounded up
    // to whole tokens, delay and right padding. Before that, the window ends with the last
    // received sample.
    const int64_t e =
        final ? spt * (kLeftPad + st_.delay + kRightPad) + spt * ((received + spt - 1) / spt) : received + G;
    if (s >= e) return TRANSCRIBE_OK;
    // The window [s, e) in padded coordinates; stream sample k sits at k + G.
    std::vector<float> buffer(static_cast<size_t>(e - s), 0.0f);
    // Copies the part of the window that has samples; left padding and closing padding stay zero.
    // For G = 3000, a window from 2000 gets 1000 zeros and then sample 0.
    for (int64_t x = std::max(s, st_.dropped + G); x < std::min(e, received + G); ++x) {
        buffer[static_cast<size_t>(x - s)] = st_.pcm[static_cast<size_t>(x - G - st_.dropped)];
    }
    // The next window cannot start earlier than this one, as mel_done does not go back, so samples
    // before s are done with. For s = 5000 and G = 3000 that frees samples 0 to 1999. This has to
    // follow the copy above, which indexes by the old value of dropped.
    const int64_t keep_from = std::max<int64_t>(s - G, st_.dropped);
    if (keep_from > st_.dropped) {
        st_.pcm.erase(st_.pcm.begin(), st_.pcm.begin() + static_cast<ptrdiff_t>(keep_from - st_.dropped));
        st_.dropped = keep_from;
    }
    const int64_t t0 = ggml_time_us();
    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    if (const int32_t fe =
            m_.frontend->compute(buffer.data(), buffer.size(), &mel, &mels, &frames, s_.n_threads);
        fe != 0) {
        return static_cast<transcribe_status>(fe);
    }
    st_.mel_us += ggml_time_us() - t0;
    if (mels != hp_.enc_num_mel_bins) return TRANSCRIBE_ERR_GGUF_LOAD;
    int64_t u = a + frames;
    if (final) {
        st_.total_tokens =
            static_cast<int64_t>(encoder_frames(static_cast<int32_t>(std::min<int64_t>(u, INT32_MAX)))) /
            hp_.proj_downsample_factor;
    } else {
        // Keeps the frames whose full window lies inside the audio so far; later ones would be
        // computed without samples still to come. With e = 1600, a window of 400 and a hop of 160
        // that is 1200 / 160 + 1 = 8 frames.
        u = std::min(u, (e - hp_.fe_win_length) / hop + 1);
    }
    if (u <= 4) return TRANSCRIBE_OK;
    const int64_t unit = 2 * static_cast<int64_t>(hp_.proj_downsample_factor);
    // Takes whole units and leaves the remainder for the next pass, which computes those frames
    // again. With a factor of 4 the unit is 8, so 30 new frames give 24 and 6 wait.
    const int64_t m = (u - st_.mel_done) / unit * unit;
    if (m >= 1) {
        const size_t M = static_cast<size_t>(mels);
        std::vector<float> chunk(static_cast<size_t>(m) * M);
        // Number of repeated frames to skip: 4, or mel_done itself while it is below 4, as at the
        // start of a stream.
        const int64_t offset = st_.mel_done - a;
        for (int64_t f = 0; f < m; ++f) {
            for (size_t b = 0; b < M; ++b) {
                chunk[static_cast<size_t>(f) * M + b] =
                    mel[b * static_cast<size_t>(frames) + static_cast<size_t>(offset + f)];
            }
        }
        const size_t before = st_.queue.size();
        ChunkEncoder enc(s_, m_, st_.enc);
        if (transcribe_status st = enc.push(chunk.data(), static_cast<int32_t>(m), st_.queue);
            st != TRANSCRIBE_OK)
            return st;
        // Advanced once the push has succeeded. The encoder appends to the queue, so the queue's
        // growth in floats divided by the row width is the number of new audio tokens.
        st_.mel_done += m;
        st_.tokens_produced +=
            static_cast<int64_t>((st_.queue.size() - before) / static_cast<size_t>(hp_.dec_hidden_size));
    }
    const int64_t t1 = ggml_time_us();
    if (transcribe_status st = decode(final); st != TRANSCRIBE_OK) return st;
    st_.dec_us += ggml_time_us() - t1;
    // Audio tokens the decoder has passed are not read again; once it has
    // ended (its end token or the position cap) none are, and the encoder's
    // further output is dropped as it comes.
    const bool decoder_done = st_.ended || st_.next_pos >= hp_.dec_max_position_embeddings;
    const int64_t unread = decoder_done ? st_.tokens_produced : st_.next_pos;
    // While dumping, the queue stays whole, because the final dump writes tokens_produced rows
    // from it.
    if (!debug::dump_active() && unread > st_.queue_first) {
        const size_t H = static_cast<size_t>(hp_.dec_hidden_size);
        const int64_t drop =
            std::min<int64_t>(unread - st_.queue_first, static_cast<int64_t>(st_.queue.size() / H));
        st_.queue.erase(st_.queue.begin(),
                        st_.queue.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(drop) * H));
        st_.queue_first += drop;
    }
    if (final && env_flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) {
        const double mel_ms = static_cast<double>(st_.mel_us) / 1000.0,
                     conv = static_cast<double>(st_.enc.conv_us) / 1000.0,
                     enc = static_cast<double>(st_.enc.enc_us) / 1000.0,
                     comp = static_cast<double>(st_.enc.enc_compute_us) / 1000.0,
                     dec = static_cast<double>(st_.dec_us) / 1000.0, sum = mel_ms + conv + enc + dec;
        auto pct = [&](double x) { return sum > 0.0 ? 100.0 * x / sum : 0.0; };
        log_printf(
            kLogDebug,
            "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
            "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
            mel_ms, pct(mel_ms), conv, pct(conv), enc, pct(enc), comp, enc - comp, dec, pct(dec), sum);
        log_printf(
            kLogDebug,
            "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
            st_.pcm.size(), static_cast<double>(st_.pcm.size()) / static_cast<double>(rate_of(hp_)),
            st_.queue.size() / static_cast<size_t>(hp_.dec_hidden_size),
            static_cast<int32_t>(st_.tokens_produced));
    }
    if (final && debug::dump_active()) {
        const int64_t shape[2] = {hp_.dec_hidden_size, st_.tokens_produced};
        debug::dump_host_f32("proj.out", st_.queue.data(), static_cast<int64_t>(st_.queue.size()), shape, 2,
                             "proj");
        const int64_t v[1] = {hp_.dec_vocab_size};
        if (!st_.prefill_logits.empty()) {
            debug::dump_host_f32("stream.logits_raw", st_.prefill_logits.data(), v[0], v, 1, "stream");
        }
        if (!st_.gen8_logits.empty()) {
            debug::dump_host_f32("stream.logits_raw.gen8", st_.gen8_logits.data(), v[0], v, 1, "stream");
        }
    }
    // The text is rebuilt from all tokens of the stream, so each pass replaces the transcript and
    // does not append to it.
    const std::string text = tokens_to_text(m_, st_.generated);
    // A final pass reports a change even if the text is the same, while revision rises just when
    // it differs.
    changed = final || text != s_.full_text;
    if (text != s_.full_text) ++s_.revision;
    s_.full_text = text;
    s_.segments.clear();
    Segment seg;
    seg.text = text;
    seg.t1_ms = received * 1000 / rate_of(hp_);
    s_.segments.push_back(std::move(seg));
    s_.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s_.result_valid = true;
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* /*params*/,
                                  const transcribe_stream_params* stream) {
    if (!usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    int32_t delay = 0, interval = 0;
    return settings(model_of(*static_cast<Session*>(session)), stream, delay, interval);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream) {
    if (!usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<Session*>(session);
    const Model& m = model_of(s);
    const Hparams& hp = m.hparams;
    (void)params;
    // Closed first, so that a failure in any step below leaves a session that refuses feed and
    // flush.
    s.stream_open = false;
    int32_t delay = 0, interval = 0;
    if (transcribe_status st = settings(m, stream, delay, interval); st != TRANSCRIBE_OK) return st;
    StreamState& st = s.stream;
    // The encoder state is moved out and back around the reset, since it holds a cache that the
    // fresh StreamState would otherwise replace; ChunkEncoder::reset then prepares it for the new
    // stream.
    ChunkState enc = std::move(st.enc);
    st = StreamState{};
    st.enc = std::move(enc);
    st.delay = delay;
    st.interval_ms = interval;
    if (transcribe_status r = ChunkEncoder(s, m, st.enc).reset(); r != TRANSCRIBE_OK) return r;
    // A cache from earlier use is kept if it has at least a window of slots. It may be larger,
    // which is why dec_capacity is read from the cache and not from the window.
    if (s.kv.k == nullptr || s.kv.n_ctx < hp.dec_sliding_window) {
        causal_lm::kv_free(s.kv);
        if (!causal_lm::kv_init(s.kv, m.backends.primary, std::max(hp.dec_sliding_window, 1),
                                hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                kv_type_for_precision(s.kv_precision))) {
            log_printf(kLogError,
                       "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_filled = 0;
    st.dec_capacity = s.kv.n_ctx;
    if (transcribe_status r = compute_ada_scale(s, m, delay); r != TRANSCRIBE_OK) return r;
    debug::dump_enabled();
    st.active = true;
    s.stream_open = true;
    return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n,
                              transcribe_stream_status* status) {
    if (!usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<Session*>(session);
    const Model& m = model_of(s);
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    StreamState& st = s.stream;
    if (!st.active || !s.stream_open) return TRANSCRIBE_ERR_INVALID_ARG;
    if (pcm != nullptr && n > 0) st.pcm.insert(st.pcm.end(), pcm, pcm + n);
    s.received_us = (st.dropped + static_cast<int64_t>(st.pcm.size())) * 1000000 / rate_of(m.hparams);
    // Sample rate x interval can pass 32 bits for long intervals.
    const int64_t due = static_cast<int64_t>(m.hparams.fe_sample_rate) * st.interval_ms / 1000;
    bool changed = false;
    // retained_at_pass is the size pcm had after the last pass trimmed it, so the difference
    // counts the samples fed since. If 21000 stayed and 16000 are due, the next pass comes at
    // 37000. Smaller feeds just add up.
    if (static_cast<int64_t>(st.pcm.size()) - st.retained_at_pass >= due) {
        if (transcribe_status r = Pass(s, m).run(false, changed); r != TRANSCRIBE_OK) return r;
        st.retained_at_pass = static_cast<int64_t>(st.pcm.size());
    }
    s.committed_us = committed_samples(st, m.hparams) * 1000000 / rate_of(m.hparams);
    fill_status(s, m, status, changed, false);
    return TRANSCRIBE_OK;
}

transcribe_status stream_flush(transcribe_session* session, transcribe_stream_status* status) {
    if (!usable(session)) return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<Session*>(session);
    const Model& m = model_of(s);
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (!s.stream.active || !s.stream_open) return TRANSCRIBE_ERR_INVALID_ARG;
    // Closed before the pass, so a failed flush cannot be repeated; a new stream_begin is needed.
    s.stream_open = false;
    bool changed = false;
    if (transcribe_status r = Pass(s, m).run(true, changed); r != TRANSCRIBE_OK) return r;
    s.received_us =
        (s.stream.dropped + static_cast<int64_t>(s.stream.pcm.size())) * 1000000 / rate_of(m.hparams);
    s.committed_us = s.received_us;
    fill_status(s, m, status, true, true);
    return TRANSCRIBE_OK;
}

// Drops the stream's state but keeps the mel and decoder times. The encoder cache is freed before
// the state that holds it is overwritten. The -1 in total_tokens means not known yet, which
// decode() tells apart by testing for at least 0.
void stream_reset(transcribe_session* session) {
    if (session == nullptr) return;
    auto& s = *static_cast<Session*>(session);
    StreamState& st = s.stream;
    const int64_t mel_us = st.mel_us, dec_us = st.dec_us;
    causal_lm::kv_free(st.enc.kv);
    st = StreamState{};
    st.mel_us = mel_us;
    st.dec_us = dec_us;
    st.delay = -1;
    st.total_tokens = -1;
}

}  // namespace transcribe::voxtral_realtime
