// Loading a stand-alone Sortformer diariser and running it over a whole
// recording through the streaming walk.
#include "engine/models/sortformer/sortformer_model.h"

#include <cmath>
#include <cstdlib>
#include <memory>

#include "engine/core/api/registry.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/weights.h"
#include "engine/models/parakeet/encoder_graph.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "transcribe_sortformer.h"

namespace transcribe::sortformer {
namespace {

// Loads a stand-alone diariser from a GGUF file and turns PCM audio into speaker segments. load
// hands each new model to load_into, whose steps build on one another: hyperparameters, then the
// mel frontend and the tensors, then the fused batch norm. run computes mel features into the
// session, sends them through stream_forward, which leaves probabilities in the session's
// workspace, and thresholds those into segments. A run only reads the model; what it writes lives
// on the session, including the scheduler that the diagnostic forward shares with the walk.
constexpr const char* kWho = "sortformer";
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// The family defaults go in before read_capability_flags works on the same caps. In the other
// order set_capabilities would overwrite any sample rate, timestamp or translate value taken from
// the file.
transcribe_status load_into(const ModelFileInfo& info, const transcribe_model_load_params* params,
                            SortformerModel& m) {
    set_capabilities(m);
    transcribe_status st = read_capability_flags(info.gguf, m.caps);
    if (st == TRANSCRIBE_OK) st = read_language_lists(info.gguf, m);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.diarizer.hparams);
    if (st != TRANSCRIBE_OK) return st;
    // Derived from the hyperparameters, so it must follow read_hparams; the graph builder later
    // takes these settings next to the conformer tensors.
    fill_encoder_settings(m.diarizer.hparams, m.diarizer.encoder);

    if (build_mel_frontend(frontend_config(m.diarizer.hparams), nullptr, {}, kWho, m.frontend) !=
        TRANSCRIBE_OK)
        return kBad;

    // The callback goes on to the head only if the conformer has bound, and turns either failure
    // into the load status. The context, backends and buffer passed last are the same three that
    // the destructor gives to release_bound_weights.
    st = load_bound_weights(
        info, params, kWho,
        [&](TensorTable& t) {
            transcribe_status bound = bind_conformer_tensors(t, "", m.diarizer);
            if (bound == TRANSCRIBE_OK) bound = bind_head_tensors(t, "", m.diarizer);
            return bound == TRANSCRIBE_OK ? TRANSCRIBE_OK : kBad;
        },
        m, m.weight_ctx, m.backends, m.weight_buffer);
    if (st != TRANSCRIBE_OK) return st;
    // Comes last because it works on tensors that are already bound. back() needs at least one
    // backend in the list, which a successful weight load must therefore leave there. The
    // resulting context and buffer are kept apart from the weights.
    return fuse_batch_norm(m.diarizer, m.backends.backends.back(), &m.bn_ctx, &m.bn_buffer);
}

// The one place that fixes the scheduler's arguments, so the diagnostic graph and the streaming
// walk can ask in either order and get the same set-up.
bool ensure_scheduler(SortformerSession& s, const SortformerModel& m) {
    return s.ensure_scheduler(m.backends, kWho, 8192);
}

// Diagnostics: the whole utterance through the encoder and head in one graph,
// every stage dumped; the segments never come from it.
transcribe_status dump_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames) {
    // The context of the previous dumped run is still held by the session and is released before
    // its pointer is replaced, otherwise each dumped run would leak one.
    if (s.dump_ctx != nullptr) ggml_free(s.dump_ctx);
    ggml_init_params p{};
    p.mem_size = size_t{16} << 20;
    // With no_alloc the 16 MiB hold only tensor and graph records. Tensor data gets its memory
    // from the scheduler further down, so no input can be written before that.
    p.no_alloc = true;
    s.dump_ctx = ggml_init(p);
    if (s.dump_ctx == nullptr) return kBad;
    const Diarizer& d = m.diarizer;
    const parakeet::EncoderGraph g = parakeet::build_encoder_graph(
        s.dump_ctx, d.conformer, d.encoder, n_frames, 0, m.backend_name.c_str(), nullptr, 1, false, false, 0);
    if (g.graph == nullptr || g.final == nullptr) return kBad;
    ggml_tensor* proj = nullptr;
    ggml_tensor* tf = nullptr;
    ggml_tensor* probs = build_head(s.dump_ctx, d, g.final, &proj, &tf);
    // Marked before allocation: ggml may reuse the memory of an intermediate tensor once its last
    // reader has run, and these four are read after the compute.
    debug::keep_for_dump(g.final);
    debug::keep_for_dump(proj);
    debug::keep_for_dump(tf);
    debug::keep_for_dump(probs);
    // The encoder builder made the graph before the head existed, so the head's nodes have to be
    // added here or probs would not be computed.
    ggml_build_forward_expand(g.graph, probs);
    if (!ensure_scheduler(s, m)) return kBad;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) return kBad;
    // Copies the whole feature vector, so the caller must have filled it for the same n_frames the
    // graph was built with.
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
    debug::push_scope("frontend");
    debug::dump_tensor("enc.mel.in", g.mel_in, "frontend");
    debug::pop_scope();
    if (g.pos_emb_in != nullptr) {
        // A table of relative positions for f frames has 2f - 1 rows, from which f is recovered:
        // 25 rows give (25 + 1) / 2 = 13.
        const auto f = static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2);
        std::vector<float> rows, inv;
        fill_relative_positions(d.hparams.enc.d_model, f, rows, inv);
        ggml_backend_tensor_set(g.pos_emb_in, rows.data(), 0, rows.size() * sizeof(float));
    }
    if (s.backends.compute(s.batch_sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "sortformer offline forward: graph_compute failed");
        return kBad;
    }
    debug::push_scope("encoder");
    debug::dump_tensor("enc.fastconformer.out", g.final, "encoder");
    debug::dump_tensor("enc.encoder_proj.out", proj, "encoder");
    debug::dump_tensor("enc.transformer.out", tf, "encoder");
    debug::dump_tensor("diar.preds_offline", probs, "encoder");
    debug::pop_scope();
    return TRANSCRIBE_OK;
}

}  // namespace

// Frees only the last diagnostic context, since dump_forward has already released the ones before
// it.
SortformerSession::~SortformerSession() {
    if (dump_ctx != nullptr) ggml_free(dump_ctx);
}

// Features are added with |= so that flags already on the model stay, while the three caps fields
// are overwritten.
void set_capabilities(SortformerModel& m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    m.caps.translate = 0;
    m.features |= kFeatureDiarization | kFeature08;
}

// Also runs on a model whose load stopped halfway, where the pointers may still be null. The
// batch-norm buffer goes before the backends are handed over for release, because it was made with
// one of them.
SortformerModel::~SortformerModel() {
    if (bn_ctx != nullptr) ggml_free(bn_ctx);
    safe_buffer_free(bn_buffer);
    release_bound_weights(weight_ctx, weight_buffer, backends);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out) {
    return load_model_as<SortformerModel>(info, families::sortformer, "diar_streaming_sortformer_4spk-v2.1",
                                          out,
                                          [&](SortformerModel& m) { return load_into(info, params, m); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    return open_session_as<SortformerSession>(model, families::sortformer, params, out);
}

// The extension is taken for whole runs, although its name speaks of a stream: its preset picks
// the settings of the walk inside run.
bool accepts_ext(const transcribe_model* model, int32_t mode, uint32_t tag) {
    return model != nullptr && mode == kExtModeRun && tag == TRANSCRIBE_SORTFORMER_STREAM_EXT_TAG;
}

// Absent params or an absent extension mean the defaults and pass. The tag and size must be
// checked before the cast, since preset may be read only from a struct of that type and length.
transcribe_status check_run_params(transcribe_session* /*session*/, const transcribe_run_params* params) {
    if (params == nullptr || params->ext == nullptr) return TRANSCRIBE_OK;
    const transcribe_status st = transcribe_ext_check(params->ext, TRANSCRIBE_SORTFORMER_STREAM_EXT_TAG,
                                                      sizeof(transcribe_sortformer_stream_ext));
    if (st != TRANSCRIBE_OK) return st;
    const auto* ext = static_cast<const transcribe_sortformer_stream_ext*>(params->ext);
    // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, which is
    // above 3.
    return static_cast<uint32_t>(ext->preset) > 3u ? TRANSCRIBE_ERR_INVALID_ARG : TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    const auto b = ready_session<SortformerSession, SortformerModel>(session);
    if (b.s == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    SortformerSession& s = *b.s;
    const SortformerModel& m = *b.m;
    // Polled before any work, so an abort that is already pending costs no mel computation.
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    int32_t preset = 0;
    if (params != nullptr && params->ext != nullptr) {
        const transcribe_status st = check_run_params(session, params);
        if (st != TRANSCRIBE_OK) return st;
        preset = static_cast<const transcribe_sortformer_stream_ext*>(params->ext)->preset;
    }
    s.reset_results();
    debug::dump_enabled();
    if (!m.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARG;
    const SortformerHParams& hp = m.diarizer.hparams;
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst =
        m.frontend->compute(pcm, static_cast<size_t>(n_samples), &s.features, &n_mels, &n_frames, 0);
    if (fst != 0) return static_cast<transcribe_status>(fst);

    // Only the presence of the variable counts, not its value. A failed diagnostic forward ends
    // the run.
    if (debug::dump_active() && std::getenv(env::kSortformerOfflineDump) != nullptr) {
        if (dump_forward(s, m, n_frames) != TRANSCRIBE_OK) return kBad;
    }
    const StreamConfig cfg = make_stream_config(hp, preset);
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The clock covers the streaming walk alone, without the mel frontend or the diagnostic
    // forward, and is stored only on success.
    const int64_t start = ggml_time_us();
    const transcribe_status st =
        stream_forward(s.workspace, m.diarizer, m.backend_name.c_str(), s.batch_sched, s.backends, cfg,
                       s.features.data(), n_mels, n_frames, &s);
    if (st != TRANSCRIBE_OK) return st;
    s.encoder_us = ggml_time_us() - start;

    const int32_t U = hp.enc.subsampling_factor;
    const int32_t S = hp.max_speakers;
    // Rounds up, so a partly filled last frame still counts: 100 mel frames with a factor of 8
    // give (100 + 7) / 8 = 13. The minimum keeps later reads within the rows the walk produced.
    const int32_t n_out = std::min((n_frames + U - 1) / U, s.workspace.state.n_output);
    if (debug::dump_active() && n_out > 0) {
        debug::push_scope("diarize");
        const int64_t shape[2] = {n_out, S};
        debug::dump_host_f32("diar.probs", s.workspace.state.output.data(), static_cast<int64_t>(n_out) * S,
                             shape, 2, "diarize");
        debug::pop_scope();
    }
    // frame_hop counts samples per output frame, not per mel frame, so the subsampling factor does
    // not enter: 1280 samples at 16000 Hz would be 80 ms.
    const double frame_ms = static_cast<double>(hp.frame_hop) * 1000.0 / static_cast<double>(hp.sample_rate);
    probs_to_segments(s, s.workspace.state.output.data(), n_out, S, frame_ms, 0.5f);
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    // Set after the last early return, so a run that fails on the way does not mark its result as
    // valid.
    s.result_valid = true;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer

namespace transcribe::families {

// The sortformer family record: runs only; no batches, no public streaming.
const ArchOps sortformer = {
    .name = "sortformer",
    .load = &::transcribe::sortformer::load,
    .session_init = &::transcribe::sortformer::session_init,
    .run = &::transcribe::sortformer::run,
    .accepts_ext = &::transcribe::sortformer::accepts_ext,
    .check_run_params = &::transcribe::sortformer::check_run_params,
};

}  // namespace transcribe::families
