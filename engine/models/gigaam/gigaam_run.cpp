// The single-utterance and batched GigaAM runs.
#include "engine/models/gigaam/gigaam_run.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/core/decode/batch.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/gigaam/gigaam_decode.h"
#include "engine/models/gigaam/gigaam_encoder.h"
#include "engine/models/gigaam/gigaam_frontend.h"
#include "engine/models/gigaam/gigaam_model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::gigaam {
namespace {

constexpr size_t kGraphContextMiB = 4;
constexpr int32_t kSchedulerNodes = 8192;

// Logs a notice when the audio outlasts the trained window. The product is taken in 64 bits
// because n_samples * 1000 overflows 32 bits beyond 2,147,483 samples, about 134 s at 16 kHz. At
// that rate 400000 samples give 25000 ms and stay quiet, while 400016 give 25001 ms and are
// reported. A negative index marks a single run, whose message names no utterance.
void warn_long(const HParams& hp, int32_t n_samples, int32_t index) {
    if (hp.sample_rate <= 0 || static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate <= kTrainedWindowMs)
        return;
    const double seconds = static_cast<double>(n_samples) / hp.sample_rate;
    const int32_t window_s = kTrainedWindowMs / 1000;
    if (index < 0) {
        log_printf(
            kLogWarn,
            "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription "
            "may be degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
            seconds, window_s, window_s);
    } else {
        log_printf(
            kLogWarn,
            "gigaam run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
            "transcription may be degraded. Split long audio into <=%d s segments. See "
            "transcribe_capabilities.max_audio_ms.",
            index, seconds, window_s, window_s);
    }
}

// Both runs call this before build_encoder, because a graph is built for one frame count and batch
// size and is not carried over to the next run. They report false as out of memory.
bool new_graph_context(GigaamSession& s) {
    return renew_graph_context(s, kGraphContextMiB, kWho);
}

transcribe_status allocate(GigaamSession& s, const GigaamModel& m, ggml_cgraph* graph) {
    return allocate_encoder_graph(s, m.backends, graph, kSchedulerNodes, kWho);
}

// Fills the position input with 0, 1, 2 and so on, one value per entry. It has to follow allocate,
// since a tensor has no backend memory to write to before that. A graph without this input leaves
// the pointer null.
void upload_positions(const EncoderGraph& g) {
    if (g.positions == nullptr) return;
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

void dump_stages(const EncoderGraph& g) {
    if (!debug::dump_active()) return;
    debug::dump_optional("enc.subsample.out", g.subsample, "encoder.subsample");
    debug::dump_optional("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
    debug::dump_optional("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
    debug::dump_optional("enc.block.0.out", g.block0, "encoder.block.0");
    // The name of this block is read from the tensor itself, and ggml_get_name dereferences its
    // argument, hence the null test outside the call.
    if (g.block_mid != nullptr)
        debug::dump_optional(ggml_get_name(g.block_mid), g.block_mid, "encoder.block.mid");
    if (g.block_last != nullptr)
        debug::dump_optional(ggml_get_name(g.block_last), g.block_last, "encoder.block.last");
    debug::dump_optional("enc.out", g.output, "encoder.out");
}

// Takes one utterance from samples to stored results: features, graph, compute, a copy of the
// encoder output in s.enc_out, then decoding. Inputs are uploaded between allocate and compute.
// run_batch also comes here for utterances that do not go through a shared graph.
transcribe_status run_one(GigaamSession& s, const GigaamModel& m, const float* pcm, int32_t n_samples) {
    // Asked before reset_results, so a run aborted at this point leaves the session's results as
    // it found them.
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    s.reset_results();
    const HParams& hp = m.hparams;
    warn_long(hp, n_samples, -1);

    int64_t t0 = ggml_time_us();
    int32_t frames = 0;
    if (transcribe_status st = compute_log_mel(*m.frontend, pcm, static_cast<size_t>(n_samples), s.features,
                                               &frames, s.n_threads);
        st != TRANSCRIBE_OK)
        return st;
    s.frontend_us = ggml_time_us() - t0;
    if (debug::dump_active()) {
        const int64_t shape[2] = {hp.num_mels, frames};
        debug::dump_host_f32("frontend.mel.out", s.features.data(), static_cast<int64_t>(s.features.size()),
                             shape, 2, "frontend.mel");
    }
    if (frames <= 0) return TRANSCRIBE_ERR_GGUF_LOAD;

    if (!new_graph_context(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // A single utterance has no padding, so the graph is built with batch size 1 and ragged false,
    // and only the features and positions are uploaded.
    const EncoderGraph g =
        build_encoder(s.batch_ctx, m.weights, hp, frames, m.backend_name.c_str(), 1, false);
    if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.mel, s.features.data(), 0, s.features.size() * sizeof(float));
    if (debug::dump_active()) {
        const int64_t shape[2] = {hp.num_mels, frames};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape,
                             2, "encoder.mel");
    }
    upload_positions(g);

    t0 = ggml_time_us();
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "gigaam: graph_compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.encoder_us = ggml_time_us() - t0;
    dump_stages(g);

    s.enc_tensor = g.output;
    if (g.encoded == nullptr) {
        log_printf(kLogError, "gigaam: rnnt.encoded missing");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t d = static_cast<int32_t>(g.encoded->ne[0]), t_enc = static_cast<int32_t>(g.encoded->ne[1]);
    s.enc_out.resize(static_cast<size_t>(d) * static_cast<size_t>(t_enc));
    ggml_backend_tensor_get(g.encoded, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (hp.head_kind == kHeadRnnt && debug::dump_active()) {
        const int64_t shape[2] = {t_enc, d};
        debug::dump_host_f32("rnnt.encoded", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape,
                             2, "decoder.rnnt.encoded");
    }
    return decode_and_store(s, m, s.enc_out.data(), t_enc, d, -1);
}

// Writes one row per utterance, 1 for real frames and 0 for padding: lengths {4, 2} at width 4
// give 1 1 1 1 and 1 1 0 0. Capping the length at the width keeps the fill from running into the
// next row, or past the buffer on the last one.
void upload_stage_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths) {
    if (mask == nullptr) return;
    const int32_t width = static_cast<int32_t>(mask->ne[0]);
    const int32_t n = static_cast<int32_t>(lengths.size());
    std::vector<float> rows(static_cast<size_t>(width) * static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t len = std::min(lengths[static_cast<size_t>(i)], width);
        std::fill_n(rows.begin() + static_cast<ptrdiff_t>(i) * width, len, 1.0f);
    }
    ggml_backend_tensor_set(mask, rows.data(), 0, rows.size() * sizeof(float));
}

// Encodes all utterances in one graph, padded to the longest, and decodes them one by one. It
// needs at least one utterance and a frame count of 1 or more for each, which run_batch ensures.
// Masks are needed only when lengths differ; with equal lengths each utterance fills the whole
// width and enc_len keeps t_enc.
transcribe_status run_batch_encode(GigaamSession& s, const GigaamModel& m,
                                   const std::vector<std::vector<float>>& features,
                                   const std::vector<int32_t>& frames, const int32_t* n_samples,
                                   int64_t frontend_us) {
    const HParams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(features.size());
    for (int32_t i = 0; i < n; ++i) warn_long(hp, n_samples[i], i);
    const int32_t t_max = *std::max_element(frames.begin(), frames.end());
    const bool ragged = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != t_max; });
    pack_batch_features(s.features, features, frames, hp.num_mels, t_max);

    if (!new_graph_context(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const EncoderGraph g =
        build_encoder(s.batch_ctx, m.weights, hp, t_max, m.backend_name.c_str(), n, ragged);
    if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_set(g.mel, s.features.data(), 0, s.features.size() * sizeof(float));
    if (g.encoded == nullptr || g.encoded->ne[0] <= 0 || g.encoded->ne[1] <= 0)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    const int32_t d = static_cast<int32_t>(g.encoded->ne[0]), t_enc = static_cast<int32_t>(g.encoded->ne[1]);

    std::vector<int32_t> enc_len(static_cast<size_t>(n), t_enc);
    if (ragged) {
        std::vector<int32_t> s1(static_cast<size_t>(n)), s2(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const int32_t f = frames[static_cast<size_t>(i)];
            // Each of the two subsampling steps turns f frames into (f - 1) / 2 + 1, in integer
            // division, and s2 is both steps in one. For 98 frames this gives 49 and then 25; for
            // 60 it gives 30 and then 15. Each mask must use the count of its own stage, or
            // padding would pass as signal.
            s1[static_cast<size_t>(i)] = (f - 1) / 2 + 1;
            s2[static_cast<size_t>(i)] = (f - 1) / 4 + 1;
            // The cap matters because the decoder reads this many rows from the utterance's block,
            // which holds t_enc.
            enc_len[static_cast<size_t>(i)] = std::min(t_enc, s2[static_cast<size_t>(i)]);
        }
        upload_length_mask_additive(g.attn_mask, enc_len, t_enc, n);
        upload_length_mask_valid(g.conv_mask, enc_len, t_enc, n);
        upload_stage_mask(g.mask_s1, s1);
        upload_stage_mask(g.mask_s2, s2);
    }
    upload_positions(g);
    set_backend_n_threads(s.batch_sched, s.backends.n_threads);

    const int64_t t0 = ggml_time_us();
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "gigaam run_batch: graph_compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t encoder_us = ggml_time_us() - t0;
    // Every utterance takes up a full block of t_enc rows, padding included. With t_enc = 25 and d
    // = 768 the stride is 19200 values, so utterance 1 starts at 19200; if its length is 15, the
    // decoder is told to read only the first 15 rows.
    const size_t stride = static_cast<size_t>(t_enc) * static_cast<size_t>(d);
    s.enc_out.resize(stride * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.encoded, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    return run_per_utterance(&s, n, s.enc_out.data(), static_cast<int64_t>(stride), encoder_us, frontend_us,
                             [&](int32_t i, const float* rows) {
                                 return decode_and_store(s, m, rows, enc_len[static_cast<size_t>(i)], d, i);
                             });
}

// Returns null unless the session is ready and its model has a front end. Both entry points rely
// on this, as they later dereference m.frontend without another test.
GigaamSession* session_of(transcribe_session* session) {
    const auto b = ready_session<GigaamSession, GigaamModel>(session);
    return b.s != nullptr && b.m->frontend.has_value() ? b.s : nullptr;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    GigaamSession* s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return run_one(*s, *static_cast<const GigaamModel*>(s->model), pcm, n_samples);
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* /*params*/) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n <= 0)
        return TRANSCRIBE_ERR_INVALID_ARG;
    GigaamSession* s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const auto& m = *static_cast<const GigaamModel*>(s->model);
    debug::dump_enabled();
    s->batch_results.clear();
    s->reset_results();

    // Threads are shared out between utterances first and within a front end second. With 8
    // threads, 3 utterances get 3 workers of 2 threads each, and 20 utterances get 8 workers of 1
    // thread.
    const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_n_threads(8);
    const int32_t workers = std::max(1, std::min(threads, n));
    const int32_t per_front_end = std::max(1, threads / workers);
    const size_t count = static_cast<size_t>(n);
    std::vector<std::vector<float>> features(count);
    std::vector<int32_t> frames(count, 0);
    const int64_t fe_start = ggml_time_us();
    // The workers need no lock: features and frames have their full size beforehand, and each call
    // writes only to slot k. A rejected utterance returns false and keeps a frame count of 0.
    const bool all_ok = parallel_for(n, workers, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (pcm[k] == nullptr || n_samples[k] <= 0) return false;
        int32_t f = 0;
        if (compute_log_mel(*m.frontend, pcm[k], static_cast<size_t>(n_samples[k]), features[k], &f,
                            per_front_end) != TRANSCRIBE_OK ||
            f < 1)
            return false;
        frames[k] = f;
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - fe_start;
    // The stage masks count frames for an odd pre-encode kernel; a padded
    // batch under an even one would keep padding as signal, so its
    // utterances run alone.
    const bool even_kernel =
        m.hparams.subs_kernel_size % 2 == 0 &&
        std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != frames[0]; });
    // The shared graph is used only if every front end succeeded, so one bad utterance sends the
    // whole batch down the path below. There run_one computes the features again, since it fills
    // s.features itself and takes nothing from the vectors built above.
    if (all_ok && !even_kernel) return run_batch_encode(*s, m, features, frames, n_samples, frontend_us);

    return run_each_alone(s, pcm, n_samples, n,
                          [&](int32_t i) { return run_one(*s, m, pcm[i], n_samples[i]); });
}

}  // namespace transcribe::gigaam
