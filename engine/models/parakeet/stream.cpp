// Cache-aware Parakeet streaming: chunk arithmetic in mel frames, one encoder
// graph per chunk over the carried caches, and the streaming RNN-T decoder.
#include "engine/models/parakeet/stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/api/arch_ops.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/parakeet/buffered.h"
#include "engine/models/parakeet/encoder_graph.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/run.h"
#include "engine/models/parakeet/run_internal.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe_parakeet.h"

namespace transcribe::parakeet {
namespace {

// Turns audio that arrives in pieces into tokens, carrying encoder caches and decoder state in the
// session from chunk to chunk. stream_begin must come first: it fixes the chunk sizes and clears
// the caches. stream_feed then recomputes mel frames over the held audio, cuts chunks with
// build_chunk, runs each through process_stream_chunk and drops audio no longer needed.
// stream_flush encodes what is left and closes the stream. Models of the other chunked style
// branch off to the buffered functions, but share the settling and result code at the end.
int32_t conv_cache_width(const ParakeetHParams& hp) {
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

}  // namespace

// Makes the caches once per session; later streams reuse them and stream_begin zeroes their
// contents. Their length is the model's default left context, not the one a stream picks, so they
// don't depend on the chosen menu entry.
transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& m) {
    if (s.caches_ready) return TRANSCRIBE_OK;
    const int32_t n = static_cast<int32_t>(m.weights.layers.size());
    const int32_t d = m.hparams.d_model, t_cache = m.hparams.att_context_left,
                  k1 = conv_cache_width(m.hparams);
    // A negative left context also ends here, because a cache needs a fixed length.
    if (n < 1 || d < 1 || t_cache < 1 || k1 < 1) {
        log_printf(
            kLogError,
            "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n,
            d, t_cache, k1);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    ggml_init_params p{};
    // The context holds only tensor headers, as no_alloc is set; two tensors per layer are made,
    // well within the 4 * n + 8 allowed for. Their data lives in cache_buffer.
    p.mem_size = ggml_tensor_overhead() * static_cast<size_t>(4 * n + 8);
    p.no_alloc = true;
    s.cache_ctx = ggml_init(p);
    if (s.cache_ctx == nullptr) {
        log_printf(kLogError, "parakeet stream init_caches: ggml_init failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.last_channel.clear();
    s.last_time.clear();
    for (int32_t i = 0; i < n; ++i) {
        char name[64];
        ggml_tensor* ch = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, d, t_cache);
        std::snprintf(name, sizeof name, "stream.cache.last_channel.%d", i);
        ggml_set_name(ch, name);
        ggml_tensor* tm = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, k1, d);
        std::snprintf(name, sizeof name, "stream.cache.last_time.%d", i);
        ggml_set_name(tm, name);
        s.last_channel.push_back(ch);
        s.last_time.push_back(tm);
    }
    s.cache_buffer = ggml_backend_alloc_ctx_tensors(s.cache_ctx, m.backends.primary);
    if (s.cache_buffer == nullptr) {
        log_printf(kLogError, "parakeet stream init_caches: backend buffer alloc failed");
        // Freeing the context and clearing the pointer lets a later call try again, since
        // caches_ready is still false.
        ggml_free(s.cache_ctx);
        s.cache_ctx = nullptr;
        return TRANSCRIBE_ERR_BACKEND;
    }
    s.cache_valid = 0;
    s.frames_consumed = 0;
    s.caches_ready = true;
    return TRANSCRIBE_OK;
}

namespace {

// Rows p of the chunk's positional table encode relative position T_k - 1 - p.
void fill_stream_positional(ParakeetSession& s, int32_t d, int32_t rows, int32_t t_k) {
    s.pos_buf.assign(static_cast<size_t>(d) * static_cast<size_t>(rows), 0.0f);
    s.inv_freq.assign(static_cast<size_t>(d / 2), 0.0f);
    if (d < 2) return;
    for (int32_t i = 0; i < d / 2; ++i)
        s.inv_freq[static_cast<size_t>(i)] = std::exp(-std::log(10000.0f) * 2.0f * static_cast<float>(i) / d);
    for (int32_t p = 0; p < rows; ++p) {
        const float q = static_cast<float>(t_k - 1 - p);
        float* row = s.pos_buf.data() + static_cast<size_t>(p) * static_cast<size_t>(d);
        for (int32_t i = 0; i < d / 2; ++i) {
            row[2 * i] = std::sin(q * s.inv_freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(q * s.inv_freq[static_cast<size_t>(i)]);
        }
    }
}

// Builds the additive attention mask, t_k keys for each of t_q queries: 0 lets a key through and
// minus infinity shuts it out. Keys are the cached frames followed by the chunk's own. With
// t_cache 56, t_q 4, att_left 56, att_right 3 and 8 valid cache frames, c is 4 and lc is 14; query
// 0 is at position 56 in block 14, so its range starts at max(0, 48) and ends at 60, leaving keys
// 48 to 59 open.
std::vector<float> stream_mask(const ParakeetSession& s, int32_t t_cache, int32_t t_q) {
    const int32_t t_k = t_cache + t_q;
    std::vector<float> mask(static_cast<size_t>(t_k) * static_cast<size_t>(t_q), -INFINITY);
    if (s.att_right < 0) return mask;
    const int32_t c = s.att_right + 1;
    const int32_t lc = s.att_left / c;
    // Valid cache frames sit at the end of the cache, so the unfilled ones at the front are
    // masked. Without this, a young stream would attend to the zeros left by stream_begin.
    const int32_t j_min = t_cache - s.cache_valid;
    for (int32_t q = 0; q < t_q; ++q) {
        const int32_t pos = t_k - t_q + q;
        const int32_t k = pos / c;
        const int32_t lo = std::max(std::max(k - lc, 0) * c, j_min);
        // A query sees to the end of its own block, which is where the right context comes from;
        // the cap keeps the last block inside the mask.
        const int32_t hi = std::min((k + 1) * c, t_k);
        for (int32_t j = lo; j < hi; ++j) mask[static_cast<size_t>(q) * static_cast<size_t>(t_k) + j] = 0.0f;
    }
    return mask;
}

// The layers whose caches are dumped: the first, the middle and the last.
std::vector<int32_t> dump_layers(int32_t n) {
    std::vector<int32_t> out;
    for (int32_t l : {0, n / 2, n - 1}) {
        if (l >= 0 && l < n && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void dump_caches(const ParakeetSession& s, const char* what, const std::vector<ggml_tensor*>& channel,
                 const std::vector<ggml_tensor*>& time, const char* stage) {
    char name[96];
    for (int32_t l : dump_layers(static_cast<int32_t>(channel.size()))) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", s.chunk_index, what, l);
        debug::dump_optional(name, channel[static_cast<size_t>(l)], stage);
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", s.chunk_index, what, l);
        debug::dump_optional(name, time[static_cast<size_t>(l)], stage);
    }
}

}  // namespace

// Encodes one chunk, moves the caches on and decodes the new frames. n_input is the chunk's full
// width including earlier context, while n_new counts just the fresh mel frames, by which
// frames_consumed advances. The session's caches must exist already, as layer 0's is read for its
// length.
transcribe_status process_stream_chunk(ParakeetSession& s, const ParakeetModel& m,
                                       const std::vector<float>& chunk, int32_t n_input, int32_t drop,
                                       int32_t n_new, const float* spk_mask, const float* bg_mask,
                                       int32_t n_mask) {
    // Each chunk gets a new metadata context, which ends the life of the previous chunk's graph
    // tensors. What must outlast a chunk is therefore copied to enc_out or to the caches, which
    // have a context of their own.
    if (s.batch_ctx != nullptr) ggml_free(s.batch_ctx);
    ggml_init_params p{};
    p.mem_size = size_t{16} << 20;
    p.no_alloc = true;
    s.batch_ctx = ggml_init(p);
    if (s.batch_ctx == nullptr) {
        log_printf(kLogError, "parakeet stream: ggml_init compute_ctx failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    if (debug::dump_active()) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", s.chunk_index);
        const int64_t shape[2] = {m.hparams.num_mels, n_input};
        debug::dump_host_f32(name, chunk.data(), static_cast<int64_t>(chunk.size()), shape, 2,
                             "streaming.mel_in");
        dump_caches(s, "in", s.last_channel, s.last_time, "streaming.cache_in");
    }
    // The graph reads the session's caches through io, and the builder is handed io to fill in the
    // tensors that hold their next contents.
    StreamCacheIO io;
    io.in_channel = s.last_channel;
    io.in_time = s.last_time;
    const bool masks = spk_mask != nullptr && bg_mask != nullptr;
    const EncoderGraph g = build_stream_encoder_graph(s.batch_ctx, m.weights, m.hparams, n_input, drop, io,
                                                      kv_type_of(s), m.backend_name.c_str(), masks);
    if (g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m, "parakeet stream")) return TRANSCRIBE_ERR_BACKEND;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        log_printf(kLogError, "parakeet stream: alloc_graph failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    upload(g.mel_in, chunk);
    if (masks && g.spk_mask_in != nullptr && g.bg_mask_in != nullptr) {
        const auto t = static_cast<size_t>(g.spk_mask_in->ne[1]);
        const size_t n = std::min(static_cast<size_t>(std::max(n_mask, 0)), t);
        // Frames beyond the given masks count as the speaker's, with 1 for speaker and 0 for
        // background. A chunk of 6 frames with n_mask 4 thus gets two such defaults at the end,
        // and a negative n_mask gives all defaults.
        std::vector<float> spk(t, 1.0f), bg(t, 0.0f);
        std::copy_n(spk_mask, n, spk.begin());
        std::copy_n(bg_mask, n, bg.begin());
        upload(g.spk_mask_in, spk);
        upload(g.bg_mask_in, bg);
    }
    // Sizes are read from the built graph instead of being worked out again, so the table and mask
    // match what the builder laid out.
    const int32_t t_cache = static_cast<int32_t>(s.last_channel[0]->ne[1]);
    const int32_t t_q = static_cast<int32_t>(g.chunked_mask_in->ne[1]);
    const int32_t t_k = static_cast<int32_t>(g.chunked_mask_in->ne[0]);
    fill_stream_positional(s, m.hparams.d_model, static_cast<int32_t>(g.pos_emb_in->ne[1]), t_k);
    upload(g.pos_emb_in, s.pos_buf);
    upload(g.chunked_mask_in, stream_mask(s, t_cache, t_q));
    if (transcribe_status st = upload_prompt(g, m, s.run_params.language, 1, "parakeet stream");
        st != TRANSCRIBE_OK)
        return st;
    const ggml_status cst = s.backends.compute(s.batch_sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t d = static_cast<int32_t>(g.out->ne[0]);
    const int32_t t_out = static_cast<int32_t>(g.out->ne[1]);
    s.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t_out));
    ggml_backend_tensor_get(g.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (debug::dump_active()) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", s.chunk_index);
        const int64_t shape[2] = {t_out, d};
        // A single output frame is dumped as a one-dimensional row of d values: shape + 1 skips
        // the leading 1.
        debug::dump_host_f32(name, s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()),
                             t_out == 1 ? shape + 1 : shape, t_out == 1 ? 1 : 2, "streaming.enc_out");
        dump_caches(s, "out", io.out_channel, io.out_time, "streaming.cache_out");
    }
    // The new cache contents are copied back only after the graph has been computed, because the
    // graph takes the old ones as its inputs. The buffer check comes before the copy since a
    // tensor that did not get into the allocated graph has no data to read.
    for (size_t l = 0; l < s.last_channel.size(); ++l) {
        if (io.out_channel[l] == nullptr || io.out_channel[l]->buffer == nullptr ||
            io.out_time[l] == nullptr || io.out_time[l]->buffer == nullptr) {
            log_printf(
                kLogError,
                "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                static_cast<int>(l), s.att_right);
            return TRANSCRIBE_ERR_BACKEND;
        }
        ggml_backend_tensor_copy(io.out_channel[l], s.last_channel[l]);
        ggml_backend_tensor_copy(io.out_time[l], s.last_time[l]);
    }
    // The count grows by the encoder frames produced and stops when the cache is full: with a
    // length of 56 and 4 frames a chunk, that is after 14 chunks.
    s.cache_valid = std::min(s.cache_valid + t_out, t_cache);
    if (debug::dump_active()) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", s.chunk_index);
        const float valid = static_cast<float>(s.cache_valid);
        const int64_t shape[1] = {1};
        debug::dump_host_f32(name, &valid, 1, shape, 1, "streaming.channel_len");
    }
    // Raised only after the last dump, so all of a chunk's dumps carry the same number.
    ++s.chunk_index;
    // The decoder continues from the carry and last token of the previous chunk and adds to
    // s.decoded. It is given frames_decoded as it stood before this chunk; the count moves on
    // afterwards.
    const transcribe_status st = decode_rnnt_stream(m.decoder, s.enc_out.data(), t_out, d, s.carry,
                                                    s.last_token, static_cast<int32_t>(s.frames_decoded),
                                                    s.n_threads, s.decoded, s.backends.governor.get());
    if (st != TRANSCRIBE_OK) return st;
    // Two clocks run side by side: frames_decoded counts encoder frames, frames_consumed counts
    // mel frames.
    s.frames_decoded += t_out;
    s.frames_consumed += n_new;
    return TRANSCRIBE_OK;
}

namespace {

// n_mels rows of (in - new) frames before frames_consumed (zeros before the
// stream's start) and then `fresh` frames from it; j0 is mel's first frame.
std::vector<float> build_chunk(const ParakeetSession& s, int32_t n_mels, int32_t n_frames, int64_t j0,
                               int32_t before, int32_t fresh) {
    const int32_t width = before + fresh;
    std::vector<float> chunk(static_cast<size_t>(n_mels) * static_cast<size_t>(width), 0.0f);
    for (int32_t r = 0; r < n_mels; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            // f is a frame number counted from the stream's start, col its column in the current
            // mel matrix. With 32 frames consumed, before 9 and fresh 32, column 0 is frame 23,
            // column 9 is frame 32 and the last is frame 63. Frames that mel doesn't hold stay
            // zero.
            const int64_t f = s.frames_consumed - before + c;
            const int64_t col = f - j0;
            if (f < 0 || col < 0 || col >= n_frames) continue;
            chunk[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c)] =
                s.mel[static_cast<size_t>(r) * static_cast<size_t>(n_frames) + static_cast<size_t>(col)];
        }
    }
    return chunk;
}

}  // namespace

// Picks the left and right context. The model's defaults are set first and stand when there is no
// extension or it asks for -1; otherwise the right context must equal a menu entry, which also
// decides the left one. The first match wins.
transcribe_status resolve_att_context(const ParakeetModel& m, const transcribe_stream_params* stream,
                                      int32_t& left, int32_t& right) {
    const void* ext = stream != nullptr ? stream->ext : nullptr;
    // The extension's tag and size are checked before the cast below, which would otherwise read a
    // struct of another kind.
    const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_PARAKEET_STREAM_EXT_TAG, 24);
    if (st != TRANSCRIBE_OK) return st;
    left = m.hparams.att_context_left;
    right = m.hparams.att_context_right;
    if (ext == nullptr) return TRANSCRIBE_OK;
    const int32_t r = static_cast<const transcribe_parakeet_stream_ext*>(ext)->att_context_right;
    if (r < -1) {
        log_printf(
            kLogError,
            "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
            "from the model's training menu",
            r);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (r == -1) return TRANSCRIBE_OK;
    std::string menu;
    for (const auto& [l, rr] : m.hparams.att_context_size_choices) {
        if (rr == r) {
            left = l;
            right = rr;
            return TRANSCRIBE_OK;
        }
        menu += std::to_string(rr) + " ";
    }
    log_printf(kLogError,
               "parakeet: requested att_context_right=%d not in model's training menu; available: %s", r,
               menu.c_str());
    return TRANSCRIBE_ERR_INVALID_ARG;
}

// The tag has to fit the model's attention style, since the two streaming paths read different
// extension structs; models of other styles take neither.
bool accepts_ext(const transcribe_model* model, int32_t mode, uint32_t tag) {
    const auto* m = dynamic_cast<const ParakeetModel*>(model);
    if (m == nullptr || mode != kExtModeStream) return false;
    if (m->hparams.att_context_style == kStyleChunkedLimitedWithRc)
        return tag == TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG;
    return m->hparams.att_context_style == kStyleChunkedLimited && tag == TRANSCRIBE_PARAKEET_STREAM_EXT_TAG;
}

// Runs the same resolution as stream_begin but into throwaway locals, so a request can be rejected
// without changing an open stream.
transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* /*params*/,
                                  const transcribe_stream_params* stream) {
    const auto b = ready_session<ParakeetSession, ParakeetModel>(session);
    if (b.s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (b.m->hparams.att_context_style == kStyleChunkedLimitedWithRc) {
        int32_t left = 0, chunk = 0, right = 0;
        return resolve_buffered_window(*b.m, stream, left, chunk, right);
    }
    if (b.m->hparams.att_context_style != kStyleChunkedLimited) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    int32_t left = 0, right = 0;
    return resolve_att_context(*b.m, stream, left, right);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream) {
    const auto b = ready_session<ParakeetSession, ParakeetModel>(session);
    if (b.s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    ParakeetSession& s = *b.s;
    const ParakeetModel& m = *b.m;
    // Closed first and reopened only at the end, so a failure on the way leaves a session that
    // stream_feed refuses.
    s.stream_open = false;
    if (m.hparams.att_context_style == kStyleChunkedLimitedWithRc) {
        const transcribe_status st = buffered_begin(s, m, params, stream);
        s.stream_open = st == TRANSCRIBE_OK;
        return st;
    }
    if (m.hparams.att_context_style != kStyleChunkedLimited) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    debug::dump_enabled();
    s.samples_fed = 0;
    s.buffered = false;
    int32_t left = 0, right = 0;
    // Resolved before open_stream, so that a bad context is reported before the session's earlier
    // results are cleared.
    if (transcribe_status st = resolve_att_context(m, stream, left, right); st != TRANSCRIBE_OK) return st;
    open_stream(s, m, params);
    if (transcribe_status st = init_caches(s, m); st != TRANSCRIBE_OK) return st;
    // The caches may still hold the previous stream's data, as init_caches returns early once they
    // exist. Zeroing them and cache_valid starts this stream without that history.
    ggml_backend_buffer_clear(s.cache_buffer, 0);
    s.cache_valid = 0;
    s.frames_consumed = 0;
    s.samples_dropped = 0;

    const ParakeetHParams& hp = m.hparams;
    const int32_t S = hp.subsampling_factor;
    // Values below 1 in the model mean that sizes are derived. For a factor S of 8 and right
    // context 3, pre is 9, drop is (9 - 1) / 8 + 1 = 2, and the first chunk is 8 + 24 = 32 frames.
    // Later chunks have 8 * 4 = 32 fresh frames and 41 input frames.
    const int32_t pre = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : S + 1;
    const int32_t drop =
        hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (pre - 1) / std::max(S, 1) + 1;
    const int32_t first = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : S;
    s.first_chunk_frames = s.first_input_frames = first + right * S;
    // The first chunk has no earlier frames in front, its input being as wide as its fresh part,
    // so no encoder frames are dropped from it.
    s.first_drop = 0;
    s.chunk_frames = S * (right + 1);
    s.input_frames = S * (right + 1) + pre;
    s.drop = drop;
    s.att_left = left;
    s.att_right = right;
    s.first_chunk_pending = true;
    s.chunk_index = 0;
    s.stream_open = true;
    return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n,
                              transcribe_stream_status* progress) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (session->poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    auto* raw = dynamic_cast<ParakeetSession*>(session);
    if (raw == nullptr || !raw->stream_open) return TRANSCRIBE_ERR_INVALID_ARG;
    // Audio is appended before the session's readiness is checked, so samples from a call that
    // fails below are still held for the next one.
    if (pcm != nullptr && n > 0) raw->pcm.insert(raw->pcm.end(), pcm, pcm + n);
    raw->samples_fed += std::max(n, 0);
    // Feeding 8000 samples in total gives 500000 microseconds.
    raw->received_us = raw->samples_fed * 1000000 / 16000;
    const auto b = ready_session<ParakeetSession, ParakeetModel>(session);
    if (b.s == nullptr || !b.m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    ParakeetSession& s = *b.s;
    const ParakeetModel& m = *b.m;
    if (s.buffered) return buffered_feed(s, m, progress);
    const ParakeetHParams& hp = m.hparams;
    const size_t tokens_before = s.decoded.size();

    const int64_t fe_start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    // Mel frames are computed anew over all held audio on each call, which is why the trimming
    // further down matters for the cost of long streams.
    const int32_t fst =
        m.frontend->compute(s.pcm.data(), s.pcm.size(), &s.mel, &n_mels, &n_frames, s.n_threads);
    // Taken as too little audio for a frame so far: the call succeeds, reports no change and keeps
    // the samples.
    if (fst == TRANSCRIBE_ERR_INVALID_ARG) {
        fill_stream_status(&s, progress, false, false);
        return TRANSCRIBE_OK;
    }
    if (fst != 0) return static_cast<transcribe_status>(fst);
    s.frontend_us += ggml_time_us() - fe_start;

    const int64_t j0 = s.samples_dropped / hp.hop_length;
    // Half a window, rounded up to whole hops: with hop 160 and n_fft 512 it is 415 / 160 = 2.
    // Frames this close to the end are held back, because their windows can reach past the audio
    // received and their values may still change.
    const int32_t lookahead = (hp.hop_length + hp.n_fft / 2 - 1) / hp.hop_length;
    for (;;) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        const int32_t fresh = s.first_chunk_pending ? s.first_chunk_frames : s.chunk_frames;
        const int32_t in = s.first_chunk_pending ? s.first_input_frames : s.input_frames;
        const int32_t drop = s.first_chunk_pending ? s.first_drop : s.drop;
        // With 32 fresh frames and a lookahead of 2, a chunk waits until 34 unconsumed frames are
        // there. The loop ends because process_stream_chunk advances frames_consumed each time it
        // succeeds.
        if (j0 + n_frames - s.frames_consumed < fresh + lookahead) break;
        const std::vector<float> chunk = build_chunk(s, n_mels, n_frames, j0, in - fresh, fresh);
        s.first_chunk_pending = false;
        const int64_t t0 = ggml_time_us();
        if (transcribe_status st = process_stream_chunk(s, m, chunk, in, drop, fresh); st != TRANSCRIBE_OK)
            return st;
        s.encoder_us += ggml_time_us() - t0;
    }
    const bool changed = settle_feed(s, m, tokens_before);
    // Finds the earliest sample the next chunk needs: its context of input_frames - chunk_frames
    // mel frames, less half a window. With 64 frames consumed, 9 of context, hop 160 and n_fft
    // 512, that is 160 * 55 - 256 = 8544.
    const int64_t keep_from =
        int64_t{hp.hop_length} * (s.frames_consumed - (s.input_frames - s.chunk_frames)) - hp.n_fft / 2;
    if (keep_from > s.samples_dropped) {
        // Only whole hops are removed, so 8544 becomes 8480 and j0 becomes exactly 53. Cutting in
        // the middle of a hop would shift the frame grid against frames_consumed.
        const int64_t x = ((keep_from - s.samples_dropped) / hp.hop_length) * hp.hop_length;
        if (x >= 1 && x <= static_cast<int64_t>(s.pcm.size())) {
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + x);
            s.samples_dropped += x;
        }
    }
    s.committed_us = s.frames_consumed * 1000000 * hp.hop_length / hp.sample_rate;
    fill_stream_status(&s, progress, changed, false);
    return TRANSCRIBE_OK;
}

transcribe_status stream_flush(transcribe_session* session, transcribe_stream_status* progress) {
    const auto b = ready_session<ParakeetSession, ParakeetModel>(session);
    if (b.s == nullptr || !b.m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    ParakeetSession& s = *b.s;
    const ParakeetModel& m = *b.m;
    if (!s.stream_open) return TRANSCRIBE_ERR_INVALID_ARG;
    // Closed before any work, so a second flush is refused even if this one fails.
    s.stream_open = false;
    if (s.buffered) return buffered_flush(s, m, progress);
    const size_t tokens_before = s.decoded.size();
    if (!s.pcm.empty()) {
        int32_t n_mels = 0, n_frames = 0;
        const int32_t fst =
            m.frontend->compute(s.pcm.data(), s.pcm.size(), &s.mel, &n_mels, &n_frames, s.n_threads);
        // Statuses of 2 and above end the flush. Any other nonzero status just skips the encoding,
        // and the result is still settled below.
        if (fst >= 2) return static_cast<transcribe_status>(fst);
        if (fst == 0) {
            const int64_t j0 = s.samples_dropped / m.hparams.hop_length;
            // Takes all remaining frames, including the lookahead that stream_feed held back, as
            // no more audio will come to complete them.
            const int64_t rem = j0 + n_frames - s.frames_consumed;
            if (rem >= 1) {
                const int32_t fresh = s.first_chunk_pending ? s.first_chunk_frames : s.chunk_frames;
                const int32_t in = s.first_chunk_pending ? s.first_input_frames : s.input_frames;
                const int32_t drop = s.first_chunk_pending ? s.first_drop : s.drop;
                const int32_t before = in - fresh;
                // The last chunk is as wide as the frames left: with 9 frames of context and 20
                // remaining it is 29, not padded to the usual size. Earlier context is kept so
                // that the same drop applies.
                const std::vector<float> chunk =
                    build_chunk(s, n_mels, n_frames, j0, before, static_cast<int32_t>(rem));
                s.first_chunk_pending = false;
                if (transcribe_status st = process_stream_chunk(
                        s, m, chunk, before + static_cast<int32_t>(rem), drop, static_cast<int32_t>(rem));
                    st != TRANSCRIBE_OK)
                    return st;
            }
        }
    }
    settle_flush(s, m, tokens_before);
    fill_stream_status(&s, progress, s.result_valid, true);
    return TRANSCRIBE_OK;
}

// Discards just the held audio and its count; the chunk position and caches are put back by the
// next stream_begin.
void stream_reset(transcribe_session* session) {
    auto* s = dynamic_cast<ParakeetSession*>(session);
    if (s == nullptr) return;
    s->pcm.clear();
    s->samples_fed = 0;
}

// Publishes a feed's outcome, comparing against the token count taken before it. With no new
// token, the result and revision stay as they are, so callers see a new revision only for new
// text. Words and segments are reported as 0 because the rebuild leaves them empty.
bool settle_feed(ParakeetSession& s, const ParakeetModel& m, size_t tokens_before) {
    if (s.decoded.size() == tokens_before) return false;
    rebuild_stream_result(s, m);
    s.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stable_words = s.stable_segments = 0;
    ++s.revision;
    return true;
}

// Unlike settle_feed, this raises the revision even without new tokens, since the final state
// itself is news. All received audio now counts as committed, including any tail that gave no
// token.
void settle_flush(ParakeetSession& s, const ParakeetModel& m, size_t tokens_before) {
    if (s.decoded.size() != tokens_before || !s.result_valid) rebuild_stream_result(s, m);
    s.committed_us = s.received_us;
    s.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stable_words = static_cast<int32_t>(s.words.size());
    s.stable_segments = static_cast<int32_t>(s.segments.size());
    ++s.revision;
}

// Builds the result afresh from all decoded tokens, not just the latest, so texts are decoded over
// the full sequence. With nothing decoded, the result is marked invalid.
void rebuild_stream_result(ParakeetSession& s, const ParakeetModel& m) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    if (s.decoded.empty()) {
        s.result_valid = false;
        s.timestamp_kind = 0;
        return;
    }
    const ParakeetHParams& hp = m.hparams;
    // Milliseconds per encoder frame: factor 8, hop 160 and 16000 Hz give 80, so a token at frame
    // 5 lasting 1 frame runs from 400 to 480 ms.
    const double f = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
    const bool keep = s.run_params.keep_special_tokens != 0;
    std::vector<int32_t> kept, all;
    for (const DecodedToken& d : s.decoded) {
        all.push_back(d.id);
        // Special tokens are left out of the token list and full_text unless the caller keeps
        // them; raw_text is decoded from all ids and its spaces are not normalized.
        if (!keep && is_special_token(m.vocab, d.id)) continue;
        kept.push_back(d.id);
        Token t;
        t.id = d.id;
        t.text = m.vocab.decode(&d.id, 1);
        t.p = d.conf;
        t.t0_ms = std::llround(f * d.frame);
        t.t1_ms = std::llround(f * (d.frame + d.duration));
        t.segment = 0;
        t.word = -1;
        // A buffered flush pads the audio with silence, whose frames may
        // decode past what was fed.
        if (s.buffered) {
            // The end is capped first and the start then capped to it, so the start can't pass the
            // end: with 10000 ms received, a token at 10040 to 10120 becomes 10000 to 10000.
            t.t1_ms = std::min(t.t1_ms, s.received_us / 1000);
            t.t0_ms = std::min(t.t0_ms, t.t1_ms);
        }
        s.tokens.push_back(std::move(t));
    }
    s.full_text = m.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
    normalize_spaces(s.full_text);
    s.raw_text = m.vocab.decode(all.data(), static_cast<int32_t>(all.size()));
    s.result_valid = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

// The cache tensors' headers and their data are separate allocations, so the session releases
// both.
ParakeetSession::~ParakeetSession() {
    if (cache_ctx != nullptr) ggml_free(cache_ctx);
    safe_buffer_free(cache_buffer);
}

}  // namespace transcribe::parakeet
