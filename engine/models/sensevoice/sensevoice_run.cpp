// The single-utterance and batched SenseVoice runs, and greedy CTC decoding.
#include "engine/models/sensevoice/sensevoice_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/decode/batch.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/nn/san_m.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/sensevoice/sensevoice_encoder.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::sensevoice {
namespace {

// Runs recognition on one utterance or a batch and writes text, tokens and timings into the
// session. Both paths compute features, build a fresh graph, allocate it, upload the inputs,
// compute, and read the log-probabilities back for greedy decoding. That order matters, since
// tensors have no storage to write to before allocation and hold no results before the compute. A
// batch goes through the encoder in one piece only when each item yields features; otherwise each
// utterance is run alone. The session's buffers are reused from run to run, so a session serves
// one run at a time.
constexpr size_t kGraphContextMiB = 8;
// Equal to the node capacity the encoder gives its graph, so the two should be changed together.
constexpr int32_t kSchedulerNodes = 8192;

bool detection_wanted(const char* language) {
    return language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0;
}

void drop_leading_space(std::string& text) {
    // Removes one space at most; further leading spaces belong to the text.
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
}

// The code between "<|" and "|>" when it is one of the five spoken languages.
std::string detected_language(const Tokenizer& vocab, int32_t id) {
    std::string tag = vocab.decode(&id, 1);
    drop_leading_space(tag);
    // Five characters are the two markers plus at least one letter. The size test comes first
    // because the last comparison subtracts 2 from the size, which would wrap around on a shorter
    // string.
    if (tag.size() < 5 || tag.compare(0, 2, "<|") != 0 || tag.compare(tag.size() - 2, 2, "|>") != 0)
        return {};
    // For "<|yue|>" the size is 7, so 3 characters are taken from offset 2, giving "yue".
    const std::string code = tag.substr(2, tag.size() - 4);
    for (const char* known : {"zh", "en", "yue", "ja", "ko"}) {
        if (code == known) return code;
    }
    // Other tags, "<|nospeech|>" among them, give an empty result.
    return {};
}

double seconds_of(int64_t n_samples, int32_t sample_rate) {
    return static_cast<double>(n_samples) / static_cast<double>(sample_rate);
}

bool new_graph_context(SenseVoiceSession& s) {
    return renew_graph_context(s, kGraphContextMiB, kWho);
}

transcribe_status allocate(SenseVoiceSession& s, const SenseVoiceModel& m, ggml_cgraph* graph) {
    return allocate_encoder_graph(s, m.backends, graph, kSchedulerNodes, kWho);
}

// Call it only after the graph has been allocated. The values go in as int32, matching the I32
// tensors, and the same four queries apply to the whole batch.
void upload_queries(const EncoderGraph& g, const SenseVoiceHParams& hp, const transcribe_run_params* params) {
    const int32_t lid = language_query_id(hp, params != nullptr ? params->language : nullptr);
    const int32_t event_emo[2] = {kEventQuery, kEmotionQuery};
    // Only an explicit switch-on selects withitn. Null params and any other switch value take
    // woitn.
    const int32_t textnorm = params != nullptr && params->itn == TRANSCRIBE_SWITCH_ON ? hp.withitn : hp.woitn;
    ggml_backend_tensor_set(g.lid, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo, event_emo, 0, sizeof event_emo);
    ggml_backend_tensor_set(g.textnorm, &textnorm, 0, sizeof textnorm);
}

// Must run after the compute, when the stage tensors hold values. Stages the graph did not
// produce, such as those of an empty tp stack, are null and skipped.
void dump_stages(const EncoderGraph& g) {
    if (!debug::dump_active()) return;
    const std::pair<const char*, ggml_tensor*> stages[] = {
        {"frontend.fbank.lfr.cmvn.out", g.features},
        {"enc.input.with_prefix", g.with_prefix},
        {"enc.embed.out", g.embed_out},
        {"enc.encoders0.0.out", g.encoders0_out},
        {"enc.encoders.first", g.encoders_first},
        {"enc.encoders.mid", g.encoders_mid},
        {"enc.encoders.last", g.encoders_last},
        {"enc.after_norm.out", g.after_norm},
        {"enc.tp_encoders.first", g.tp_first},
        {"enc.tp_encoders.mid", g.tp_mid},
        {"enc.tp_encoders.last", g.tp_last},
        {"enc.tp_norm.out", g.tp_norm},
        {"ctc.logits.raw", g.logits},
        {"ctc.log_probs", g.log_probs},
    };
    for (const auto& [stage, t] : stages) {
        // Each dump carries two names: the tensor's own, which contains the layer index, and a
        // stage label that stays the same whatever the number of layers.
        if (t != nullptr) debug::dump_optional(ggml_get_name(t), t, stage);
    }
}

transcribe_status run_one(SenseVoiceSession& s, const SenseVoiceModel& m, const float* pcm, int32_t n_samples,
                          const transcribe_run_params* params) {
    // The abort is polled before anything is reset, so a run aborted at this point leaves the
    // session's earlier results untouched.
    if (s.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    s.reset_results();
    s.frontend_us = s.encoder_us = s.decoder_us = 0;
    const SenseVoiceHParams& hp = m.hparams;

    // The product needs 64 bits: in 32 bits it would overflow beyond 2,147,483 samples, about 134
    // s at 16 kHz. validate has made sure that sample_rate is positive.
    const int64_t duration_ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
    // Exactly 30 s, or 480,000 samples at 16 kHz, passes without the notice. Longer audio is still
    // processed in full.
    if (duration_ms > kTrainedWindowMs) {
        log_printf(kLogWarn,
                   "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; "
                   "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s "
                   "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                   seconds_of(n_samples, hp.sample_rate), kTrainedWindowMs / 1000, kTrainedWindowMs / 1000);
    }

    int64_t t0 = ggml_time_us();
    const int32_t t_lfr = m.frontend->compute(pcm, static_cast<size_t>(n_samples), &s.features);
    s.frontend_us = ggml_time_us() - t0;
    // Audio too short to fill a frame ends here, before a graph with no frames would be asked for.
    if (t_lfr <= 0) {
        log_printf(kLogError, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)",
                   n_samples);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    // The graph is rebuilt for each run because its shapes depend on the number of frames.
    if (!new_graph_context(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const EncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, hp, t_lfr, 1, false);
    // The builder reports failure through null members, so both are tested before anything is
    // allocated.
    if (g.log_probs == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph); st != TRANSCRIBE_OK) return st;

    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    upload_queries(g, hp, params);
    if (g.positions == nullptr) {
        log_printf(kLogError, "sensevoice run: pe.in not found in graph");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The table covers the four query positions as well as the audio frames, and is d_input wide
    // because it is added before the first layer. 100 frames give 104 rows.
    const int32_t t_all = t_lfr + kPrefixFrames;
    sinusoid_position_table(s.positions, hp.d_input, t_all);
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));

    if (debug::dump_active()) {
        const int64_t shape[2] = {hp.d_input, t_lfr};
        debug::dump_host_f32("frontend.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape,
                             2, "frontend.fbank.lfr.cmvn.out");
    }
    t0 = ggml_time_us();
    const ggml_status cst = s.backends.compute(s.batch_sched, g.graph);
    s.encoder_us = ggml_time_us() - t0;
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "sensevoice run: graph compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    dump_stages(g);

    const int32_t vocab = hp.vocab_size;
    // One row of vocabulary scores per position, rows following each other in time. This matches
    // the tensor's layout, whose first dimension is the vocabulary, so a plain copy is enough.
    s.log_probs.resize(static_cast<size_t>(t_all) * static_cast<size_t>(vocab));
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    // All positions are decoded, the four query positions included, which lets tags come out ahead
    // of the spoken text.
    ctc_greedy_decode(s, m, params, s.log_probs.data(), t_all, vocab,
                      params != nullptr ? params->language : nullptr, n_samples);
    return TRANSCRIBE_OK;
}

// Expects at least one utterance and a positive frame count for each, as run_batch has checked.
// Shorter utterances are padded to the longest and the results are cut back to their own lengths.
transcribe_status run_batch_encode(SenseVoiceSession& s, const SenseVoiceModel& m,
                                   const std::vector<std::vector<float>>& features,
                                   const std::vector<int32_t>& t_lfr, const int32_t* n_samples,
                                   int64_t frontend_us, const transcribe_run_params* params) {
    const SenseVoiceHParams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(features.size());
    const int32_t t_max = *std::max_element(t_lfr.begin(), t_lfr.end());
    // When all lengths agree there is no padding to hide, and the graph is built without masks.
    const bool ragged = std::any_of(t_lfr.begin(), t_lfr.end(), [&](int32_t t) { return t != t_max; });
    for (int32_t i = 0; i < n; ++i) {
        const int64_t ms = static_cast<int64_t>(n_samples[i]) * 1000 / hp.sample_rate;
        if (ms > kTrainedWindowMs) {
            log_printf(
                kLogWarn,
                "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was "
                "trained on; accuracy may degrade and memory use grows quadratically. Split long audio "
                "into <=%d s segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                i, seconds_of(n_samples[i], hp.sample_rate), kTrainedWindowMs / 1000,
                kTrainedWindowMs / 1000);
        }
    }

    const size_t row = static_cast<size_t>(hp.d_input);
    const size_t per_utt = static_cast<size_t>(t_max) * row;
    // Zeros first, then each utterance is copied to the start of its own block; what remains is
    // padding. With t_max 100 and d_input 560 a block is 56,000 floats, so a second utterance of
    // 80 frames fills 56,000 to 100,799 and stays zero up to 111,999.
    s.features.assign(per_utt * static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        const std::vector<float>& f = features[static_cast<size_t>(i)];
        std::copy(f.begin(), f.end(),
                  s.features.begin() + static_cast<ptrdiff_t>(per_utt * static_cast<size_t>(i)));
    }

    if (!new_graph_context(s)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const EncoderGraph g = build_encoder_graph(s.batch_ctx, m.weights, hp, t_max, n, ragged);
    if (g.log_probs == nullptr || g.graph == nullptr || g.features == nullptr)
        return TRANSCRIBE_ERR_GGUF_LOAD;
    if (transcribe_status st = allocate(s, m, g.graph); st != TRANSCRIBE_OK) return st;

    ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
    upload_queries(g, hp, params);
    if (g.positions == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    const int32_t t_all = t_max + kPrefixFrames;
    sinusoid_position_table(s.positions, hp.d_input, t_all);
    ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
    std::vector<int32_t> lengths(static_cast<size_t>(n));
    // Lengths count the query positions, which are real in each utterance: 100 and 80 frames
    // become 104 and 84.
    for (int32_t i = 0; i < n; ++i)
        lengths[static_cast<size_t>(i)] = t_lfr[static_cast<size_t>(i)] + kPrefixFrames;
    // Lengths can only differ with two or more utterances, so the builder has created both masks
    // whenever this branch is taken. Attention gets the additive form, the convolution the form
    // that marks valid positions.
    if (ragged) {
        upload_length_mask_additive(g.attn_mask, lengths, t_all, n);
        upload_length_mask_valid(g.conv_mask, lengths, t_all, n);
    }

    const int64_t t0 = ggml_time_us();
    const ggml_status cst = s.backends.compute(s.batch_sched, g.graph);
    const int64_t encoder_us = ggml_time_us() - t0;
    if (cst != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "sensevoice run_batch: graph compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }

    const int32_t vocab = hp.vocab_size;
    // The distance between utterances in the output includes the padding, so it uses t_all and not
    // the utterance's own length.
    const size_t stride = static_cast<size_t>(t_all) * static_cast<size_t>(vocab);
    s.log_probs.resize(stride * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.log_probs, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
    const char* language = params != nullptr ? params->language : nullptr;
    return run_per_utterance(
        &s, n, s.log_probs.data(), static_cast<int64_t>(stride), encoder_us, frontend_us,
        [&](int32_t i, const float* slice) {
            // Only the utterance's real positions are decoded. Going on to t_all would turn scores
            // computed on padding into tokens.
            const int32_t frames = lengths[static_cast<size_t>(i)];
            if (debug::dump_active()) {
                const std::string name = "ctc.log_probs.b" + std::to_string(i);
                const int64_t shape[2] = {frames, vocab};
                debug::dump_host_f32(name.c_str(), slice, static_cast<int64_t>(frames) * vocab, shape, 2,
                                     "ctc.log_probs");
            }
            ctc_greedy_decode(s, m, params, slice, frames, vocab, language, n_samples[i]);
            return TRANSCRIBE_OK;
        });
}

// Gives null unless session and model pass the shared check and the front end exists. The casts of
// s->model in run and run_batch rely on this having succeeded.
SenseVoiceSession* session_of(transcribe_session* session) {
    const auto b = ready_session<SenseVoiceSession, SenseVoiceModel>(session);
    return b.s != nullptr && b.m->frontend != nullptr ? b.s : nullptr;
}

}  // namespace

void ctc_greedy_decode(SenseVoiceSession& s, const SenseVoiceModel& m, const transcribe_run_params* params,
                       const float* log_probs, int32_t n_frames, int32_t vocab, const char* language,
                       int32_t n_samples) {
    const int64_t t0 = ggml_time_us();
    // emitted is a buffer kept between runs, so it has to be emptied before tokens are appended.
    s.emitted.clear();
    if (vocab >= 2 && log_probs != nullptr)
        ctc_greedy(log_probs, n_frames, vocab, 0,
                   [&](int32_t token, int32_t) { s.emitted.push_back(token); });
    // With no tokens, no segment is added and result_valid is not set here, yet both callers still
    // return TRANSCRIBE_OK. The decoding time is recorded in this case too.
    if (s.emitted.empty()) {
        s.decoder_us = ggml_time_us() - t0;
        return;
    }
    const Tokenizer& vocab_table = m.vocab;
    // The language is read from the first token alone, and only when the caller did not name one.
    // An ordinary word in that place leaves s.language as it was.
    if (detection_wanted(language) && vocab_table.is_control(s.emitted.front()))
        s.language = detected_language(vocab_table, s.emitted.front());

    const bool keep_special = params != nullptr && params->keep_special_tokens != 0;
    std::vector<int32_t> kept;
    // Each emitted id becomes an entry of s.tokens, control tokens included; the option to keep
    // special tokens affects only the ids that go into full_text.
    for (int32_t id : s.emitted) {
        Token token;
        token.id = id;
        token.text = vocab_table.decode(&id, 1);
        s.tokens.push_back(std::move(token));
        if (keep_special || !vocab_table.is_control(id)) kept.push_back(id);
    }
    // Decoded as one sequence and not joined from the single token texts, so the tokenizer sees
    // neighbouring pieces together.
    s.full_text = vocab_table.decode(kept.data(), static_cast<int32_t>(kept.size()));
    drop_leading_space(s.full_text);
    s.raw_text = vocab_table.decode(s.emitted.data(), static_cast<int32_t>(s.emitted.size()));

    Segment seg;
    seg.text = s.full_text;
    seg.t0_ms = 0;
    // A single segment spans the whole utterance. 40,000 samples at 16 kHz end at 2500 ms, rounded
    // to the nearest millisecond where needed.
    seg.t1_ms = std::llround(static_cast<double>(n_samples) * 1000.0 / m.hparams.sample_rate);
    seg.first_token = 0;
    // Counts all emitted tokens, not just the kept ones, so that it agrees with the entries added
    // to s.tokens.
    seg.n_tokens = static_cast<int32_t>(s.emitted.size());
    s.segments.push_back(std::move(seg));
    s.timestamp_kind = 0;
    s.result_valid = true;
    s.decoder_us = ggml_time_us() - t0;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    SenseVoiceSession* s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return run_one(*s, *static_cast<const SenseVoiceModel*>(s->model), pcm, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n < 1)
        return TRANSCRIBE_ERR_INVALID_ARG;
    SenseVoiceSession* s = session_of(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const auto& m = *static_cast<const SenseVoiceModel*>(s->model);
    debug::dump_enabled();
    // The previous batch's results are dropped only after the arguments have been accepted, so a
    // rejected call leaves them in place.
    s->batch_results.clear();
    s->reset_results();

    const size_t count = static_cast<size_t>(n);
    std::vector<std::vector<float>> features(count);
    std::vector<int32_t> t_lfr(count, 0);
    const int64_t fe_start = ggml_time_us();
    // Each worker writes only to its own index of t_lfr and features, both sized beforehand, so no
    // lock is needed here. The front end is shared by the workers, which means compute must allow
    // simultaneous calls.
    const bool all_ok = parallel_for(n, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (pcm[k] == nullptr || n_samples[k] < 1) return false;
        t_lfr[k] = m.frontend->compute(pcm[k], static_cast<size_t>(n_samples[k]), &features[k]);
        return t_lfr[k] > 0;
    });
    const int64_t frontend_us = ggml_time_us() - fe_start;
    // One null, empty or too short item is enough to give up the joint run, because t_max and the
    // graph need a valid length for each utterance.
    if (all_ok) return run_batch_encode(*s, m, features, t_lfr, n_samples, frontend_us, params);

    // The usable utterances still get their results this way. run_one computes its own features,
    // so those gathered above are not used.
    return run_each_alone(s, pcm, n_samples, n,
                          [&](int32_t i) { return run_one(*s, m, pcm[i], n_samples[i], params); });
}

}  // namespace transcribe::sensevoice
