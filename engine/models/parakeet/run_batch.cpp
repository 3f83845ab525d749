// Batched Parakeet runs: front ends in parallel, one padded encoder graph
// with per-utterance length masks, then each utterance decoded on its own.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "engine/core/decode/batch.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/parakeet/encoder_graph.h"
#include "engine/models/parakeet/parakeet_model.h"
#include "engine/models/parakeet/run.h"
#include "engine/models/parakeet/run_internal.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::parakeet {
namespace {

// Encodes several utterances in one padded graph and decodes each on its own. run_batch computes
// the features in parallel and passes them to batch_encode, which pads them to the longest,
// uploads masks when lengths differ, and runs the graph once. The output stays in the session's
// enc_out, and each utterance's slice goes to decode_utterance with its true length. If one front
// end fails, the shared graph is skipped and the utterances run one by one. This helper builds the
// masks for the subsampling stages, one row of ones and zeros per utterance.
void upload_stage_mask(ggml_tensor* mask, const std::vector<int32_t>& frames, int32_t stages, bool causal) {
    if (mask == nullptr) return;
    const int32_t n = static_cast<int32_t>(frames.size());
    const int32_t w = static_cast<int32_t>(mask->ne[1]);
    std::vector<float> rows(static_cast<size_t>(n) * static_cast<size_t>(w), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        int32_t len = frames[static_cast<size_t>(i)];
        // The length is taken through the stages again from the raw mel frame count, so each mask
        // can be filled independently of the others.
        for (int32_t k = 0; k < stages; ++k) len = subsample_stage(len, causal);
        // The cap at w keeps a long row from spilling into the next utterance's row.
        for (int32_t t = 0; t < std::min(len, w); ++t)
            rows[static_cast<size_t>(i) * static_cast<size_t>(w) + static_cast<size_t>(t)] = 1.0f;
    }
    upload(mask, rows);
}

// Expects at least one utterance and a positive frame count for each, which run_batch has checked;
// max_element on an empty vector could not be dereferenced.
transcribe_status batch_encode(ParakeetSession& s, const ParakeetModel& m,
                               const std::vector<std::vector<float>>& features,
                               const std::vector<int32_t>& frames, const std::vector<int32_t>& mels,
                               int64_t frontend_us, const transcribe_run_params* params) {
    const int32_t n = static_cast<int32_t>(features.size());
    const int32_t t_max = *std::max_element(frames.begin(), frames.end());
    const int32_t n_mels = *std::max_element(mels.begin(), mels.end());
    // Lengths of 300 and 240 are ragged and need masks; 300 and 300 are not, so the graph is built
    // without them and the uploads below are skipped.
    const bool ragged = std::any_of(frames.begin(), frames.end(), [&](int32_t f) { return f != t_max; });
    pack_batch_features(s.mel, features, frames, n_mels, t_max);

    if (!new_compute_ctx(s)) return TRANSCRIBE_ERR_GGUF_LOAD;
    const EncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, m.hparams, t_max, kv_type_of(s),
                                               m.backend_name.c_str(), nullptr, n, ragged, false, 0);
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m, "parakeet run_batch")) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Graph inputs have no memory until the scheduler has allocated the graph, so the uploads must
    // come after this.
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    upload(g.mel_in, s.mel);

    const int32_t D = static_cast<int32_t>(g.out->ne[0]);
    const int32_t t_enc = static_cast<int32_t>(g.out->ne[1]);
    if (D < 1 || t_enc < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
    const bool causal = causal_subsampling(m.hparams);
    // Without padding, each utterance owns all t_enc frames. In a ragged batch its own mel length
    // is put through the same subsampling arithmetic and capped at t_enc, so decoding can't read
    // beyond its slice.
    std::vector<int32_t> enc_len(static_cast<size_t>(n), t_enc);
    if (ragged) {
        for (int32_t i = 0; i < n; ++i)
            enc_len[static_cast<size_t>(i)] =
                std::min(subsample3(frames[static_cast<size_t>(i)], causal), t_enc);
        upload_length_mask_additive(g.attn_pad_mask_in, enc_len, t_enc, n);
        upload_length_mask_valid(g.conv_pad_mask_in, enc_len, t_enc, n);
        upload_stage_mask(g.pre_encode_valid_masks.s1, frames, 1, causal);
        upload_stage_mask(g.pre_encode_valid_masks.s2, frames, 2, causal);
        upload_stage_mask(g.pre_encode_valid_masks.s3, frames, 3, causal);
    }
    if (transcribe_status st = fill_common_inputs(s, m, g, params, n, "parakeet run_batch");
        st != TRANSCRIBE_OK)
        return st;

    const int64_t enc_start = ggml_time_us();
    const ggml_status cst = s.backends.compute(s.batch_sched, g.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t encoder_us = ggml_time_us() - enc_start;
    s.encoder_us = encoder_us;
    // Slices are spaced by the padded length, not the true one: with t_enc 38 and D 1024 the
    // stride is 38912 floats, and utterance 2 starts at float 77824.
    const size_t stride = static_cast<size_t>(t_enc) * static_cast<size_t>(D);
    s.enc_out.resize(stride * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    // This dump reads g.final instead of g.out, and writes just the first enc_len rows of each
    // slice so that padding stays out of it.
    if (m.hparams.has_prompt && g.final != nullptr && debug::dump_active()) {
        std::vector<float> plain(s.enc_out.size());
        ggml_backend_tensor_get(g.final, plain.data(), 0, plain.size() * sizeof(float));
        for (int32_t j = 0; j < n; ++j) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", j);
            const int64_t len = enc_len[static_cast<size_t>(j)];
            const int64_t shape[2] = {len, D};
            debug::dump_host_f32(name, plain.data() + static_cast<size_t>(j) * stride, len * D, shape, 2,
                                 "decoder.enc_out");
        }
    }
    // The encoder and front-end times passed here are totals for the whole batch, not for one
    // utterance.
    return run_per_utterance(&s, n, s.enc_out.data(), static_cast<int64_t>(stride), encoder_us, frontend_us,
                             [&](int32_t i, const float* slice) {
                                 return decode_utterance(s, m, params, slice, enc_len[static_cast<size_t>(i)],
                                                         D, i);
                             });
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n < 1)
        return TRANSCRIBE_ERR_INVALID_ARG;
    const auto [s, m] = ready_session<ParakeetSession, ParakeetModel>(session);
    if (s == nullptr || !m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    debug::dump_enabled();

    const size_t count = static_cast<size_t>(n);
    std::vector<std::vector<float>> features(count);
    std::vector<int32_t> frames(count, 0), mels(count, 0);
    const int64_t fe_start = ggml_time_us();
    // Each task writes only to its own index of the presized vectors, so the workers need no lock.
    const bool all_ok = parallel_for(n, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (pcm[k] == nullptr || n_samples[k] < 1) return false;
        int32_t nm = 0, nf = 0;
        const int32_t st =
            m->frontend->compute(pcm[k], static_cast<size_t>(n_samples[k]), &features[k], &nm, &nf, 0);
        if (st != 0 || nf < 1) return false;
        frames[k] = nf;
        mels[k] = nm;
        return true;
    });
    const int64_t frontend_us = ggml_time_us() - fe_start;

    // One missing, empty or rejected utterance makes all_ok false, and then no shared graph is
    // built, since batch_encode needs features for each.
    if (all_ok) return batch_encode(*s, *m, features, frames, mels, frontend_us, params);

    // The fallback starts again from the raw audio, so one bad input does not cost the others
    // their results. run_offline leaves old results in place, hence the reset before each.
    return run_each_alone(s, pcm, n_samples, n, [&](int32_t i) {
        s->reset_results();
        return run_offline(*s, *m, pcm[i], n_samples[i], params);
    });
}

}  // namespace transcribe::parakeet
