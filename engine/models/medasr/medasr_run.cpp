// The single-utterance and batched MedASR runs, and greedy CTC decoding.
#include "engine/models/medasr/medasr_run.h"

#include <algorithm>
#include <string>

#include "engine/core/decode/batch.h"
#include "engine/core/decode/frame_tokens.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/medasr/medasr_encoder.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::medasr {
namespace {

// Runs the encoder on one utterance or a padded batch and turns the logits into text by greedy
// CTC. Each encoder pass computes features, renews the session's graph context, builds and
// allocates the graph, uploads the inputs, computes, and reads the logits back for decoding. That
// order matters, since graph tensors have no memory before allocation and the inputs must be set
// before computing. A batch goes through one graph only if every utterance yields usable features;
// otherwise each is run alone. Features, logits and results live in the session, so a later run
// overwrites them.
constexpr size_t kGraphContextMiB = 4;
// Equal to the encoder's graph capacity. The scheduler needs room for the graph's nodes and
// leaves, so raise the two together.
constexpr int32_t kSchedulerNodes = 8192;

bool new_graph_context(MedAsrSession& s) {
    return renew_graph_context(s, kGraphContextMiB, kWho);
}

transcribe_status allocate(MedAsrSession& s, const MedAsrModel& m, ggml_cgraph* graph) {
    return allocate_encoder_graph(s, m.backends, graph, kSchedulerNodes, kWho);
}

// A null tensor or an empty source is skipped; otherwise t must already be allocated.
void upload(ggml_tensor* t, const void* data, size_t bytes) {
    if (t != nullptr && bytes > 0) ggml_backend_tensor_set(t, data, 0, bytes);
}

// Uploads the inputs that do not depend on the audio. t_enc must be the encoder length of the
// frame count the graph was built for, because it sets how many positions are written.
void upload_common(const EncoderGraph& g, const MedAsrModel& m, int32_t t_enc) {
    std::vector<int32_t> pos(static_cast<size_t>(t_enc));
    // One row of positions from 0 serves the whole batch: padding sits at the end, so each
    // utterance starts at frame 0.
    for (int32_t i = 0; i < t_enc; ++i) pos[static_cast<size_t>(i)] = i;
    upload(g.positions, pos.data(), pos.size() * sizeof(int32_t));
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        upload(g.bn_scale[i], m.weights.bn_scale[i].data(), m.weights.bn_scale[i].size() * sizeof(float));
        upload(g.bn_shift[i], m.weights.bn_shift[i].data(), m.weights.bn_shift[i].size() * sizeof(float));
    }
}

// For example, 250 encoder frames of 40 ms are 10.0 seconds.
double seconds_of(const HParams& hp, int32_t t_enc) {
    return static_cast<double>(t_enc) * static_cast<double>(ms_per_encoder_frame(hp)) / 1000.0;
}

// Text and tokens of one utterance from its logits rows.
void decode_into(MedAsrSession& s, const MedAsrModel& m, const float* logits, int32_t frames) {
    const int64_t t0 = ggml_time_us();
    std::vector<int32_t> ids, at;
    // ids and at run in parallel: at[i] is the encoder frame of ids[i], and the frame duration
    // turns it into a time.
    ctc_greedy(logits, m.hparams.vocab_size, frames, m.hparams.blank_id, ids, at);
    write_frame_tokens(s, m.vocab, ids, at, ms_per_encoder_frame(m.hparams));
    s.decoder_us = ggml_time_us() - t0;
}

void dump_stages(const EncoderGraph& g) {
    if (!debug::dump_active()) return;
    debug::dump_optional("enc.subsampling.out", g.subsampling, "encoder.subsampling");
    debug::dump_optional("enc.block.0.post_ff1", g.post_ff1, "encoder.block.0");
    debug::dump_optional("enc.block.0.post_attn", g.post_attn, "encoder.block.0");
    debug::dump_optional("enc.block.0.post_conv", g.post_conv, "encoder.block.0");
    debug::dump_optional("enc.block.0.post_ff2", g.post_ff2, "encoder.block.0");
    for (ggml_tensor* b : g.blocks) debug::dump_optional(ggml_get_name(b), b, "encoder.block");
    debug::dump_optional("enc.out_norm.out", g.out_norm, "encoder.out_norm");
    debug::dump_optional("enc.ctc_logits", g.logits, "encoder.ctc_logits");
}

// Features, graph, compute and decoding for a single utterance. Also the fallback for each member
// of a batch that could not run together, so it resets the results and computes the features
// itself.
transcribe_status run_one(MedAsrSession& s, const MedAsrModel& m, const float* pcm, int32_t n_samples) {
    // An abort is polled for only here, before any work; once past this point the function does
    // not ask again.
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    s.reset_results();
    const HParams& hp = m.hparams;

    int64_t t0 = ggml_time_us();
    std::vector<float> bands;
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fe =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), &bands, &n_mels, &n_frames, s.n_threads);
    if (fe != 0) return static_cast<transcribe_status>(fe);
    // The graph's input is sized with hp.num_mels, so another band count would not fit the tensor.
    if (n_frames <= 0 || n_mels != hp.num_mels) return TRANSCRIBE_ERR_GGUF_LOAD;
    s.features.resize(bands.size());
    for (int32_t t = 0; t < n_frames; ++t) {
        // The front end delivers one row of frames per band, while the graph wants each frame's
        // bands together. With 128 bands and 100 frames, band 3 of frame 2 moves from 3 * 100 + 2
        // = 302 to 2 * 128 + 3 = 259.
        for (int32_t b = 0; b < n_mels; ++b)
            s.features[static_cast<size_t>(t) * n_mels + b] = bands[static_cast<size_t>(b) * n_frames + t];
    }
    s.frontend_us = ggml_time_us() - t0;

    const int32_t t_enc = encoder_length(hp, n_frames);
    // ggml aborts on a convolution with an empty output.
    if (t_enc < 1) {
        log_printf(kLogError,
                   "medasr run: audio too short for the subsampling (%d mel frames give no encoder frame)",
                   n_frames);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Too long only warns: rotary positions are computed rather than looked up in a table, so the
    // graph still works beyond the range.
    if (t_enc > hp.max_pos_emb) {
        log_printf(
            kLogWarn,
            "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
            "trained on; transcription may be degraded past this point. See "
            "transcribe_capabilities.max_audio_ms.",
            seconds_of(hp, t_enc), t_enc, hp.max_pos_emb);
    }

    if (!new_graph_context(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // A single utterance has no padding, hence no masks.
    const EncoderGraph g =
        build_encoder(s.batch_ctx, m.weights, hp, n_frames, m.backend_name.c_str(), 1, false, s.use_flash);
    // build_encoder reports failure only through null members, so these tests stand in for a
    // status.
    if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph); st != TRANSCRIBE_OK) return st;
    upload(g.mel, s.features.data(), s.features.size() * sizeof(float));
    if (debug::dump_active()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder.mel");
    }
    upload_common(g, m, t_enc);

    t0 = ggml_time_us();
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "medasr: graph_compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s.encoder_us = ggml_time_us() - t0;
    dump_stages(g);
    if (debug::dump_active()) {
        // The normalised encoder output is copied to the host only for a dump; decoding works from
        // the logits.
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        const int64_t shape[2] = {t_enc, hp.hidden};
        debug::dump_host_f32("dec.enc_out", s.enc_out.data(), static_cast<int64_t>(s.enc_out.size()), shape,
                             2, "decoder.enc_out");
    }

    s.output = g.output;
    // ctc_greedy steps through the buffer by vocab_size, so the row width is confirmed before
    // anything is read.
    if (g.output->ne[0] != hp.vocab_size || g.output->ne[1] < 1) {
        log_printf(kLogError, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
                   static_cast<int32_t>(g.output->ne[0]), static_cast<int32_t>(g.output->ne[1]));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The raw logits are [V, T', 1], which puts each frame's scores side by side, and the copy can
    // be decoded without a transpose.
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.logits.data(), 0, s.logits.size() * sizeof(float));
    decode_into(s, m, s.logits.data(), t_enc);
    return TRANSCRIBE_OK;
}

// Encodes all utterances in one graph, padded to the longest. Expects at least one utterance, each
// with frame-major features and at least one encoder frame, as run_batch has made sure.
transcribe_status run_batch_encode(MedAsrSession& s, const MedAsrModel& m,
                                   const std::vector<std::vector<float>>& feats,
                                   const std::vector<int32_t>& frames, int64_t frontend_us) {
    const HParams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(feats.size());
    const int32_t t_max = *std::max_element(frames.begin(), frames.end());
    // Masks are requested only when lengths differ; equal lengths leave no padding to hide.
    const bool ragged = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != t_max; });
    // Each utterance gets a block of the longest one's size, zero-filled behind its own frames.
    // With 128 bands and lengths 100 and 60, a block is 12800 values; the second utterance starts
    // at 12800 and fills 7680, leaving 5120 zeros.
    const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(hp.num_mels);
    s.features.assign(block * static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        const std::vector<float>& f = feats[static_cast<size_t>(i)];
        if (f.size() >=
            static_cast<size_t>(frames[static_cast<size_t>(i)]) * static_cast<size_t>(hp.num_mels))
            std::copy(f.begin(), f.end(),
                      s.features.begin() + static_cast<ptrdiff_t>(block * static_cast<size_t>(i)));
    }

    if (!new_graph_context(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const EncoderGraph g =
        build_encoder(s.batch_ctx, m.weights, hp, t_max, m.backend_name.c_str(), n, ragged, s.use_flash);
    if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph); st != TRANSCRIBE_OK) return st;
    upload(g.mel, s.features.data(), s.features.size() * sizeof(float));
    const int32_t t_enc = encoder_length(hp, t_max);
    upload_common(g, m, t_enc);

    std::vector<int32_t> lengths(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // Each utterance's own length after subsampling, used for both the masks and the decoding.
        // With kernel 5 and stride 2, 60 mel frames give 28 and then 12 encoder frames, while a
        // batch padded to 100 has 22.
        const int32_t len = encoder_length(hp, frames[static_cast<size_t>(i)]);
        lengths[static_cast<size_t>(i)] = len;
        if (len > hp.max_pos_emb) {
            log_printf(
                kLogWarn,
                "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE "
                "range this model was trained on; transcription may be degraded past this point. See "
                "transcribe_capabilities.max_audio_ms.",
                i, seconds_of(hp, len), len, hp.max_pos_emb);
        }
    }
    // The two masks are created together, so testing one is enough. They differ in form: the
    // attention mask is added to the scores, while the convolution mask marks the valid frames.
    if (g.attn_mask != nullptr) {
        upload_length_mask_additive(g.attn_mask, lengths, t_enc, n);
        upload_length_mask_valid(g.conv_mask, lengths, t_enc, n);
    }

    set_backend_n_threads(s.batch_sched, s.backends.n_threads);
    const int64_t t0 = ggml_time_us();
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "medasr run_batch: graph_compute failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t encoder_us = ggml_time_us() - t0;
    if (debug::dump_active()) {
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
        ggml_backend_tensor_get(g.out_norm, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
        // Utterances lie t_enc rows apart, so the dumped block of a shorter one includes its
        // padding frames.
        const size_t per = static_cast<size_t>(t_enc) * static_cast<size_t>(hp.hidden);
        for (int32_t i = 0; i < n; ++i) {
            const std::string name = "dec.enc_out.b" + std::to_string(i);
            const int64_t shape[2] = {t_enc, hp.hidden};
            debug::dump_host_f32(name.c_str(), s.enc_out.data() + per * static_cast<size_t>(i),
                                 static_cast<int64_t>(per), shape, 2, "decoder.enc_out");
        }
    }
    if (g.output->ne[0] != hp.vocab_size || g.output->ne[1] < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    s.output = g.output;
    s.logits.resize(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, s.logits.data(), 0, s.logits.size() * sizeof(float));
    // The step between utterances is the padded length, not the utterance's own: with 22 encoder
    // frames, utterance 1 begins at row 22 even if utterance 0 has only 12 real ones.
    const int64_t stride = static_cast<int64_t>(t_enc) * hp.vocab_size;
    return run_per_utterance(&s, n, s.logits.data(), stride, encoder_us, frontend_us,
                             [&](int32_t i, const float* rows) {
                                 // Decoding stops at the utterance's own length, so padding frames
                                 // never become tokens.
                                 decode_into(s, m, rows, lengths[static_cast<size_t>(i)]);
                                 return TRANSCRIBE_OK;
                             });
}

// Gives null unless the session and model are ready and the model has its front end. Later code
// dereferences m.frontend without a test and relies on this.
MedAsrSession* session_of(transcribe_session* session) {
    const auto b = ready_session<MedAsrSession, MedAsrModel>(session);
    return b.s != nullptr && b.m->frontend.has_value() ? b.s : nullptr;
}

}  // namespace

void ctc_greedy(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id,
                std::vector<int32_t>& ids, std::vector<int32_t>& at_frames) {
    // Both lists are cleared before the null check, so null logits give empty results rather than
    // those of an earlier call.
    ids.clear();
    at_frames.clear();
    if (logits == nullptr) return;
    // A vocabulary of one scores nothing: every frame reads as token 0.
    transcribe::ctc_greedy(logits, frames, vocab >= 2 ? vocab : 0, blank_id,
                           [&](int32_t token, int32_t frame) {
                               // Ids 1 to 3 are the tokenizer's specials, never text.
                               if (token >= 1 && token <= 3) return;
                               // The two pushes stay together so that ids and at_frames keep the
                               // same length, as write_frame_tokens takes them as pairs.
                               ids.push_back(token);
                               at_frames.push_back(frame);
                           });
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
    if (session == nullptr || pcm == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    MedAsrSession* s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // The cast relies on session_of, which has already matched the session against this family's
    // model type.
    return run_one(*s, *static_cast<const MedAsrModel*>(s->model), pcm, n_samples);
}

// Tries one padded graph for the whole batch and falls back to separate runs if any utterance
// cannot take part.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* /*params*/) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n <= 0)
        return TRANSCRIBE_ERR_INVALID_ARG;
    MedAsrSession* s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const auto& m = *static_cast<const MedAsrModel*>(s->model);
    debug::dump_enabled();
    s->batch_results.clear();
    s->reset_results();

    const size_t count = static_cast<size_t>(n);
    std::vector<std::vector<float>> feats(count);
    std::vector<int32_t> frames(count, 0);
    const int64_t fe_start = ggml_time_us();
    // Each call writes only feats[k] and frames[k], both sized beforehand, so the workers need no
    // lock. The front end gets one thread per utterance because the threads are already spread
    // across utterances.
    const bool all_ok = parallel_for(n, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        // Returning false does not fail the batch; it only rules out the shared graph. The
        // separate runs then give each utterance its own outcome, so one bad input does not cost
        // the others their results.
        if (pcm[k] == nullptr || n_samples[k] <= 0) return false;
        std::vector<float> bands;
        int32_t nm = 0, nf = 0;
        if (m.frontend->compute(pcm[k], static_cast<size_t>(n_samples[k]), &bands, &nm, &nf, 1) != 0 ||
            nf < 1 || nm != m.hparams.num_mels)
            return false;
        // An utterance the subsampling leaves no frame of runs alone (and is refused there).
        if (encoder_length(m.hparams, nf) < 1) return false;
        std::vector<float>& f = feats[k];
        f.resize(bands.size());
        for (int32_t t = 0; t < nf; ++t) {
            for (int32_t b = 0; b < nm; ++b)
                f[static_cast<size_t>(t) * nm + b] = bands[static_cast<size_t>(b) * nf + t];
        }
        frames[k] = nf;
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - fe_start;
    if (all_ok) return run_batch_encode(*s, m, feats, frames, frontend_us);

    // The features gathered above are not reused: run_one starts again from the samples.
    return run_each_alone(s, pcm, n_samples, n,
                          [&](int32_t i) { return run_one(*s, m, pcm[i], n_samples[i]); });
}

}  // namespace transcribe::medasr
