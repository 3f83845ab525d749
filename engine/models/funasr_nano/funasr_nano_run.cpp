// The single-utterance Fun-ASR-Nano run: stacked filter-bank features, the
// SAN-M encoder and the adaptor, the instruction prompt prefilled in one graph
// with the adaptor frames spliced in, and greedy steps on one step graph.
#include "engine/models/funasr_nano/funasr_nano_run.h"

#include <algorithm>
#include <cmath>

#include "engine/core/decode/audio_prompt_batch.h"
#include "engine/core/decode/causal_greedy.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/san_m.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/funasr_nano/funasr_nano_graphs.h"
#include "ggml-backend.h"

namespace transcribe::funasr_nano {
namespace {

// Transcribes one utterance, from samples to features, encoder, adaptor, prompt and greedy
// decoding. The encoder and the adaptor run as two graphs, one after the other, with the rows
// between them copied through vectors in the session. The adaptor's rows stay in the session until
// the decoder's prefill reads them through a callback given to the shared decode loop. The session
// also holds the graph context, scheduler and key/value cache, and each new graph takes over from
// the one before, so a session can serve only one run at a time.
void dump_kept(const char* file, const ggml_tensor* t, const char* label) {
    if (t != nullptr) debug::dump_tensor(file, t, label);
}

}  // namespace

// Leaves the adaptor's rows in s.adaptor_out. The features must hold t_lfr rows of enc_d_input
// floats. With quiet set, this function's own error lines are left out and a failed allocation
// returns the general load error. Time is added to *encoder_us, so the caller must set it to a
// start value first.
transcribe_status encode_audio(FunAsrNanoSession& s, const FunAsrNanoModel& m,
                               const std::vector<float>& features, int32_t t_lfr, bool quiet,
                               int64_t* encoder_us) {
    const Hparams& hp = m.hparams;
    auto complain = [quiet](const char* text) {
        if (!quiet) log_printf(kLogError, "%s", text);
    };
    if (causal_lm::renew_graph_ctx(s, 32) != TRANSCRIBE_OK) {
        complain("funasr_nano run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const EncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, hp, t_lfr);
    // Catches both refused arguments and a graph that could not be created, as the builder signals
    // either with a null graph.
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        complain("funasr_nano run: encoder graph allocation failed — out of memory.");
        return quiet ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be written only after the scheduler has allocated the graph, since until then the
    // tensors have no memory behind them.
    ggml_backend_tensor_set(g.features_in, features.data(), 0,
                            static_cast<size_t>(t_lfr) * static_cast<size_t>(hp.enc_d_input) * sizeof(float));
    // Built for exactly t_lfr rows of the input width, so its size matches pos_in, which has the
    // features' shape.
    sinusoid_position_table(s.pos_table, hp.enc_d_input, t_lfr);
    ggml_backend_tensor_set(g.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
    set_backend_n_threads(s.batch_sched, s.n_threads);
    int64_t t0 = ggml_time_us();
    ggml_status status = s.backends.compute(s.batch_sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        if (!quiet)
            log_printf(kLogError, "funasr_nano run: encoder graph compute failed (%d)",
                       static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    *encoder_us += ggml_time_us() - t0;
    if (debug::dump_active()) {
        dump_kept("enc.embed.out", g.embed_out, "encoder.embed.pos_added");
        dump_kept("enc.encoders0.0.out", g.first_out, "encoder.encoders0.0");
        dump_kept("enc.encoders.0.out", g.layer0_out, "encoder.encoders.0");
        // The middle and last layers depend on the layer count, so the dump file takes the
        // tensor's own name. The test comes first because short stacks leave these taps null.
        if (g.layer_mid_out != nullptr)
            dump_kept(ggml_get_name(g.layer_mid_out), g.layer_mid_out, "encoder.encoders.mid");
        if (g.layer_last_out != nullptr)
            dump_kept(ggml_get_name(g.layer_last_out), g.layer_last_out, "encoder.encoders.last");
        dump_kept("enc.after_norm.out", g.after_norm_out, "encoder.after_norm");
        dump_kept("enc.tp_encoders.0.out", g.tp0_out, "encoder.tp_encoders.0");
        if (g.tp_mid_out != nullptr)
            dump_kept(ggml_get_name(g.tp_mid_out), g.tp_mid_out, "encoder.tp_encoders.mid");
        if (g.tp_last_out != nullptr)
            dump_kept(ggml_get_name(g.tp_last_out), g.tp_last_out, "encoder.tp_encoders.last");
        dump_kept("enc.tp_norm.out", g.tp_norm_out, "encoder.tp_norm");
    }
    // The rows must be copied out now: the graph context is renewed and the scheduler given
    // another graph just below, after which g can no longer be used.
    s.encoder_out.resize(static_cast<size_t>(t_lfr) * static_cast<size_t>(hp.enc_d_model));
    ggml_backend_tensor_get(g.out, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));

    if (causal_lm::renew_graph_ctx(s, 8) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Uses the same t_lfr because the adaptor keeps one row per encoder row.
    const AdaptorGraph a = build_adaptor_graph(s.batch_ctx, m.weights, hp, t_lfr);
    if (a.graph == nullptr || a.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, a.graph)) {
        complain("funasr_nano run: adaptor graph allocation failed — out of memory.");
        return quiet ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The load refuses an adaptor whose input width differs from the encoder's.
    ggml_backend_tensor_set(a.in, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
    t0 = ggml_time_us();
    status = s.backends.compute(s.batch_sched, a.graph);
    if (status != GGML_STATUS_SUCCESS) {
        if (!quiet)
            log_printf(kLogError, "funasr_nano run: adaptor graph compute failed (%d)",
                       static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The batched run counts the adaptor as encoder time; the single run does not.
    if (quiet) *encoder_us += ggml_time_us() - t0;
    if (debug::dump_active()) {
        dump_kept("adaptor.linear1.out", a.linear1_out, "adaptor.linear1");
        dump_kept("adaptor.linear2.out", a.linear2_out, "adaptor.linear2");
        dump_kept("adaptor.blocks.0.out", a.block0_out, "adaptor.blocks.0");
        dump_kept("adaptor.out", a.out, "adaptor.out");
    }
    // Holds a row for every frame even with the low frame rate, where the prompt has room for
    // fewer: 17 frames give 17 rows but only 3 audio tokens.
    s.adaptor_out.resize(static_cast<size_t>(t_lfr) * static_cast<size_t>(hp.ad_llm_dim));
    ggml_backend_tensor_get(a.out, s.adaptor_out.data(), 0, s.adaptor_out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

namespace {

// Holds one run's state. The session and model are references and must outlive the object, which
// is made anew for each run.
class SingleRun {
public:
    SingleRun(FunAsrNanoSession& s, const FunAsrNanoModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples, const transcribe_run_params* params);

private:
    transcribe_status prefill(const std::vector<int32_t>& ids, int32_t prefix, int32_t t_audio);

    FunAsrNanoSession& s_;
    const FunAsrNanoModel& m_;
    const Hparams& hp_;
    std::vector<int32_t> tokens_;
};

transcribe_status SingleRun::run(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    // Polled before anything is reset, so a run aborted here leaves the session's earlier results
    // as they were.
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    s_.reset_results();
    // These belong to the session and still hold the last run's values, so they are emptied along
    // with the results.
    s_.first_logits.clear();
    s_.generated.clear();
    int64_t t0 = ggml_time_us();
    const int32_t t_lfr = m_.frontend->compute(pcm, static_cast<size_t>(n_samples), &s_.features);
    s_.frontend_us = ggml_time_us() - t0;
    // Too few samples for one stacked frame ends the run here, since the encoder graph cannot be
    // built for zero rows.
    if (t_lfr <= 0) {
        log_printf(kLogError, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (debug::dump_active()) {
        const int64_t shape[2] = {t_lfr, hp_.enc_d_input};
        debug::dump_host_f32("frontend.fbank.lfr.cmvn.out", s_.features.data(),
                             static_cast<int64_t>(s_.features.size()), shape, 2, "frontend.lfr.cmvn");
    }
    // Set to zero because encode_audio adds to it; otherwise times would pile up from run to run.
    s_.encoder_us = 0;
    if (transcribe_status st = encode_audio(s_, m_, s_.features, t_lfr, false, &s_.encoder_us);
        st != TRANSCRIBE_OK)
        return st;

    const int32_t t_audio = audio_token_count(t_lfr, hp_.use_low_frame_rate);
    const char* language = params != nullptr ? params->language : nullptr;
    // Only an explicit ON counts. Missing parameters or any other setting keep the clause that
    // asks for no normalisation.
    const bool itn_on = params != nullptr && params->itn == TRANSCRIBE_SWITCH_ON;
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    if (transcribe_status st = build_prompt(m_.vocab, m_.pieces, language, itn_on, t_audio, ids, prefix);
        st != TRANSCRIBE_OK) {
        return st;
    }
    // Counts text ids and audio placeholders together, as both take up positions in the decoder's
    // context.
    const int32_t t_prompt = static_cast<int32_t>(ids.size());
    // Kept in a local because the settings below store its address, so it must live until
    // decode_prompt returns.
    const causal_lm::Decoder dec = decoder(m_.weights, hp_);
    const causal_lm::PromptDecode p{.decoder = &dec,
                                    .backend = m_.backends.primary,
                                    .vocab = &m_.vocab,
                                    .t_audio = t_audio,
                                    .t_prompt = t_prompt,
                                    .limit = context_limit(s_),
                                    .eos_id = hp_.eos_id,
                                    .max_new_tokens = kMaxNewTokens,
                                    .n_samples = n_samples,
                                    .sample_rate = hp_.fe_sample_rate,
                                    .who = kWho};
    // The decode loop gets the prefill as a callback, because only this class knows the prompt and
    // where its audio goes. Capturing locals by reference works as long as the callback is not
    // kept after the call.
    return causal_lm::decode_prompt(
        s_, p, [&] { return prefill(ids, prefix, t_audio); }, tokens_);
}

transcribe_status SingleRun::prefill(const std::vector<int32_t>& ids, int32_t prefix, int32_t t_audio) {
    const int32_t t = static_cast<int32_t>(ids.size());
    const bool dumps = debug::dump_active();
    if (causal_lm::renew_graph_ctx(s_, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
    uint32_t flags = s_.use_flash_dec ? causal_lm::kFlash : 0u;
    // Greedy decoding needs the logits of the last prompt position alone, so the other rows are
    // skipped. Dumps want all of them, hence the condition.
    if (!dumps) flags |= causal_lm::kLastRowOnly;
    PrefillGraph g;
    // Passes the adaptor's rows with t_audio and prefix, so the audio lands on the placeholders:
    // with prefix 30 and 13 tokens, positions 30 to 42.
    if (transcribe_status st =
            causal_lm::prefill_prompt(s_, decoder(m_.weights, hp_), ids, s_.adaptor_out.data(), t_audio,
                                      prefix, flags, kPrefillNames, kWho, g);
        st != TRANSCRIBE_OK)
        return st;
    // Set only once the prefill has succeeded. A prompt of 60 ids fills cache positions 0 to 59,
    // so the first generated token goes in at 60.
    s_.kv.n_past = s_.kv.n_filled = t;
    if (dumps) {
        dump_kept("dec.token_emb", g.token_emb, "dec.token_emb");
        dump_kept("dec.inputs_embeds.with_audio", g.with_audio, "dec.audio_injected");
        dump_kept("dec.block.0.out", g.block0, "dec.block.0");
        if (g.block_last != nullptr) dump_kept(ggml_get_name(g.block_last), g.block_last, "dec.block.last");
        dump_kept("dec.out_before_head", g.out_before_head, "dec.out_before_head");
        dump_kept("dec.logits_raw.prefill", g.logits, "decoder.logits.prefill");
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    FunAsrNanoSession* s =
        run_session<FunAsrNanoSession, FunAsrNanoModel>(session, pcm, n_samples, RunNeeds::frontend);
    // A null result covers every refused argument, so the session, the samples and the front end
    // need no further test here.
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const FunAsrNanoModel& m = model_of(*s);
    return SingleRun(*s, m).run(pcm, n_samples, params);
}

}  // namespace transcribe::funasr_nano
