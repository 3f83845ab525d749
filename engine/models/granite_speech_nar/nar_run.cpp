// The granite_speech_nar run: stacked mel, encoder, the BPE CTC hypothesis,
// projector, one bidirectional decoder pass over audio and text slots, and
// the collapsed argmax as the transcript.
#include <algorithm>
#include <memory>

#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/granite_speech_nar/nar_decode.h"
#include "engine/models/granite_speech_nar/nar_graphs.h"
#include "engine/models/granite_speech_nar/nar_model.h"
#include "ggml-backend.h"

namespace transcribe::granite_nar {
namespace {

using ContextPtr = std::unique_ptr<ggml_context, void (*)(ggml_context*)>;

// The mib argument is in mebibytes: 32 << 20 reserves 33554432 bytes. With no_alloc the context
// holds only tensor and graph descriptions; tensor data gets its memory when the scheduler
// allocates the graph, so nothing can be uploaded before that. The result may hold null, which
// each caller checks.
ContextPtr make_context(size_t mib) {
    ggml_init_params p{};
    p.mem_size = mib << 20;
    p.no_alloc = true;
    return ContextPtr(ggml_init(p), ggml_free);
}

// A null tensor is accepted and means there is nothing to fill.
void upload_zeros(ggml_tensor* t) {
    if (t == nullptr) return;
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size() * sizeof(float));
}

// Sizes out to the whole tensor, dropping what it held. Call it after the compute and before the
// scheduler is reset or given another graph, because the tensor's memory belongs to the scheduler.
void read_back(ggml_tensor* t, std::vector<float>& out) {
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// One pass over one clip. run() drives encode(), project() and decode() in that order, and
// finish() writes the result. The passes share a single scheduler, so each one copies its output
// into session vectors on the host and the next uploads it again. encode() must come first because
// it creates that scheduler. The class keeps references only, so session and model must outlive
// it.
class NarRun {
public:
    NarRun(GraniteNarSession& s, const GraniteNarModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples);

private:
    transcribe_status encode();
    transcribe_status project();
    transcribe_status decode(const std::vector<int32_t>& text, std::vector<int32_t>& out);
    transcribe_status compute(ggml_cgraph* graph, const char* pass, int64_t* timer);
    void finish(const std::string& text, int32_t n_samples);

    GraniteNarSession& s_;
    const GraniteNarModel& m_;
    const Hparams& hp_;
};

// Runs an allocated graph for any of the three passes. The timer is written only on success, so a
// failed pass leaves the earlier value, and null means the pass is not timed, as for the
// projector.
transcribe_status NarRun::compute(ggml_cgraph* graph, const char* pass, int64_t* timer) {
    const int64_t t0 = ggml_time_us();
    const ggml_status status = s_.backends.compute(s_.batch_sched, graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "granite_nar run: %s compute failed (%d)", pass, static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (timer != nullptr) *timer = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

transcribe_status NarRun::encode() {
    const int32_t t = s_.n_frames;
    // The encoder's context stays with the session after the run and is freed here when the next
    // run starts; the projector and decoder contexts are freed when their methods return.
    if (s_.batch_ctx != nullptr) ggml_free(s_.batch_ctx);
    ContextPtr ctx = make_context(32);
    if (ctx == nullptr) {
        // The old context is already freed, so the pointer must not survive this return: the next
        // run would free it a second time.
        s_.batch_ctx = nullptr;
        log_printf(kLogError, "granite_nar run: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Ownership moves to the session before the graph is built, so the early returns below do not
    // leak the context.
    s_.batch_ctx = ctx.release();
    const EncoderGraph g = build_encoder_graph(s_.batch_ctx, m_.weights, hp_, t);
    if (g.graph == nullptr || g.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Backends and scheduler are made on the session's first run and reused afterwards. The thread
    // count is applied at that moment only.
    if (s_.batch_sched == nullptr) {
        if (!s_.ensure_backends(m_.backends, "granite_nar run")) return TRANSCRIBE_ERR_GGUF_LOAD;
        s_.batch_sched = s_.backends.new_scheduler(32768);
        if (s_.batch_sched == nullptr) {
            log_printf(kLogError, "granite_nar run: sched_new failed");
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        set_backend_n_threads(s_.batch_sched, s_.backends.n_threads);
    }
    // Allocation has to come before the uploads, since the input tensors have no memory until
    // then.
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "granite_nar run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.mel_in, s_.mel.data(), 0, s_.mel.size() * sizeof(float));
    granite_conformer::set_attention_inputs(g, hp_);
    if (transcribe_status st = compute(g.graph, "encoder", &s_.encoder_us); st != TRANSCRIBE_OK) return st;
    if (debug::dump_active()) {
        for (ggml_tensor* tap : g.taps) debug::dump_tensor(ggml_get_name(tap), tap, "encoder");
        debug::dump_optional("enc.ctc_logits", g.ctc_logits, "encoder");
    }
    read_back(g.cat_out, s_.cat_out);
    read_back(g.ctc_logits, s_.ctc_logits);
    // Cleared first so that a model without a BPE head does not keep logits from an earlier run;
    // run() reads an empty vector as having no head.
    s_.bpe_logits.clear();
    if (g.bpe_logits != nullptr) read_back(g.bpe_logits, s_.bpe_logits);
    read_back(g.mid_blank_probs, s_.importance);
    // Turns the blank probability into a weight for pooling frames: a frame that is 0.9 blank
    // counts 0.1 in bpe_ctc_decode.
    for (float& p : s_.importance) p = 1.0f - p;
    return TRANSCRIBE_OK;
}

transcribe_status NarRun::project() {
    ContextPtr ctx = make_context(16);
    if (ctx == nullptr) {
        log_printf(kLogError,
                   "granite_nar run: projector compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const ProjectorGraph g = build_projector_graph(ctx.get(), m_.weights, hp_, s_.n_frames);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "granite_nar run: projector graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.enc_in, s_.cat_out.data(), 0, s_.cat_out.size() * sizeof(float));
    upload_zeros(g.pad_zero);
    if (transcribe_status st = compute(g.graph, "projector", nullptr); st != TRANSCRIBE_OK) return st;
    if (debug::dump_active()) {
        debug::dump_tensor("proj.qformer.out", g.qformer_out, "projector");
        debug::dump_tensor("proj.out", g.out, "projector");
    }
    // Queries come in whole windows, so a padded last window yields more than the audio covers.
    // With 13 frames, windows of 6 and a rate of 2, three windows give 9 queries, but 13 / 2 keeps
    // 6. Fewer frames than the rate give 0.
    s_.n_audio = std::min(g.n_queries, s_.n_frames / hp_.prj_downsample_rate);
    s_.audio.resize(static_cast<size_t>(s_.n_audio) * static_cast<size_t>(hp_.dec_hidden));
    // Reads only the first n_audio rows; the size comes from the trimmed vector, not from the
    // tensor.
    ggml_backend_tensor_get(g.out, s_.audio.data(), 0, s_.audio.size() * sizeof(float));
    ggml_backend_sched_reset(s_.batch_sched);
    return TRANSCRIBE_OK;
}

// Fills every text slot in a single pass, with no token by token loop, then collapses the best
// class of each slot into out.
transcribe_status NarRun::decode(const std::vector<int32_t>& text, std::vector<int32_t>& out) {
    // The decoder scales its whole input; the audio rows must arrive as the
    // projector wrote them.
    std::vector<float> audio = s_.audio;
    // Works on the copy, so s_.audio stays as the projector wrote it. With a multiplier of 12 each
    // value is divided by 12 here and restored by the decoder. Zero or less skips the step, which
    // also avoids dividing by zero.
    if (hp_.embedding_multiplier > 0.0f) {
        const float inverse = 1.0f / hp_.embedding_multiplier;
        for (float& v : audio) v *= inverse;
    }
    ContextPtr ctx = make_context(128);
    if (ctx == nullptr) {
        log_printf(kLogError, "granite_nar run: decoder compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const int32_t n_text = static_cast<int32_t>(text.size());
    const DecoderGraph g = build_decoder_graph(ctx.get(), m_.weights, hp_, s_.n_audio, n_text);
    if (g.graph == nullptr || g.text_logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "granite_nar run: decoder graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.text_ids, text.data(), 0, text.size() * sizeof(int32_t));
    // Positions run in one unbroken count from 0 to n_total - 1, without a restart between audio
    // and text.
    std::vector<int32_t> pos(static_cast<size_t>(g.n_total));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (transcribe_status st = compute(g.graph, "decoder", &s_.decoder_us); st != TRANSCRIBE_OK) return st;
    if (debug::dump_active()) {
        debug::dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
        debug::dump_tensor("dec.text_logits", g.text_logits, "decoder");
    }
    read_back(g.text_logits, s_.text_logits);
    // Comes after the last read, and lets the scheduler drop this graph before ctx frees its
    // tensors on return.
    ggml_backend_sched_reset(s_.batch_sched);
    collapse_argmax(s_.text_logits, hp_.dec_vocab, n_text, hp_.eos_id, out);
    return TRANSCRIBE_OK;
}

// Appends one segment from the default start to the end of the clip, so the list must be empty
// beforehand for a single segment.
void NarRun::finish(const std::string& text, int32_t n_samples) {
    s_.full_text = text;
    s_.raw_text = text;
    s_.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s_.result_valid = true;
    Segment seg;
    seg.text = text;
    // Widened before multiplying: at 16000 Hz, n_samples * 1000 would overflow 32 bits after about
    // 134 seconds.
    seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / hp_.fe_sample_rate;
    s_.segments.push_back(std::move(seg));
}

transcribe_status NarRun::run(const float* pcm, int32_t n_samples) {
    debug::dump_enabled();
    if (!m_.frontend.has_value()) {
        log_printf(kLogError, "granite_nar run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // A run may end before the projector or decoder, so their results from the last run are
    // dropped here.
    s_.hypothesis.clear();
    s_.text_logits.clear();
    s_.n_audio = 0;
    const int64_t t0 = ggml_time_us();
    transcribe_status st =
        granite_conformer::stack_mel(*m_.frontend, pcm, n_samples, s_.n_threads, kWho, s_.mel, s_.n_frames);
    if (st != TRANSCRIBE_OK) {
        log_printf(kLogError, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
        return st;
    }
    s_.frontend_us = ggml_time_us() - t0;
    if (debug::dump_active()) {
        const int64_t shape[2] = {s_.n_frames, hp_.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s_.mel.data(), static_cast<int64_t>(s_.mel.size()), shape, 2,
                             "encoder");
    }
    // Abort is polled twice, here and before the decoder; a pass that has started runs to its end.
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    st = encode();
    if (st != TRANSCRIBE_OK) return st;
    if (!s_.bpe_logits.empty()) {
        bpe_ctc_decode(s_.importance, s_.bpe_logits, hp_.bpe_output_dim, s_.n_frames, hp_.bpe_pool_window,
                       hp_.bpe_blank_id, s_.hypothesis);
    }
    // Both a model without a BPE head and an all-blank hypothesis arrive here. That is a success
    // with empty text, and the two later passes are skipped.
    if (s_.hypothesis.empty()) {
        finish("", n_samples);
        return TRANSCRIBE_OK;
    }
    st = project();
    if (st != TRANSCRIBE_OK) return st;
    std::vector<int32_t> text;
    interleave_slots(s_.hypothesis, hp_.eos_id, text);
    const int32_t n_text = static_cast<int32_t>(text.size());
    // The session's n_ctx can lower the model's limit but not raise it, and zero or less means the
    // model's own. The check waits for project() because n_audio is known only then. For example,
    // 6 audio and 8 text slots fit a limit of 14 and fail at 13.
    const int32_t limit = s_.n_ctx > 0 ? std::min(s_.n_ctx, hp_.dec_max_positions) : hp_.dec_max_positions;
    if (static_cast<int64_t>(s_.n_audio) + n_text > limit) {
        log_printf(
            kLogError,
            "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
            "audio or see transcribe_capabilities.max_audio_ms.",
            s_.n_audio, n_text, limit);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    std::vector<int32_t> out;
    st = decode(text, out);
    if (st != TRANSCRIBE_OK) return st;
    finish(m_.vocab.decode(out.data(), static_cast<int32_t>(out.size())), n_samples);
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params*) {
    if (session == nullptr || session->model == nullptr || pcm == nullptr || n_samples < 1) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The cast is unchecked: the session has to belong to this family.
    auto& s = *static_cast<GraniteNarSession*>(session);
    return NarRun(s, model_of(s)).run(pcm, n_samples);
}

}  // namespace transcribe::granite_nar
