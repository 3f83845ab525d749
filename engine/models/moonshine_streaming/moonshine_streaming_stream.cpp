/*
 * Turns a stream of raw samples into a transcript that is decoded afresh as audio arrives. Feeding
 * appends to a sample buffer, encodes the frames that have become final together with their
 * context, and appends their cross keys and values to host copies. A commit then sends the device
 * cache the frames it lacks and decodes from the first token. The stream state ties these steps
 * together: its frame counts and sample positions run from the start of the stream, while the
 * buffer holds only the audio still needed. Begin must succeed before feed or flush, and flush
 * closes the stream again.
 */
#include "engine/models/moonshine_streaming/moonshine_streaming_stream.h"

#include <algorithm>
#include <climits>
#include <string>

#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/moonshine/moonshine_run.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_graphs.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"
#include "ggml-backend.h"
#include "transcribe_moonshine_streaming.h"

namespace transcribe::moonshine_streaming {
namespace {

// Used when no extension is given or when its interval is -1.
constexpr int32_t kDefaultIntervalMs = 240;
// A slice starts up to this many frames before its left context. Their encoder output is dropped,
// and feed keeps that much more audio so that the next slice can still reach it.
constexpr int32_t kMargin = 4;
// A token counts as stable only once this many decodes in a row agree on it and on everything
// before it.
constexpr size_t kAgreementDepth = 3;
constexpr int64_t kRate = 16000;

// Rounds down: one sample is 62.5 µs and gives 62. Turning the result back into samples can
// therefore lose one, which is why count_received keeps its own count.
int64_t us_of_samples(int64_t n) {
    return n * 1000000 / kRate;
}

// The extension's decode interval in milliseconds, or a status.
transcribe_status check_ext(transcribe_session* session, const transcribe_stream_params* stream,
                            int32_t& interval_ms) {
    if (moonshine::usable_model<MoonshineStreamingModel>(session) == nullptr)
        return TRANSCRIBE_ERR_INVALID_ARG;
    // Absent stream parameters are treated like parameters without an extension.
    const void* ext = stream != nullptr ? stream->ext : nullptr;
    const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_TAG,
                                                      sizeof(transcribe_moonshine_streaming_stream_ext));
    if (st != TRANSCRIBE_OK) return st;
    // -1 means that no interval was asked for, whether the extension is absent or says so itself.
    // Zero is a real request, which stream_begin raises to one frame; -2 and below are refused.
    int32_t requested = -1;
    if (ext != nullptr) {
        requested = static_cast<const transcribe_moonshine_streaming_stream_ext*>(ext)->decode_interval_ms;
        if (requested <= -2) return TRANSCRIBE_ERR_INVALID_ARG;
    }
    interval_ms = requested >= 0 ? requested : kDefaultIntervalMs;
    return TRANSCRIBE_OK;
}

// Audio received counts whole samples since the result was last reset; a
// reset of the result (an offline run) starts the count again.
void count_received(MoonshineStreamingSession& s, int64_t n) {
    StreamState& st = s.stream;
    // The comparison is made in microseconds because the way back is lossy: 3 samples give 187 µs,
    // and 187 µs would give 2 samples. Only when the times differ has the result been changed
    // elsewhere, and then the count restarts from its time.
    if (s.received_us != us_of_samples(st.received_samples))
        st.received_samples = s.received_us * kRate / 1000000;
    st.received_samples += n;
    s.received_us = us_of_samples(st.received_samples);
}

}  // namespace

// Runs the same check as stream_begin and drops the interval, leaving the stream state as it is.
transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* /*params*/,
                                  const transcribe_stream_params* stream) {
    int32_t interval_ms = 0;
    return check_ext(session, stream, interval_ms);
}

// The check comes before the first write, so a refused begin leaves the stream state as it was.
// After it, everything an earlier stream left behind is cleared and the frame geometry is worked
// out from the model.
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* /*params*/,
                               const transcribe_stream_params* stream) {
    int32_t interval_ms = 0;
    const transcribe_status status = check_ext(session, stream, interval_ms);
    if (status != TRANSCRIBE_OK) return status;
    debug::dump_enabled();
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    const MoonshineStreamingHParams& hp = static_cast<const MoonshineStreamingModel*>(s.model)->hparams;
    StreamState& st = s.stream;
    const auto layers = static_cast<size_t>(hp.dec_n_layers);
    st.pcm.clear();
    st.pcm_start = 0;
    // One empty vector per decoder layer. cross_kv_proj and cross_kv_commit refuse to work when
    // the number of vectors differs from the layer count.
    st.cross_k_host.assign(layers, {});
    st.cross_v_host.assign(layers, {});
    st.frames_final = st.frames_decoded = st.frames_in_cache = 0;
    st.history.clear();
    st.left_ctx = left_context(hp);
    st.right_ctx = right_context(hp);
    st.margin = kMargin;
    // One encoder frame covers four raw frames: a frame_len of 16 gives 64 samples.
    st.frame_samples = 4 * int64_t{hp.frame_len};
    const int64_t divisor = hp.frame_len > 0 ? st.frame_samples * 1000 : 1000;
    // Rounds the interval up to whole encoder frames. With a frame_len of 80 a frame is 320
    // samples, so 240 ms is exactly 12 frames and 250 ms (12.5) becomes 13. The clamp turns an
    // interval of 0 into 1, meaning a decode whenever a frame becomes final.
    const int64_t frames = (int64_t{interval_ms} * kRate + divisor - 1) / divisor;
    st.decode_interval = static_cast<int32_t>(std::clamp<int64_t>(frames, 1, INT32_MAX));
    // The count carries on from the time the result already shows instead of starting at zero.
    st.received_samples = s.received_us * kRate / 1000000;
    // With frames_in_cache at 0 as well, nothing in the cache counts for this stream until its
    // first commit.
    s.kv.n_past = s.kv.n_past_spare = 0;
    s.kv.cross_ready = false;
    s.frontend_us = s.encoder_us = s.decoder_us = 0;
    s.stream_open = true;
    return TRANSCRIBE_OK;
}

// Makes at most one encoder pass and one decode per call, however long the chunk is. Once the
// samples are appended they stay, even if a later step fails, so the same chunk must not be fed
// twice. The status is filled only on success.
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n,
                              transcribe_stream_status* status) {
    MoonshineStreamingModel* m = moonshine::usable_model<MoonshineStreamingModel>(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    // Polled before the samples are taken, so an aborted call adds no audio.
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (n < 0 || (samples == nullptr && n > 0) || !s.stream_open) return TRANSCRIBE_ERR_INVALID_ARG;
    StreamState& st = s.stream;
    st.pcm.insert(st.pcm.end(), samples, samples + n);
    count_received(s, n);

    const int64_t S = st.frame_samples;
    // Counts whole frames since the start of the stream; a partial frame waits for more audio.
    // Early on, ready is zero or negative and nothing is encoded.
    const int64_t complete = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / S;
    const int64_t ready = complete - st.right_ctx;
    bool changed = false;
    if (st.frames_final < ready) {
        const int32_t first = st.frames_final;
        // With a left context of 10, a right context of 4, 12 final frames and 20 complete ones,
        // this encodes frames [2, 20) and keeps [12, 16). The last four serve as look-ahead now
        // and are encoded again later.
        transcribe_status rc =
            encode_slice(s, *m, std::max(first - st.left_ctx, 0), static_cast<int32_t>(complete), first,
                         static_cast<int32_t>(ready));
        if (rc != TRANSCRIBE_OK) return rc;
        s.committed_us = us_of_samples(S * st.frames_final);
        // This is where the next slice will start: with 16 final frames, a left context of 10 and
        // a margin of 4, audio from frame 2 on stays. Trimming more would make encode_slice refuse
        // that slice.
        const int64_t keep_from =
            std::max<int64_t>(int64_t{st.frames_final} - st.left_ctx - st.margin, 0) * S;
        // The cut has to fall inside the buffer, since erasing past its end is undefined.
        if (st.pcm_start < keep_from && keep_from - st.pcm_start < static_cast<int64_t>(st.pcm.size())) {
            st.pcm.erase(st.pcm.begin(), st.pcm.begin() + (keep_from - st.pcm_start));
            st.pcm_start = keep_from;
        }
        // Each decode covers the whole transcript, so it waits until decode_interval frames have
        // become final since the last successful one.
        if (st.frames_decoded < st.frames_final &&
            st.frames_final - st.frames_decoded >= st.decode_interval) {
            // Copied because cross_kv_commit clears the text before decoding.
            const std::string before = s.full_text;
            rc = cross_kv_commit(s, *m, false);
            if (rc != TRANSCRIBE_OK) return rc;
            std::vector<int32_t> ids;
            ids.reserve(s.tokens.size());
            for (const Token& t : s.tokens) ids.push_back(t.id);
            // The maximum keeps the stable count from shrinking when a later decode agrees on
            // less.
            s.stable_tokens = std::max(s.stable_tokens, stable_prefix_len(s, ids));
            if (s.full_text != before) {
                s.revision += 1;
                changed = true;
            }
        }
    }
    fill_stream_status(&s, status, changed, false);
    return TRANSCRIBE_OK;
}

// Requires 0 <= a <= c < e <= b. In addition c must equal frames_final, as both callers ensure,
// because cross_kv_proj appends behind the frames already kept. frames_final moves only at the
// end, so after a failure it still matches the host copies.
transcribe_status encode_slice(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t a,
                               int32_t b, int32_t c, int32_t e) {
    StreamState& st = s.stream;
    if (c >= e || a < 0 || c < a || b < e) return TRANSCRIBE_ERR_INVALID_ARG;
    // Near the start of the stream there is less audio to go back to: a = 2 leaves a margin of 2.
    const int32_t g = std::min(st.margin, a);
    const int64_t S = st.frame_samples;
    const int64_t slice_start = S * (a - g);
    // Positions are absolute, so audio already trimmed from the buffer cannot be encoded again.
    if (slice_start < st.pcm_start) {
        log_printf(
            kLogError,
            "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
            static_cast<long long>(slice_start), static_cast<long long>(st.pcm_start));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t slice_end = S * b;
    if (slice_end > st.pcm_start + static_cast<int64_t>(st.pcm.size())) return TRANSCRIBE_ERR_INVALID_ARG;
    const int64_t length = slice_end - slice_start;
    // encode_window takes a 32-bit count that is a multiple of frame_len.
    if (length <= 0 || length > INT32_MAX || length % m.hparams.frame_len != 0)
        return TRANSCRIBE_ERR_INVALID_ARG;

    std::vector<float> frames;
    int32_t T = 0;
    transcribe_status rc = encode_window(s, m, st.pcm.data() + (slice_start - st.pcm_start),
                                         static_cast<int32_t>(length), false, frames, T);
    if (rc != TRANSCRIBE_OK) return rc;
    // The offsets below assume one output per frame of [a - g, b); any other count would pick the
    // wrong frames.
    if (T != b - a + g) {
        log_printf(kLogError, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", T,
                   b - a + g);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const auto d_enc = static_cast<size_t>(m.hparams.enc_d_model);
    // Skips the margin and the left context. For a = 2, g = 2, b = 20, c = 12 and e = 16 the
    // encoder returns 20 frames, of which 12 are skipped, 4 kept and the last 4 dropped.
    const size_t from = static_cast<size_t>(c - a + g) * d_enc;
    const std::vector<float> kept(
        frames.begin() + static_cast<ptrdiff_t>(from),
        frames.begin() + static_cast<ptrdiff_t>(from + static_cast<size_t>(e - c) * d_enc));
    std::vector<float> adapted;
    // The adapter gets c as its first position, so a frame has the same position whichever slice
    // it was encoded in.
    rc = run_adapter(s, m, kept.data(), e - c, c, false, adapted);
    if (rc != TRANSCRIBE_OK) return rc;
    if (adapted.size() != static_cast<size_t>(e - c) * static_cast<size_t>(m.hparams.dec_d_model))
        return TRANSCRIBE_ERR_GGUF_LOAD;
    rc = cross_kv_proj(s, m, adapted, e - c);
    if (rc != TRANSCRIBE_OK) return rc;
    st.frames_final = e;
    return TRANSCRIBE_OK;
}

// Every failure returns before the first append, so the layers' host copies grow together or not
// at all. The time spent is added to the decoder's.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                const std::vector<float>& adapted, int32_t n) {
    StreamState& st = s.stream;
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    const int32_t layers = m.hparams.dec_n_layers;
    if (st.cross_k_host.size() != static_cast<size_t>(layers) ||
        st.cross_v_host.size() != static_cast<size_t>(layers)) {
        log_printf(
            kLogError,
            "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
            st.cross_k_host.size(), st.cross_v_host.size(), layers);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int64_t start = ggml_time_us();
    if (!s.ensure_scheduler(m.backends, "moonshine_streaming")) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!s.reuse_batch_ctx(8)) {
        log_printf(kLogError,
                   "moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const MoonshineStreamingCrossProjGraph g = build_cross_kv_proj_graph(s.batch_ctx, m.dec, n);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        log_printf(kLogError, "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The input can be written only now, because the tensor has no memory until the scheduler has
    // allocated the graph.
    ggml_backend_tensor_set(g.input, adapted.data(), 0, adapted.size() * sizeof(float));
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "moonshine_streaming cross_kv_proj: compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t values = static_cast<size_t>(m.hparams.dec_d_model) * static_cast<size_t>(n);
    for (size_t l = 0; l < static_cast<size_t>(layers); ++l) {
        for (auto [out, host] :
             {std::pair{g.k_outs[l], &st.cross_k_host[l]}, {g.v_outs[l], &st.cross_v_host[l]}}) {
            // Appends at the end: with a width of 32 and 4 new frames, each keys and values vector
            // grows by 128 floats.
            const size_t at = host->size();
            host->resize(at + values);
            ggml_backend_tensor_get(out, host->data() + at, 0, values * sizeof(float));
        }
    }
    s.decoder_us += ggml_time_us() - start;
    return TRANSCRIBE_OK;
}

// The old result is cleared before anything can fail beyond the check for zero frames, so a commit
// that stops before decoding leaves an empty, invalid result.
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                  bool final) {
    StreamState& st = s.stream;
    const int32_t T = st.frames_final;
    if (T <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    s.timestamp_kind = 0;
    s.result_valid = false;
    transcribe_status rc = grow_stream_cache(s, m, T);
    if (rc != TRANSCRIBE_OK) return rc;
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;

    const auto layers = static_cast<size_t>(m.hparams.dec_n_layers);
    if (st.cross_k_host.size() != layers || st.cross_v_host.size() != layers)
        return TRANSCRIBE_ERR_INVALID_ARG;
    // Each layer must hold exactly T frames, or the uploads below would read past the end or pair
    // frames with the wrong positions.
    const size_t expected = static_cast<size_t>(T) * static_cast<size_t>(m.hparams.dec_d_model);
    for (size_t l = 0; l < layers; ++l) {
        const size_t k = st.cross_k_host[l].size(), v = st.cross_v_host[l].size();
        if (k != expected || v != expected) {
            log_printf(
                kLogError,
                "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                static_cast<int>(l), k, v, k == expected ? k : expected);
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    const int64_t start = ggml_time_us();
    // Read after grow_stream_cache, which sets the count back when it has to enlarge the cache.
    // Normally only new frames are sent, say 4 when 12 of 16 are there; after enlarging, all 16 go
    // up again, which is why the host copies keep every frame.
    const int32_t first = std::min(st.frames_in_cache, T);
    if (first < T) {
        if (!s.ensure_scheduler(m.backends, "moonshine_streaming")) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!s.reuse_batch_ctx(8)) {
            log_printf(
                kLogError,
                "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const MoonshineStreamingCrossCommitGraph g =
            build_cross_kv_commit_graph(s.batch_ctx, m.dec, s.kv, T, first);
        if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
        if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
            log_printf(kLogError,
                       "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const size_t skip = static_cast<size_t>(first) * static_cast<size_t>(m.hparams.dec_d_model);
        for (size_t l = 0; l < layers; ++l) {
            ggml_backend_tensor_set(g.k_ins[l], st.cross_k_host[l].data() + skip, 0,
                                    (expected - skip) * sizeof(float));
            ggml_backend_tensor_set(g.v_ins[l], st.cross_v_host[l].data() + skip, 0,
                                    (expected - skip) * sizeof(float));
        }
        if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "moonshine_streaming cross_kv_commit: compute failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // Moved only after a successful compute, so frames whose upload failed are sent again by
        // the next commit.
        st.frames_in_cache = T;
    }
    s.kv.cross_ready = true;
    s.decoder_us += ggml_time_us() - start;
    // The last argument switches dumping on, so only the decode made by stream_flush can dump.
    rc = decode_transcript(s, m, T, final);
    // A decode that did not return OK leaves its frames counted as undecoded, and a later feed or
    // the flush tries them again.
    if (rc == TRANSCRIBE_OK) st.frames_decoded = T;
    return rc;
}

// Must be called once per decode, since each call adds an entry to the history.
int32_t stable_prefix_len(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
    std::deque<std::vector<int32_t>>& history = s.stream.history;
    history.push_back(ids);
    while (history.size() > kAgreementDepth) history.pop_front();
    if (history.size() < kAgreementDepth) return 0;
    const std::vector<int32_t>& oldest = history.front();
    size_t agreed = oldest.size();
    for (const std::vector<int32_t>& entry : history) {
        // Stops at the first difference or at the end of the shorter list. For {5, 8, 2}, {5, 8,
        // 9} and {5, 8, 2, 4} the agreed length is 2.
        const auto mismatch = std::mismatch(oldest.begin(), oldest.end(), entry.begin(), entry.end());
        agreed = std::min(agreed, static_cast<size_t>(mismatch.first - oldest.begin()));
    }
    return static_cast<int32_t>(agreed);
}

transcribe_status stream_flush(transcribe_session* session, transcribe_stream_status* status) {
    MoonshineStreamingModel* m = moonshine::usable_model<MoonshineStreamingModel>(session);
    if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto& s = *static_cast<MoonshineStreamingSession*>(session);
    StreamState& st = s.stream;
    // Used once the stream is closed: the caller still gets a status, which reports a change only
    // if a valid result is left.
    auto failed = [&](transcribe_status rc) {
        fill_stream_status(&s, status, s.result_valid, false);
        return rc;
    };
    if (!s.stream_open) return TRANSCRIBE_ERR_INVALID_ARG;
    // Closed before the work starts, so a flush that fails cannot be repeated; a new stream_begin
    // is needed.
    s.stream_open = false;
    if (!st.pcm.empty() || st.pcm_start != 0) {
        const auto frame_len = static_cast<size_t>(m->hparams.frame_len);
        // Fills the last raw frame with silence so that a nearly full encoder frame still counts:
        // with a frame_len of 16, 250 samples become 256, which is 4 frames of 64 instead of 3.
        st.pcm.resize((st.pcm.size() + frame_len - 1) / frame_len * frame_len, 0.0f);
        const int64_t complete = (st.pcm_start + static_cast<int64_t>(st.pcm.size())) / st.frame_samples;
        if (st.frames_final < complete) {
            const int32_t first = st.frames_final;
            // Both ends are the complete count, so the last frames become final without waiting
            // for their right context.
            const transcribe_status rc =
                encode_slice(s, *m, std::max(first - st.left_ctx, 0), static_cast<int32_t>(complete), first,
                             static_cast<int32_t>(complete));
            if (rc != TRANSCRIBE_OK) return failed(rc);
        }
        if (st.frames_final > 0) {
            // Decoding is skipped when the last feed already covered every final frame and its
            // result still stands.
            if (st.frames_decoded < st.frames_final || !s.result_valid) {
                const transcribe_status rc = cross_kv_commit(s, *m, true);
                if (rc != TRANSCRIBE_OK) return failed(rc);
            }
            s.committed_us = s.received_us;
            // No later decode can change the text, so everything in it is stable without the
            // three-way agreement.
            s.stable_segments = static_cast<int32_t>(s.segments.size());
            s.stable_words = static_cast<int32_t>(s.words.size());
            s.stable_tokens = static_cast<int32_t>(s.tokens.size());
            st.history.clear();
            s.revision += 1;
            fill_stream_status(&s, status, s.result_valid, true);
            return TRANSCRIBE_OK;
        }
    }
    // Reached when no frame ever became final, either without audio or with less than one encoder
    // frame. The result's text is left alone, but the revision still moves.
    s.committed_us = s.received_us;
    s.revision += 1;
    fill_stream_status(&s, status, false, true);
    return TRANSCRIBE_OK;
}

// Drops the audio and the frames but keeps the number of layer vectors, so the layer checks still
// hold. The received count stays, because count_received matches it to the result's time, and the
// open flag is not touched.
void stream_reset(transcribe_session* session) {
    if (session == nullptr) return;
    StreamState& st = static_cast<MoonshineStreamingSession*>(session)->stream;
    st.pcm.clear();
    st.pcm_start = 0;
    for (auto& layer : st.cross_k_host) layer.clear();
    for (auto& layer : st.cross_v_host) layer.clear();
    st.frames_final = st.frames_decoded = st.frames_in_cache = 0;
    st.history.clear();
}

}  // namespace transcribe::moonshine_streaming
