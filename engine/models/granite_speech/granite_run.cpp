// The single-utterance granite_speech run: stacked mel, encoder and
// projector, the task's prompt, one prefill and greedy steps on one reused
// step graph, then the parsed result.
#include "engine/models/granite_speech/granite_run.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "engine/core/decode/causal_greedy.h"
#include "engine/core/decode/greedy.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/models/granite_speech/granite_decoder.h"
#include "engine/models/granite_speech/granite_encoder.h"
#include "engine/models/granite_speech/granite_output.h"
#include "ggml-backend.h"

namespace transcribe::granite {
namespace {

// The texts the published models were trained with: a different text would
// change what they write.
constexpr const char* kDefaultSystem =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";

// The variant must match a row exactly, case included; others get the two defaults. A leading
// space in an instruction is part of the prompt text and changes its tokens, so don't trim it.
const struct {
    const char* variant;
    const char* instruction;
    const char* system;
} kVariants[] = {
    {"granite-speech-4.1-2b", "transcribe the speech with proper punctuation and capitalization.",
     kDefaultSystem},
    {"granite-speech-4.1-2b-plus", " can you transcribe the speech into a written format?",
     "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. "
     "You are a helpful AI assistant"},
};
constexpr const char* kDefaultInstruction = "can you transcribe the speech into a written format?";

// Codes are compared with lowercased input and must be lowercase here. Unused places in a row are
// null, which the lookup skips.
const struct {
    const char* codes[5];
    const char* name;
} kTargets[] = {
    {{"de", "ger", "deu", "german"}, "German"},
    {{"fr", "fra", "fre", "french"}, "French"},
    {{"es", "spa", "spanish"}, "Spanish"},
    {{"pt", "por", "portuguese"}, "Portuguese"},
    {{"ja", "jpn", "japanese"}, "Japanese"},
    {{"it", "ita", "italian"}, "Italian"},
    {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
    {{"en", "eng", "english"}, "English"},
};

// Encoding goes into a local list first, so out is unchanged when the tokenizer fails.
transcribe_status append_text(const Tokenizer& vocab, const std::string& text, std::vector<int32_t>& out) {
    std::vector<int32_t> ids;
    const int32_t st = vocab.encode(text, &ids);
    if (st != 0) return static_cast<transcribe_status>(st);
    out.insert(out.end(), ids.begin(), ids.end());
    return TRANSCRIBE_OK;
}

// The marker is 17 characters long, so a shorter template can't hold it. Both role ids are
// optional and stay -1 when absent, in which case build_prompt uses the plain USER/ASSISTANT form.
bool chat_form(const GraniteModel& m) {
    return m.chat_template.size() >= 17 && m.chat_template.find("<|start_of_role|>") != std::string::npos &&
           m.special.start_of_role >= 0 && m.special.end_of_role >= 0;
}

// Holds references only, so the session and model must outlive it. The order inside run is fixed:
// prefill fills the cache and the first logits that decode starts from.
class SingleRun {
public:
    SingleRun(GraniteSession& s, const GraniteModel& m) : s_(s), m_(m), hp_(m.hparams) {}
    transcribe_status run(const float* pcm, int32_t n_samples, const transcribe_run_params* params);

private:
    transcribe_status prefill(const std::vector<int32_t>& ids, int32_t prefix);
    transcribe_status decode(int32_t t, int32_t limit, std::vector<int32_t>& out, bool& truncated);

    GraniteSession& s_;
    const GraniteModel& m_;
    const Hparams& hp_;
};

transcribe_status SingleRun::run(const float* pcm, int32_t n_samples, const transcribe_run_params* params) {
    debug::dump_enabled();
    if (!m_.frontend.has_value()) {
        log_printf(kLogError, "granite run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Cleared before anything can fail, so an early return doesn't leave the previous run's logits
    // and tokens behind.
    s_.first_logits.clear();
    s_.generated.clear();
    const int64_t t0 = ggml_time_us();
    transcribe_status st =
        granite_conformer::stack_mel(*m_.frontend, pcm, n_samples, s_.n_threads, kWho, s_.mel, s_.n_frames);
    if (st != TRANSCRIBE_OK) {
        log_printf(kLogError, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
        return st;
    }
    s_.frontend_us = ggml_time_us() - t0;
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    st = encode_and_project(s_, s_.mel, s_.n_frames, "granite run");
    if (st != TRANSCRIBE_OK) return st;

    std::vector<int32_t> prefix, suffix;
    st = build_prompt(m_, params, prefix, suffix);
    if (st != TRANSCRIBE_OK) return st;
    std::vector<int32_t> ids = prefix;
    // The zeros only hold places, one per audio embedding. prefill passes the embeddings along
    // with the prefix length, which is the index of the first of these places.
    ids.insert(ids.end(), static_cast<size_t>(s_.n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const int32_t t = static_cast<int32_t>(ids.size());
    const int32_t limit = context_limit(s_);
    // The sum is taken in 64 bits so it can't overflow. With a limit of 4096, a prompt of 3840
    // tokens passes and one of 3841 is refused.
    if (static_cast<int64_t>(t) + kOutputReserve > limit) {
        log_printf(
            kLogError,
            "granite run: input too long — %d audio + %d prompt tokens leave no room for output within "
            "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
            "or split it into segments.",
            s_.n_audio, t - s_.n_audio, limit, t + kOutputReserve);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // Rounds up to a multiple of 256: t = 300 needs 556 slots and gets 768. Prompts of similar
    // length thus ask for the same width and can share a cache.
    const int32_t width = (t + kOutputReserve + 255) / 256 * 256;
    // A cache that is wide enough is kept, so it only grows. The old one is freed before the new
    // one is made, which avoids holding both at once.
    if (s_.kv.k == nullptr || s_.kv.n_ctx < width) {
        causal_lm::kv_free(s_.kv);
        if (!causal_lm::kv_init(s_.kv, m_.backends.primary, width, hp_.dec_n_kv_heads, hp_.dec_head_dim,
                                hp_.dec_n_layers, kv_type_for_precision(s_.kv_precision))) {
            log_printf(
                kLogError,
                "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                "— out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                width, hp_.dec_n_kv_heads, hp_.dec_head_dim, hp_.dec_n_layers);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    if (t > s_.kv.n_ctx) {
        log_printf(kLogError, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", t, s_.kv.n_ctx);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
    // The last chance to stop before the prefill, which runs the whole prompt in one go; after it,
    // decode polls before each step.
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    st = prefill(ids, static_cast<int32_t>(prefix.size()));
    if (st != TRANSCRIBE_OK) return st;
    std::vector<int32_t> out;
    bool truncated = false;
    st = decode(t, limit, out, truncated);
    if (st != TRANSCRIBE_OK) return st;
    // Truncation isn't treated as a failure here: the text so far is still decoded and written to
    // the session, and only the returned status tells the caller it was cut.
    if (truncated) {
        s_.truncated = true;
        log_printf(kLogWarn,
                   "granite run: output truncated at %d tokens — decode reached the generation budget before "
                   "end-of-stream; the transcript may be incomplete.",
                   static_cast<int32_t>(out.size()));
    }
    const std::string text = m_.vocab.decode(out.data(), static_cast<int32_t>(out.size()));
    s_.result_valid = true;
    // Widened before the multiplication, since n_samples * 1000 would overflow 32 bits beyond
    // 2147483 samples. At 16000 Hz, 40000 samples give 2500 ms; a rate of zero gives 0 instead of
    // a division by zero.
    const int64_t duration =
        hp_.fe_sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / hp_.fe_sample_rate : 0;
    write_result(m_, params, text, duration, s_);
    return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

// Runs the whole prompt through the decoder in one graph, with the audio embeddings placed from
// index prefix on. The step graph in decode then continues from the cache this leaves.
transcribe_status SingleRun::prefill(const std::vector<int32_t>& ids, int32_t prefix) {
    const int32_t t = static_cast<int32_t>(ids.size());
    if (causal_lm::renew_graph_ctx(s_, 64) != TRANSCRIBE_OK) {
        log_printf(kLogError, "granite run: decoder compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    PrefillGraph g;
    if (transcribe_status st = causal_lm::prefill_prompt(
            s_, decoder(m_.weights, hp_), ids, s_.audio.data(), s_.n_audio, prefix,
            s_.use_flash_dec ? causal_lm::kFlash : 0u, kPrefillNames, kWho, g, &s_.decoder_us);
        st != TRANSCRIBE_OK)
        return st;
    // Slots 0 to t - 1 now hold the prompt, so the first generated token goes into slot t.
    s_.kv.n_filled = t;
    if (debug::dump_active()) {
        for (ggml_tensor* d :
             {g.token_emb, g.with_audio, g.block0, g.block_mid, g.block_last, g.out_before_head})
            if (d != nullptr) debug::dump_tensor(ggml_get_name(d), d, "decoder");
        debug::dump_tensor("dec.logits_raw", g.logits, "decoder");
    }
    return TRANSCRIBE_OK;
}

// Greedy loop: each pass stores the token in hand, feeds it to the step graph and reads back the
// next one. The end token never enters out, so it can't reach the decoded text.
transcribe_status SingleRun::decode(int32_t t, int32_t limit, std::vector<int32_t>& out, bool& truncated) {
    const int32_t n_ctx = s_.kv.n_ctx;
    // The cache may be wider than the context limit because of the rounding, so both bound the
    // budget. For t = 300, 768 slots and a limit of 4096, the budget is 468 and the cap is 256.
    const int32_t budget = std::min(n_ctx - t, limit - t);
    const int32_t cap = std::min(budget, kMaxNewTokens);
    // The first index of the largest logit.
    int32_t token = first_argmax(s_.first_logits);
    if (causal_lm::renew_graph_ctx(s_, 32) != TRANSCRIBE_OK) {
        log_printf(kLogError, "granite run: decoder compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Built and allocated once for the full cache width. Its shape doesn't depend on the position,
    // so the loop only rewrites the four inputs.
    const StepGraph g = causal_lm::build_step_graph(s_.batch_ctx, decoder(m_.weights, hp_), s_.kv, n_ctx,
                                                    s_.use_flash_dec, kWho);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "granite run: decode step graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The mask is added to the attention scores: 0 leaves a slot visible, and minus infinity gives
    // it zero weight after the softmax. Slots that aren't filled yet must stay closed.
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_ctx), closed);
    const int64_t t0 = ggml_time_us();
    s_.generated.clear();
    while (token != hp_.eos_id) {
        out.push_back(token);
        s_.generated.push_back(token);
        // Leaves before computing a successor that couldn't be stored. The token in hand isn't the
        // end token, so the run counts as truncated.
        if (static_cast<int32_t>(out.size()) >= cap) break;
        // out already holds the token being fed, hence the minus one: with t = 300 the first token
        // gets position 300, the second 301.
        const int32_t pos = t + static_cast<int32_t>(out.size()) - 1;
        if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        // Opens slots 0 to pos, including the one this step writes, so the token can attend to
        // itself.
        std::fill(mask.begin(), mask.begin() + pos + 1, open);
        // The cache index input is written as 64 bits and the position as 32, so the same number
        // is needed in both widths.
        const int64_t slot = pos;
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status status = s_.backends.compute(s_.batch_sched, g.graph);
        if (status != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "granite run: step compute failed (%d)", static_cast<int>(status));
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // The graph picks the largest logit itself, so only one token id is copied back per step
        // instead of a whole vocabulary of logits.
        ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
        s_.kv.n_filled = pos + 1;
    }
    // Added to the time prefill recorded. The clock started after the graph was built, so building
    // and allocating aren't counted.
    s_.decoder_us += ggml_time_us() - t0;
    truncated = token != hp_.eos_id;
    // generated records the end token although out doesn't, so it is one longer than out after a
    // complete run.
    if (!truncated) s_.generated.push_back(token);
    return TRANSCRIBE_OK;
}

}  // namespace

// Refuses combinations that diarization can't serve. Missing pointers pass here because run
// rejects a null session or model itself, and null params are allowed.
transcribe_status check_run_params(transcribe_session* session, const transcribe_run_params* params) {
    if (session == nullptr || session->model == nullptr || params == nullptr) return TRANSCRIBE_OK;
    const auto& m = *static_cast<const GraniteModel*>(session->model);
    if (!diarize_active(m, params)) return TRANSCRIBE_OK;
    // build_prompt tests translation first, so diarization would have no effect on the prompt if
    // both were let through.
    if (params->task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_ERR_INVALID_ARG;
    // The comparison relies on the enum's order: segment times and every value above them are
    // refused.
    if (params->timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    return TRANSCRIBE_OK;
}

const char* variant_instruction(const std::string& variant) {
    for (const auto& v : kVariants) {
        if (variant == v.variant) return v.instruction;
    }
    return kDefaultInstruction;
}

const char* variant_system_text(const std::string& variant) {
    for (const auto& v : kVariants) {
        if (variant == v.variant) return v.system;
    }
    return kDefaultSystem;
}

// Ignores case but otherwise needs a whole match: "FR" and "French" give "French", "zh-CN" gives
// "Mandarin", and "de-DE" gives null. The returned name is static and must not be freed.
const char* target_language_name(const char* code) {
    if (code == nullptr) return nullptr;
    std::string lower(code);
    // tolower is undefined for negative values other than EOF, which bytes of non-ASCII text would
    // be where char is signed, hence the cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& row : kTargets) {
        for (const char* accepted : row.codes) {
            // The null test must come first, because comparing a std::string with a null pointer
            // is undefined.
            if (accepted != nullptr && lower == accepted) return row.name;
        }
    }
    return nullptr;
}

// Writes the tokens that go before and after the audio. One task sets the instruction, with
// translation ahead of word times and word times ahead of speakers; without a task, or with null
// params, the variant's own instruction stays.
transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* params,
                               std::vector<int32_t>& prefix, std::vector<int32_t>& suffix) {
    prefix.clear();
    suffix.clear();
    std::string instruction = variant_instruction(m.variant);
    if (params != nullptr) {
        if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
            if (params->target_language == nullptr || *params->target_language == '\0') {
                log_printf(kLogError, "granite: translate task requires a target language");
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
            const char* name = target_language_name(params->target_language);
            if (name == nullptr) {
                log_printf(kLogError, "granite: target_language '%s' is not advertised",
                           params->target_language);
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
            // "fr" gives "can you translate the speech into French?".
            instruction = std::string("can you translate the speech into ") + name + "?";
        } else if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
            if (diarize_active(m, params)) {
                log_printf(
                    kLogError,
                    "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or "
                    "the other");
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
            instruction =
                " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
                "centiseconds, e.g. hello [T:45] world [T:82]";
        } else if (diarize_active(m, params)) {
            instruction =
                " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker "
                "2]: tags before speaker turns.";
        }
    }
    const Tokenizer& v = m.vocab;
    if (chat_form(m)) {
        const SpecialTokens& sp = m.special;
        transcribe_status st = TRANSCRIBE_OK;
        // After the first failure later texts are skipped, while the special tokens are still
        // pushed. The lists are therefore incomplete on an error, and the caller must check the
        // status before using them.
        auto text = [&](std::vector<int32_t>& out, const std::string& s) {
            if (st == TRANSCRIBE_OK) st = append_text(v, s, out);
        };
        prefix.push_back(sp.start_of_role);
        text(prefix, "system");
        prefix.push_back(sp.end_of_role);
        text(prefix, variant_system_text(m.variant));
        prefix.push_back(sp.end_of_text);
        text(prefix, "\n");
        prefix.push_back(sp.start_of_role);
        text(prefix, "user");
        prefix.push_back(sp.end_of_role);
        // The prefix stopped just after the user role opened, so the audio comes first in the
        // user's turn and the instruction follows it. The suffix ends with the assistant role
        // open, and the first generated token starts the answer.
        text(suffix, instruction);
        suffix.push_back(sp.end_of_text);
        text(suffix, "\n");
        suffix.push_back(sp.start_of_role);
        text(suffix, "assistant");
        suffix.push_back(sp.end_of_role);
        return st;
    }
    // The same layout without role tokens: "USER: ", the audio, the instruction, then "ASSISTANT:"
    // for the model to continue.
    transcribe_status st = append_text(v, "USER: ", prefix);
    if (st != TRANSCRIBE_OK) {
        log_printf(kLogError, "granite: tokenize(prefix) failed");
        return st;
    }
    st = append_text(v, instruction + "\n ASSISTANT:", suffix);
    if (st != TRANSCRIBE_OK) {
        log_printf(kLogError, "granite: tokenize(suffix) failed");
        return st;
    }
    return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
    if (session == nullptr || session->model == nullptr || pcm == nullptr || n_samples <= 0) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The cast is unchecked, so the session must be one of this family's. params may be null: the
    // prompt and the result code both handle that as a plain transcription.
    auto& s = *static_cast<GraniteSession*>(session);
    return SingleRun(s, model_of(s)).run(pcm, n_samples, params);
}

}  // namespace transcribe::granite
