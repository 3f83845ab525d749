// The single-utterance Canary-Qwen run: log-mel features, the encoder and
// projector, one prefill over the whole prompt with the audio spliced in, and
// greedy steps on one reused step graph.
#include "engine/models/canary_qwen/canary_qwen_run.h"

#include <algorithm>
#include <cmath>

#include "engine/core/decode/audio_prompt_batch.h"
#include "engine/core/decode/causal_greedy.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/decode/run_entry.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/canary_qwen/canary_qwen_graphs.h"
#include "engine/models/canary_qwen/canary_qwen_model.h"
#include "ggml-backend.h"

namespace transcribe::canary_qwen {

// Takes one clip from samples to generated tokens, with the session holding the buffers that pass
// between stages. SingleRun::run computes features into the session, calls encode, builds the
// prompt from the embedding count, and hands decode_prompt a callback that runs prefill. The
// batched run calls encode as well. encode copies its result into host memory because prefill
// renews the session's graph context, after which the encoder's tensors can't be read. So encode
// has to finish before the prompt is built, and prefill has to set the cache position before any
// greedy step.
transcribe_status encode(CanaryQwenSession& s, const CanaryQwenModel& m, const float* features,
                         int32_t n_frames, bool quiet, std::vector<float>& audio, int32_t* t_audio,
                         int64_t* encoder_us) {
    const Hparams& hp = m.hparams;
    auto complain = [quiet](const char* text) {
        if (!quiet) log_printf(kLogError, "%s", text);
    };
    if (causal_lm::renew_graph_ctx(s, 32) != TRANSCRIBE_OK) {
        complain("canary_qwen run: ggml_init failed (encoder)");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const EncoderGraph g =
        build_encoder_graph(s.batch_ctx, m.weights, hp, n_frames, 2, s.use_flash_enc, m.backend_name.c_str());
    if (g.graph == nullptr || g.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        complain("canary_qwen run: encoder graph allocation failed — out of memory.");
        // The two callers get different codes for the same failure. The batched run only compares
        // the result with TRANSCRIBE_OK, so the distinction matters to the single run alone.
        return quiet ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The features are band-major, exactly the layout of "mel.in".
    ggml_backend_tensor_set(g.mel_in, features, 0,
                            static_cast<size_t>(n_frames) * static_cast<size_t>(hp.num_mels) * sizeof(float));
    const bool dumps = debug::dump_active();
    if (dumps) {
        const int64_t shape[2] = {hp.num_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", features, static_cast<int64_t>(n_frames) * hp.num_mels, shape, 2,
                             "frontend.mel.norm");
    }
    if (g.pos_emb_in != nullptr) {
        // Undoes rows = 2 * length - 1, the row count of a relative position table: 249 rows give
        // (249 + 1) / 2 = 125. Taking the length from the graph's own tensor keeps the table the
        // same size as the input it is uploaded to.
        const int32_t length = static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2);
        build_rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, length);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
        if (dumps) debug::dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    set_backend_n_threads(s.batch_sched, s.n_threads);
    // The timer covers the compute call only, not graph building or uploads. The time is added to
    // *encoder_us rather than stored, so a caller has to start from zero, and a failed compute
    // adds nothing.
    const int64_t t0 = ggml_time_us();
    const ggml_status status = s.backends.compute(s.batch_sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        if (!quiet)
            log_printf(kLogError, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(status));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    *encoder_us += ggml_time_us() - t0;
    if (dumps) {
        debug::dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
        debug::dump_optional("enc.block.0.out", g.block0_out, "encoder.block0");
        if (g.block_mid_out != nullptr)
            debug::dump_tensor(ggml_get_name(g.block_mid_out), g.block_mid_out, "encoder.block_mid");
        if (g.block_last_out != nullptr)
            debug::dump_tensor(ggml_get_name(g.block_last_out), g.block_last_out, "encoder.block_last");
        debug::dump_tensor("enc.final", g.final, "encoder.final");
        debug::dump_tensor("perception.proj.out", g.proj_out, "perception.proj.out");
    }
    *t_audio = static_cast<int32_t>(g.proj_out->ne[1]);
    // The resize comes first because the read below takes its byte count from the vector. With 125
    // embeddings and an output_dim of 1024 that is 128000 floats, or 512000 bytes, so the rows of
    // proj_out must be F32 and output_dim wide.
    audio.resize(static_cast<size_t>(*t_audio) * static_cast<size_t>(hp.output_dim));
    ggml_backend_tensor_get(g.proj_out, audio.data(), 0, audio.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

namespace {

// State of one call: it borrows the session and model, which must outlive it, and starts with
// empty tokens and a fresh profile. Anything that should survive the call belongs in the session.
class SingleRun {
public:
    SingleRun(CanaryQwenSession& s, const CanaryQwenModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples);

private:
    transcribe_status prefill(const std::vector<int32_t>& ids, int32_t t_audio);

    CanaryQwenSession& s_;
    const CanaryQwenModel& m_;
    const Hparams& hp_;
    std::vector<int32_t> tokens_;
    // Switched on and given its prefill time in prefill, then used by decode_prompt through the
    // pointer run passes, so both must see this same object.
    causal_lm::StepProfile profile_;
};

transcribe_status SingleRun::run(const float* pcm, int32_t n_samples) {
    // Polled before the resets below, so a call aborted here leaves the previous run's results in
    // place. A failure in any later stage returns with them already cleared.
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    s_.reset_results();
    s_.first_logits.clear();
    s_.generated.clear();
    int32_t mels = 0, frames = 0;
    const int64_t t0 = ggml_time_us();
    const int32_t fe =
        m_.frontend->compute(pcm, static_cast<size_t>(n_samples), &s_.features, &mels, &frames, s_.n_threads);
    if (fe != 0) {
        log_printf(kLogError, "canary_qwen run: MelFrontend::compute failed (%s)",
                   transcribe_status_string(static_cast<transcribe_status>(fe)));
        return static_cast<transcribe_status>(fe);
    }
    s_.frontend_us = ggml_time_us() - t0;
    int32_t t_audio = 0;
    // encode adds to this counter, so without the reset the time of an earlier run would be
    // counted again.
    s_.encoder_us = 0;
    if (transcribe_status st =
            encode(s_, m_, s_.features.data(), frames, false, s_.audio, &t_audio, &s_.encoder_us);
        st != TRANSCRIBE_OK) {
        return st;
    }
    const std::vector<int32_t> ids = build_prompt(m_, t_audio);
    const int32_t t_prompt = static_cast<int32_t>(ids.size());
    // p keeps the address of dec, and the callback captures ids and t_audio by reference. All of
    // them are locals, so decoding has to complete inside the decode_prompt call.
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
                                    .sample_rate = hp_.sample_rate,
                                    .who = kWho};
    return causal_lm::decode_prompt(
        s_, p, [&] { return prefill(ids, t_audio); }, tokens_, &profile_);
}

transcribe_status SingleRun::prefill(const std::vector<int32_t>& ids, int32_t t_audio) {
    const int32_t t = static_cast<int32_t>(ids.size());
    if (causal_lm::renew_graph_ctx(s_, 32) != TRANSCRIBE_OK) {
        log_printf(kLogError, "canary_qwen run: prefill compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const bool dumps = debug::dump_active();
    // The prefix length is also the position of the first audio embedding. With a prefix of 14
    // tokens and 125 embeddings, the audio takes positions 14 to 138 and the suffix starts at 139.
    const int32_t prefix = static_cast<int32_t>(m_.prompt_prefix.size());
    uint32_t flags = s_.use_flash_dec ? causal_lm::kFlash : 0u;
    // Greedy decoding needs the logits of the last prompt position only, so the other rows are
    // skipped. While dumping, the flag stays off and the dumped tensors keep their rows for the
    // whole prompt.
    if (!dumps) flags |= causal_lm::kLastRowOnly;
    profile_.on = env_flag("TRANSCRIBE_PERF_DEBUG");
    PrefillGraph g;
    if (transcribe_status st =
            causal_lm::prefill_prompt(s_, decoder(m_.weights, hp_), ids, s_.audio.data(), t_audio, prefix,
                                      flags, kPrefillNames, kWho, g, &profile_.prefill_us);
        st != TRANSCRIBE_OK)
        return st;
    // The cache now holds the whole prompt, audio included. After 150 prompt positions, 0 to 149
    // are filled and the next token goes to 150. Both counters move only once the prefill has
    // succeeded.
    s_.kv.n_past = s_.kv.n_filled = t;
    if (dumps) {
        debug::dump_tensor("dec.audio_injected", g.with_audio, "decoder.audio_injected");
        debug::dump_tensor("dec.block.0.out", g.block0, "decoder.block0");
        debug::dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "decoder.block_mid");
        debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "decoder.block_last");
        debug::dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
        debug::dump_tensor("dec.logits_raw.gen0", g.logits, "decoder.logits.gen0");
    }
    return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
    // A null result covers every rejected session or argument, and the caller sees one code for
    // all of them. The run parameters are ignored.
    CanaryQwenSession* s =
        run_session<CanaryQwenSession, CanaryQwenModel>(session, pcm, n_samples, RunNeeds::frontend);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const CanaryQwenModel& m = model_of(*s);
    return SingleRun(*s, m).run(pcm, n_samples);
}

}  // namespace transcribe::canary_qwen
