// Buffered Parakeet streaming: the window arithmetic in samples, one offline
// encoder graph per window under the chunk-with-right-context mask, and the
// streaming RNN-T decoder over the window's chunk.
#include "engine/models/parakeet/buffered.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/models/parakeet/encoder_graph.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/run.h"
#include "engine/models/parakeet/run_internal.h"
#include "engine/models/parakeet/stream.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe_parakeet.h"

namespace transcribe::parakeet {
namespace {

// Live streams take 16 kHz audio whatever the model's front end says.
constexpr int64_t kStreamRate = 16000;

// The largest entry serves as the model's default. An empty menu gives 0, which the menu check in
// resolve_buffered_window then rejects, as nothing is listed there.
int32_t largest(const std::vector<int32_t>& menu) {
    return menu.empty() ? 0 : *std::max_element(menu.begin(), menu.end());
}

bool listed(const std::vector<int32_t>& menu, int32_t v) {
    return std::find(menu.begin(), menu.end(), v) != menu.end();
}

// Each value is followed by a comma, the last one too: "L=70,35,".
std::string menu_text(const char* lead, const std::vector<int32_t>& menu) {
    std::string out = lead;
    for (int32_t v : menu) out += std::to_string(v) + ",";
    return out;
}

// Whole milliseconds per encoder frame: a factor of 8 and a hop of 160 at 16000 Hz give 80. A rate
// below 2 counts as 1, and the result is at least 1, because callers divide by it and take
// remainders.
int32_t frame_ms_of(const ParakeetHParams& hp) {
    const int64_t rate = hp.sample_rate < 2 ? 1 : hp.sample_rate;
    const int64_t ms = int64_t{hp.subsampling_factor} * hp.hop_length * 1000 / rate;
    return static_cast<int32_t>(std::max<int64_t>(ms, 1));
}

// Pops the window's dump scope on every way out.
class DumpScope {
public:
    explicit DumpScope(int32_t index) {
        char prefix[48];
        std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", index);
        debug::push_scope(prefix);
    }
    ~DumpScope() { debug::pop_scope(); }
    // A copy would pop the same scope a second time.
    DumpScope(const DumpScope&) = delete;
    DumpScope& operator=(const DumpScope&) = delete;
};

// Rows p of P encode the relative positions (P - 1) / 2 - p.
void fill_window_positional(ParakeetSession& s, int32_t d, int32_t rows) {
    // Both buffers belong to the session and are refilled for each window. With an odd d the last
    // column stays 0, as the loops fill d / 2 pairs.
    s.pos_buf.assign(static_cast<size_t>(d) * static_cast<size_t>(rows), 0.0f);
    s.inv_freq.assign(static_cast<size_t>(d / 2), 0.0f);
    if (d < 2) return;
    for (int32_t i = 0; i < d / 2; ++i)
        s.inv_freq[static_cast<size_t>(i)] = std::exp(-std::log(10000.0f) * 2.0f * static_cast<float>(i) / d);
    // Five rows have their centre at 2 and encode 2, 1, 0, -1, -2.
    const int32_t centre = (rows - 1) / 2;
    for (int32_t p = 0; p < rows; ++p) {
        const float q = static_cast<float>(centre - p);
        float* row = s.pos_buf.data() + static_cast<size_t>(p) * static_cast<size_t>(d);
        for (int32_t i = 0; i < d / 2; ++i) {
            // Sine goes to the even columns and cosine to the odd ones, a pair for each frequency.
            row[2 * i] = std::sin(q * s.inv_freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(q * s.inv_freq[static_cast<size_t>(i)]);
        }
    }
}

void dump_rows(const char* name, const float* data, int64_t rows, int64_t width, const char* stage) {
    if (!debug::dump_active() || rows < 1 || width < 1) return;
    const int64_t shape[2] = {rows, width};
    debug::dump_host_f32(name, data, rows * width, shape, 2, stage);
}

}  // namespace

// Starts from the model's defaults, replaces the fields the caller set, and checks the outcome
// against the menus in either case. The outputs are written on success alone, so a caller's values
// survive a refusal.
transcribe_status resolve_buffered_window(const ParakeetModel& m, const transcribe_stream_params* stream,
                                          int32_t& left, int32_t& chunk, int32_t& right) {
    const ParakeetHParams& hp = m.hparams;
    int32_t v[3] = {largest(hp.att_chunk_left_choices), largest(hp.att_chunk_chunk_choices),
                    largest(hp.att_chunk_right_choices)};
    const void* ext = stream != nullptr ? stream->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG, 32);
        st != TRANSCRIBE_OK)
        return st;
    if (ext != nullptr) {
        const auto* rec = static_cast<const transcribe_parakeet_buffered_ext*>(ext);
        // The request is in milliseconds, while the menus and v count encoder frames.
        const int32_t asked[3] = {rec->left_ms, rec->chunk_ms, rec->right_ms};
        const int32_t frame_ms = frame_ms_of(hp);
        for (int i = 0; i < 3; ++i) {
            if (asked[i] == -1) continue;
            // With 80 ms frames, 5600 becomes 70 frames, while 100 leaves a remainder of 20 and is
            // refused instead of being rounded.
            if (asked[i] < -1 || asked[i] % frame_ms != 0) {
                log_printf(
                    kLogError,
                    "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any "
                    "field to select the model default; otherwise the value must be 0 or a positive "
                    "exact multiple of the %d ms encoder frame.",
                    asked[0], asked[1], asked[2], frame_ms);
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
            v[i] = asked[i] / frame_ms;
        }
    }
    // Each value is looked up in its own menu, so any mix of listed values passes.
    if (!listed(hp.att_chunk_left_choices, v[0]) || !listed(hp.att_chunk_chunk_choices, v[1]) ||
        !listed(hp.att_chunk_right_choices, v[2])) {
        const std::string allowed = menu_text("L=", hp.att_chunk_left_choices) +
                                    menu_text(" C=", hp.att_chunk_chunk_choices) +
                                    menu_text(" R=", hp.att_chunk_right_choices);
        log_printf(kLogError,
                   "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. "
                   "Allowed %s",
                   v[0], v[1], v[2], allowed.c_str());
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // A menu may list 0, but an empty chunk would never move the stream forward: the loop in
    // buffered_feed would not end.
    if (v[1] < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    left = v[0];
    chunk = v[1];
    right = v[2];
    return TRANSCRIBE_OK;
}

// Builds a t by t table for adding to attention scores: row i is the frame that looks, column j
// the frame looked at, 0 lets it through and -infinity blocks it. Rows from n_valid on stay
// blocked throughout.
void fill_chunked_rc_mask(std::vector<float>& mask, int32_t t, int32_t left, int32_t chunk, int32_t right,
                          int32_t n_valid) {
    mask.assign(static_cast<size_t>(std::max(t, 0)) * static_cast<size_t>(std::max(t, 0)), -INFINITY);
    if (chunk < 1) return;
    for (int32_t i = 0; i < std::min(t, n_valid); ++i) {
        // All frames of a chunk share one view. With left 4, chunk 2, right 1, t 10 and 8 valid
        // frames, row 5 has s = 4 and sees 0 to 6; row 7 has s = 6 and sees 2 to 7, since the
        // valid frames end there.
        const int32_t s = chunk * (i / chunk);
        const int32_t lo = std::max(s - left, 0);
        const int32_t hi = std::min({s + chunk + right - 1, t - 1, n_valid - 1});
        float* row = mask.data() + static_cast<size_t>(i) * static_cast<size_t>(t);
        for (int32_t j = lo; j <= hi; ++j) row[j] = 0.0f;
    }
}

// Encodes one window laid out as left context, chunk, and right context or padding, and decodes
// its chunk. n_new counts the samples not used by a window before; w.carry holds how many earlier
// ones served as right context and are still undecoded. The final window takes all that is left
// and gets pad samples of silence behind it.
transcribe_status run_buffered_window(ParakeetSession& s, const ParakeetModel& m, int64_t n_new, bool final,
                                      int64_t pad) {
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (!m.frontend.has_value()) {
        log_printf(kLogError, "parakeet buffered: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const ParakeetHParams& hp = m.hparams;
    const int64_t spf = int64_t{hp.hop_length} * hp.subsampling_factor;
    if (spf < 1) return TRANSCRIBE_ERR_INVALID_ARG;

    BufferedWindow& w = s.window;
    // A regular window decodes a fixed chunk and carries the rest over; the final one takes the
    // carry and the new samples together and leaves none.
    const int64_t chunk_new = final ? w.carry + n_new : w.chunk_samples;
    const int64_t carry_new = final ? 0 : w.carry + n_new - w.chunk_samples;
    // What must drop off the old left side to keep the window in size. In frames, with left 4,
    // chunk 2, right 1 and all state at 0: feeding 3, 2, 2, 2 gives left contexts of 0, 2, 4, 4
    // and widths of 3, 5, 7, 7. The fourth window is the first with an excess, 4 + 2 - 2 + 2 + 1 -
    // 4 - 1 = 2.
    const int64_t excess = std::max<int64_t>(0, w.last_left + w.last_chunk - w.chunk_samples + chunk_new +
                                                    carry_new - w.left_samples - w.right_samples);
    const int64_t left = w.last_left + w.last_chunk - excess;
    const int64_t width = left + chunk_new + carry_new + pad;
    w.carry = carry_new;
    // The last chunk becomes left context for the next window. Both values are also read further
    // down to find the chunk in the encoder output.
    w.last_left = left;
    w.last_chunk = chunk_new + pad;

    // The window ends n_new + pad samples past the windows' start; what lies
    // outside the audio (before it, or the silence after a flush) reads as 0.
    const int64_t end = w.start + n_new + pad;
    // In the same example the fourth window starts at 7 with 2 new frames, so it ends at 9 and
    // begins at 2.
    const int64_t first = end - width;
    std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(width, 0)), 0.0f);
    const int64_t have = static_cast<int64_t>(s.pcm.size());
    // s.pcm is indexed by position in the whole stream, so samples must not be removed from its
    // front while the stream runs.
    for (int64_t i = std::max<int64_t>(first, 0); i < std::min(end, have); ++i)
        audio[static_cast<size_t>(i - first)] = s.pcm[static_cast<size_t>(i)];

    const DumpScope scope(w.index);
    if (debug::dump_active() && width >= 1) {
        const int64_t shape[1] = {width};
        debug::dump_host_f32("audio_in", audio.data(), width, shape, 1, "buffered_streaming.audio_in");
    }

    const int64_t fe_start = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst = m.frontend->compute(audio.data(), audio.size(), &s.mel, &n_mels, &n_frames, 0);
    if (fst != 0) {
        log_printf(kLogError, "parakeet buffered: MelFrontend::compute failed (%s)",
                   transcribe_status_string(static_cast<transcribe_status>(fst)));
        return static_cast<transcribe_status>(fst);
    }
    s.frontend_us += ggml_time_us() - fe_start;

    if (!new_compute_ctx(s)) {
        log_printf(kLogError, "parakeet buffered: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    BufferedChunkInfo info;
    info.left = w.left;
    info.chunk = w.chunk;
    info.right = w.right;
    // Whole encoder frames covered by the window, flush silence included. The encoder may put out
    // more than that, and the masks below shut those frames out.
    info.valid_frames = static_cast<int32_t>(width / spf);
    const EncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, hp, n_frames, kv_type_of(s),
                                               m.backend_name.c_str(), &info, 1, false, false, 0);
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m, "parakeet buffered")) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The input tensors have no memory until the scheduler has allocated the graph, so the uploads
    // have to come after this.
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;

    upload(g.mel_in, s.mel);
    // An input that this model's graph does not use is null and is skipped, here and below.
    if (g.pos_emb_in != nullptr) {
        // The graph decides how many relative positions it needs; the table is built to that
        // count.
        fill_window_positional(s, hp.d_model, static_cast<int32_t>(g.pos_emb_in->ne[1]));
        upload(g.pos_emb_in, s.pos_buf);
    }
    if (g.conv_pad_mask_in != nullptr) {
        const int32_t t = static_cast<int32_t>(g.conv_pad_mask_in->ne[0]);
        std::vector<float> valid(static_cast<size_t>(t), 0.0f);
        // Clamped because the count comes from samples and t from the graph, and the fill must
        // stay inside the vector.
        std::fill_n(valid.begin(), std::clamp(info.valid_frames, 0, t), 1.0f);
        upload(g.conv_pad_mask_in, valid);
        debug::dump_optional("enc.conv.pad_mask", g.conv_pad_mask_in, "encoder.conv.pad_mask");
    }
    if (g.chunked_mask_in != nullptr) {
        const int32_t t = static_cast<int32_t>(g.chunked_mask_in->ne[0]);
        std::vector<float> mask;
        fill_chunked_rc_mask(mask, t, w.left, w.chunk, w.right, info.valid_frames);
        // A padded frame sees no key; attention without flash would turn its
        // empty softmax into NaN, which the convolution spreads to real
        // frames. There it sees itself instead (flash gives it zeros).
        bool flash = true, unused = true;
        // Starts from flash being on and lets the environment turn it off; the second flag is
        // required by the call but not used here.
        apply_flash_attn_env(flash, unused);
        if (!flash) {
            // With t = 10 and 8 valid frames this opens (8, 8) and (9, 9). The lower bound of 0
            // keeps the index inside the mask.
            for (int32_t i = std::max(info.valid_frames, 0); i < t; ++i)
                mask[static_cast<size_t>(i) * static_cast<size_t>(t) + static_cast<size_t>(i)] = 0.0f;
        }
        upload(g.chunked_mask_in, mask);
    }
    if (transcribe_status st = upload_prompt(g, m, s.run_params.language, 1, "parakeet buffered");
        st != TRANSCRIBE_OK)
        return st;

    const int64_t enc_start = ggml_time_us();
    const ggml_status cst = s.backends.compute(s.batch_sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.encoder_us += ggml_time_us() - enc_start;

    debug::dump_optional("enc.mel.in", g.mel_in, "encoder.mel");
    dump_encoder_taps(g);

    const int32_t d = static_cast<int32_t>(g.out->ne[0]);
    const int32_t t = static_cast<int32_t>(g.out->ne[1]);
    if (t < 1) {
        log_printf(kLogError, "parakeet buffered: encoder produced %d frames", t);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t));
    // The decoder reads from host memory, so the output is copied out of the backend's tensor
    // first.
    ggml_backend_tensor_get(g.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    dump_rows("enc.final", s.enc_out.data(), t, d, "encoder.final");

    // Only the chunk is decoded here: its right context is decoded as the
    // next window's chunk, so the decoded frames run on without gaps.
    const int64_t lf = w.last_left / spf;
    // With no frames beyond the left context there is nothing to decode, but the window still
    // counts as done.
    if (t > lf) {
        const int64_t cf = w.last_chunk / spf;
        // For a window of 4 + 2 + 1 frames, min(7 - 4, 2) = 2 are decoded. The final window has no
        // successor to pick up the rest, so it decodes everything after the left context.
        const int64_t frames = final ? t - lf : std::min<int64_t>(t - lf, cf);
        if (frames >= 1) {
            const float* from = s.enc_out.data() + static_cast<size_t>(lf) * static_cast<size_t>(d);
            // The dump covers all frames after the left context, also those not decoded in this
            // window.
            dump_rows("enc_out", from, t - lf, d, "buffered_streaming.enc_out");
            const int64_t dec_start = ggml_time_us();
            // s.carry and s.last_token go in again with each window, so decoding continues across
            // the borders. s.carry is separate from w.carry, which counts samples.
            const transcribe_status st = decode_rnnt_stream(
                m.decoder, from, static_cast<int32_t>(frames), d, s.carry, s.last_token,
                static_cast<int32_t>(s.frames_decoded), s.n_threads, s.decoded, s.backends.governor.get());
            if (st != TRANSCRIBE_OK) return st;
            s.decoder_us += ggml_time_us() - dec_start;
            s.frames_decoded += frames;
        }
    }
    // Moves by the new samples alone: the padding is not part of the stream. This is reached just
    // when encoding and decoding have succeeded.
    w.start += n_new;
    ++w.index;
    // From now on buffered_feed waits for one chunk at a time, without the right context on top.
    w.first_done = true;
    return TRANSCRIBE_OK;
}

transcribe_status buffered_begin(ParakeetSession& s, const ParakeetModel& m,
                                 const transcribe_run_params* params,
                                 const transcribe_stream_params* stream) {
    debug::dump_enabled();
    s.samples_fed = 0;
    int32_t left = 0, chunk = 0, right = 0;
    // Resolved before the window state is touched, so a refused request leaves the old window as
    // it was.
    if (transcribe_status st = resolve_buffered_window(m, stream, left, chunk, right); st != TRANSCRIBE_OK)
        return st;
    const int64_t spf = int64_t{m.hparams.subsampling_factor} * m.hparams.hop_length;
    BufferedWindow& w = s.window;
    // Clears position, carry and index of any stream that ran before on this session.
    w = BufferedWindow{};
    w.left = left;
    w.chunk = chunk;
    w.right = right;
    // The product is 64-bit because spf is: 70 frames of 1280 samples are 89600.
    w.left_samples = left * spf;
    w.chunk_samples = chunk * spf;
    w.right_samples = right * spf;
    s.buffered = true;
    open_stream(s, m, params);
    return TRANSCRIBE_OK;
}

// Runs as many windows as the audio in s.pcm allows, which may be none, and leaves the remainder
// for the next feed or the flush. The new samples must already be in s.pcm.
transcribe_status buffered_feed(ParakeetSession& s, const ParakeetModel& m,
                                transcribe_stream_status* progress) {
    const size_t tokens_before = s.decoded.size();
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    BufferedWindow& w = s.window;
    bool ran = false;
    for (;;) {
        // The first window needs its right context as well; later ones find it in the carry. With
        // 1280 samples per frame, chunk 2 and right 1, that is 3840 samples first and then 2560
        // each time.
        const int64_t need = w.chunk_samples + (w.first_done ? 0 : w.right_samples);
        if (w.start + need > static_cast<int64_t>(s.pcm.size())) break;
        if (transcribe_status st = run_buffered_window(s, m, need, false, 0); st != TRANSCRIBE_OK) return st;
        ran = true;
        // Catches an abort raised during the window just run, which might be the last of this
        // call, before the results are settled.
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    }
    const bool changed = settle_feed(s, m, tokens_before);
    // Audio counts as committed up to the end of the last decoded chunk, not its right context:
    // start 3840 less carry 1280 is 2560 samples, or 160000 microseconds.
    if (ran) s.committed_us = (w.start - w.carry) * 1000000 / kStreamRate;
    fill_stream_status(&s, progress, changed, false);
    return TRANSCRIBE_OK;
}

transcribe_status buffered_flush(ParakeetSession& s, const ParakeetModel& m,
                                 transcribe_stream_status* progress) {
    const size_t tokens_before = s.decoded.size();
    BufferedWindow& w = s.window;
    // Something is left if samples were never in a window or if right context still waits to be
    // decoded. An empty stream, or one decoded to its end, runs no window.
    if (w.start < static_cast<int64_t>(s.pcm.size()) || w.carry >= 1) {
        if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        // May be 0 when just the carry remains; the final window then decodes that alone.
        const int64_t rest = std::max<int64_t>(static_cast<int64_t>(s.pcm.size()) - w.start, 0);
        // Silence as long as the right context follows the audio, so the last real frames are
        // encoded with the look-ahead they would have had in mid-stream.
        if (transcribe_status st = run_buffered_window(s, m, rest, true, w.right_samples);
            st != TRANSCRIBE_OK)
            return st;
    }
    settle_flush(s, m, tokens_before);
    fill_stream_status(&s, progress, s.result_valid, true);
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
