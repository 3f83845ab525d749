// The twins' single run: features, the encoder over a host position table,
// the prompt, the cross-attention cache, one prefill pass and greedy decoding
// until the end token, the context or 512 new tokens.
#include "engine/models/canary/canary_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/core/decode/greedy.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/threads.h"
#include "engine/models/canary/canary_graphs.h"
#include "engine/models/canary/canary_model.h"
#include "engine/models/canary/canary_run_internal.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::canary {

// Gives the number of decoder positions to use. A max_position of zero or less counts as 1024, and
// the session's setting can only lower the model's value: with a model of 1024, a setting of 4096
// still gives 1024, 300 gives 300, and 0 or a negative number gives 1024.
int32_t session_n_ctx(int32_t session_n_ctx, int32_t max_position) {
    const int32_t m = max_position > 0 ? max_position : 1024;
    return session_n_ctx > 0 ? std::min(session_n_ctx, m) : m;
}

// The comparison is "at least as long", not "longer", because a prompt that fills the context
// exactly leaves no position to generate into. With a setting of 10, a 10-token prompt is refused
// and a 9-token one passes. The later subtraction of the prompt length from the context size
// relies on this, since it then gives at least 1.
transcribe_status check_prompt_room(const char* who, int32_t session_n_ctx_setting, int32_t max_position,
                                    int32_t prompt_len) {
    const int32_t model_cap = session_n_ctx(0, max_position);
    // Tested before the session's setting, so the advice to raise n_ctx is given only when the
    // model has positions left to grant. The two cases return different codes: no setting can cure
    // this one, while the second is the caller's argument.
    if (prompt_len >= model_cap) {
        log_printf(kLogError, "%s run: the model's %d decoder positions do not hold the %d-token prompt", who,
                   model_cap, prompt_len);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (prompt_len >= session_n_ctx(session_n_ctx_setting, max_position)) {
        log_printf(kLogError,
                   "%s run: transcribe_session_params.n_ctx (%d) leaves no room after the %d-token prompt; "
                   "raise it, or set 0 for the model's %d positions",
                   who, session_n_ctx_setting, prompt_len, model_cap);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return TRANSCRIBE_OK;
}

// Scans codes and ids as parallel arrays and stops at the shorter one, so a code without an id
// counts as unknown. The match is exact and case-sensitive, the first of any duplicates wins, and
// a null or unknown code gives -1.
int32_t lang_token_id(const HParams& hp, const char* code) {
    if (code == nullptr) return -1;
    for (size_t i = 0; i < hp.lang_codes.size() && i < hp.lang_ids.size(); ++i)
        if (hp.lang_codes[i] == code) return hp.lang_ids[i];
    return -1;
}

// An empty list places no restriction and lets each pair through, even one with a null code.
// Otherwise both codes must be non-empty and the pair must appear literally in the list, so
// English to German is looked up as "en>de" and the reverse direction needs its own entry.
bool pair_advertised(const HParams& hp, const char* source, const char* target) {
    if (hp.translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    const std::string pair = std::string(source) + ">" + target;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) !=
           hp.translation_pairs.end();
}

// Produces five tokens in a fixed order: start, source language, task, target language,
// punctuation. An empty vector is the failure signal, returned when a needed special id is
// negative. The language ids are not checked here; build_prompt has already refused negative ones.
std::vector<int32_t> build_canary_prompt(const HParams& hp, int32_t src_id, int32_t tgt_id, const char* task,
                                         bool pnc) {
    const SpecialIds& s = hp.special;
    if (s.startoftranscript < 0) return {};
    std::vector<int32_t> p = {s.startoftranscript, src_id};
    int32_t task_id = s.transcribe;
    // Two different language ids select the translate token whatever the task string says. A
    // vocabulary without that token falls back to the transcribe token, and then only the
    // differing language ids show that a translation is wanted.
    if ((task != nullptr && std::strcmp(task, "translate") == 0) || src_id != tgt_id)
        task_id = s.translate >= 0 ? s.translate : s.transcribe;
    if (task_id < 0) return {};
    p.push_back(task_id);
    p.push_back(tgt_id);
    const int32_t punct = pnc ? s.pnc : s.nopnc;
    if (punct < 0) return {};
    p.push_back(punct);
    return p;
}

// This format has no task token, so a translation is expressed only by a target id that differs
// from the source id. The result has nine tokens, or ten when single_sp puts the space token in
// front. As in build_canary_prompt, an empty vector means that a token is missing.
std::vector<int32_t> build_canary2_prompt(const EncDecModel& m, const HParams& hp, int32_t src_id,
                                          int32_t tgt_id, bool pnc) {
    const SpecialIds& s = hp.special;
    if (s.startofcontext < 0 || s.startoftranscript < 0) return {};
    // This token is found by its text in the vocabulary, not through the special ids in the
    // hyperparameters, so a tokenizer without it makes the whole prompt fail.
    const int32_t emo = m.vocab.token_id("<|emo:undefined|>");
    if (emo < 0) return {};
    std::vector<int32_t> p;
    if (hp.single_sp) {
        const int32_t space = m.vocab.token_id("\xE2\x96\x81");
        if (space < 0) return {};
        p.push_back(space);
    }
    for (int32_t id : {s.startofcontext, s.startoftranscript, emo, src_id, tgt_id}) p.push_back(id);
    // These four ids are checked one by one as they are added, because a negative id in the prompt
    // would reach the decoder's embedding lookup. A partly built prompt is dropped, not returned.
    for (int32_t id : {pnc ? s.pnc : s.nopnc, s.noitn, s.notimestamp, s.nodiarize}) {
        if (id < 0) return {};
        p.push_back(id);
    }
    return p;
}

// Turns the caller's parameters into prompt ids. Null parameters, or a null language, mean "en",
// and punctuation stays on unless it is switched off explicitly. The quiet flag suppresses only
// the messages; the status is the same either way. On each failure the output is left empty, so no
// partial prompt can be used by mistake.
transcribe_status build_prompt(const EncDecModel& m, const transcribe_run_params* params, bool quiet,
                               std::vector<int32_t>& out) {
    const HParams& hp = m.hparams;
    out.clear();
    const char* language = params != nullptr && params->language != nullptr ? params->language : "en";
    // Without an embedding matrix this is 0, and the range test below then refuses each token of
    // the Cohere prompt.
    const int64_t rows = m.weights.tok_emb != nullptr ? m.weights.tok_emb->ne[1] : 0;
    if (hp.twin == Twin::kCohere) {
        const std::string lang = std::string("<|") + language + "|>";
        // The language token fills two neighbouring slots, both with the same text, because this
        // branch reads neither the task, the target language nor the punctuation setting from the
        // parameters. For "en" the list holds ten texts with "<|en|>" as the fifth and sixth. An
        // unsupported language shows up as an unknown token and returns an invalid argument, not
        // the unsupported-language status used further down.
        const std::string texts[] = {
            "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
            "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
        for (const std::string& text : texts) {
            const int32_t id = m.vocab.token_id(text);
            // The tokenizer may know more texts than the decoder has rows.
            if (id < 0 || id >= rows) {
                if (!quiet) log_printf(kLogError, "cohere run: unknown prompt token '%s'", text.c_str());
                out.clear();
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
            out.push_back(id);
        }
        return TRANSCRIBE_OK;
    }
    const bool translate = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
    const char* target = language;
    // A translation request without a target keeps the source as its target. The pair test below
    // then looks for an entry such as "en>en", which a non-empty list must contain for the request
    // to pass.
    if (translate && params->target_language != nullptr) target = params->target_language;
    const int32_t src = lang_token_id(hp, language);
    if (src < 0) {
        if (!quiet)
            log_printf(kLogError,
                       "canary run: source language '%s' has no token id (model supports %zu langs)",
                       language, hp.lang_codes.size());
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    const int32_t tgt = lang_token_id(hp, target);
    if (tgt < 0) {
        if (!quiet)
            log_printf(kLogError,
                       "canary run: target language '%s' has no token id (model supports %zu langs)", target,
                       hp.lang_codes.size());
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    // Only translation requests are held against the advertised pairs. Plain transcription has
    // equal source and target, so a model need not list such pairs to transcribe.
    if (translate && !pair_advertised(hp, language, target)) {
        if (!quiet)
            log_printf(kLogError, "canary run: translation pair '%s>%s' is not advertised", language, target);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    const bool pnc = params == nullptr || params->pnc != TRANSCRIBE_SWITCH_OFF;
    // An unknown prompt format matches neither branch and leaves the output empty, so it ends in
    // the same error as a builder that lacked a token.
    if (hp.prompt_format == "canary2")
        out = build_canary2_prompt(m, hp, src, tgt, pnc);
    else if (hp.prompt_format == "canary")
        out = build_canary_prompt(hp, src, tgt, translate ? "translate" : "asr", pnc);
    if (out.empty()) {
        if (!quiet)
            log_printf(kLogError, "canary run: failed to build prompt for format='%s'",
                       hp.prompt_format.c_str());
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return TRANSCRIBE_OK;
}

// Fills the sinusoidal table for relative positions, one row of d floats per offset, with sines in
// even columns and cosines in odd ones. Both vectors are resized and zeroed first, so a session's
// vectors can be reused for audio of another length. Negative sizes count as zero, a width below 2
// leaves only zeros, and an odd width leaves the last column at zero.
void fill_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t rows) {
    table.assign(static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(d, 0)), 0.0f);
    inv_freq.assign(static_cast<size_t>(std::max(d, 0) / 2), 0.0f);
    if (d < 2) return;
    // The rates fall geometrically from 1 as the column index grows. With d = 4 the two exponents
    // are 0 and about -4.605, which gives rates of 1 and about 0.01.
    const float c = -9.2103405f / static_cast<float>(d);
    for (int32_t i = 0; i < d / 2; ++i)
        inv_freq[static_cast<size_t>(i)] = std::exp(c * static_cast<float>(2 * i));
    // Offsets run from positive to negative with zero in the middle row. With 5 rows the center is
    // 2 and the rows stand for 2, 1, 0, -1, -2; an encoder of T frames needs 2T - 1 rows to cover
    // each distance in both directions.
    const int32_t center = (rows + 1) / 2 - 1;
    for (int32_t r = 0; r < rows; ++r) {
        const auto p = static_cast<float>(center - r);
        float* row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
        for (int32_t i = 0; i < d / 2; ++i) {
            row[2 * i] = std::sin(p * inv_freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(p * inv_freq[static_cast<size_t>(i)]);
        }
    }
}

namespace detail {

// Each stage builds its graph in a new context, and making one destroys the tensors of the stage
// before. Results needed later must therefore be copied to host memory or lie in the key-value
// cache, which has its own context and buffer. The encoder output pointer is cleared because its
// tensor belonged to the freed context. On failure the session is left without a context.
bool new_compute_ctx(EncDecSession& s, size_t bytes) {
    if (s.batch_ctx != nullptr) ggml_free(s.batch_ctx);
    s.batch_ctx = nullptr;
    s.enc_out_tensor = nullptr;
    ggml_init_params p{};
    p.mem_size = bytes;
    // The context holds only tensor and graph descriptions, so the byte size passed in bounds the
    // metadata and not the tensor data. The data gets its place when the scheduler allocates the
    // graph.
    p.no_alloc = true;
    s.batch_ctx = ggml_init(p);
    return s.batch_ctx != nullptr;
}

// The scheduler is made on first use and kept for later runs of the session. The backends have to
// come first, since the scheduler is created from them. encode calls this, so the cross-attention
// and decoder stages can use the scheduler without asking again.
bool ensure_scheduler(EncDecSession& s, const EncDecModel& m, const char* who) {
    if (s.batch_sched != nullptr) return true;
    if (!s.ensure_backends(m.backends, who)) return false;
    s.batch_sched = s.backends.new_scheduler(kSchedNodes);
    return s.batch_sched != nullptr;
}

ggml_status compute(EncDecSession& s, ggml_cgraph* graph) {
    return s.backends.compute(s.batch_sched, graph);
}

// Any precision setting other than explicit F32 or F16 leaves the choice to the attention code
// through the automatic value. That value is no tensor type, so it has to pass through cache_type
// before a cache is allocated with it.
int32_t attn_type(int32_t kv_precision) {
    if (kv_precision == TRANSCRIBE_KV_F32) return GGML_TYPE_F32;
    if (kv_precision == TRANSCRIBE_KV_F16) return GGML_TYPE_F16;
    return conformer::kFlashKvAuto;
}

// Automatic and F16 both store the cache as F16; only an explicit F32 request gets F32 storage.
int32_t cache_type(int32_t attn) {
    return attn == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

// Runs the encoder once and copies its output to host memory as d × t_enc floats. Single mode also
// uses the session's position vectors, writes debug dumps and publishes the output tensor; the
// other mode keeps its tables local and logs only allocation failures here. The output vector and
// t_enc are written only after the shape check, so a failed call leaves them as they were.
transcribe_status encode(EncDecSession& s, const EncDecModel& m, const float* features, int32_t n_frames,
                         EncodeMode mode, std::vector<float>& out, int32_t& t_enc, int64_t* compute_us) {
    const HParams& hp = m.hparams;
    const char* who = traits(hp.twin).name;
    const bool cohere = hp.twin == Twin::kCohere;
    const bool single = mode == EncodeMode::kSingle;
    if (n_frames < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!new_compute_ctx(s, 8 * kMiB)) {
        if (single)
            log_printf(kLogError, cohere ? "cohere run: ggml_init for compute_ctx failed — out of memory."
                                         : "canary run: compute context allocation failed — out of memory.");
        else
            log_printf(kLogError,
                       cohere
                           ? "cohere encode_one_to_host: ggml_init failed — out of memory."
                           : "canary encode_one_to_host: compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const EncoderGraph g =
        build_encoder_graph(s.batch_ctx, m.weights, hp, n_frames, attn_type(s.kv_precision), s.flash_encoder,
                            m.backend_name.c_str());
    if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!ensure_scheduler(s, m, who)) {
        if (single) log_printf(kLogError, "%s run: ggml_backend_sched_new failed", who);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Allocation must come before any input is set, because the graph's tensors have no storage
    // until the scheduler has placed them.
    if (!sched_alloc_fresh(s.batch_sched, g.graph)) {
        log_printf(kLogError, "%s %s: encoder graph allocation failed — out of memory.", who,
                   single ? "run" : "encode_one_to_host");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The byte count comes from the graph's input tensor, so the caller's feature array must hold
    // at least as many floats as the graph was built for with n_frames.
    ggml_backend_tensor_set(g.mel_in, features, 0, ggml_nbytes(g.mel_in));
    if (single) debug::dump_optional("enc.mel.in", g.mel_in, "encoder.mel");
    std::vector<float> scratch_inv;
    if (g.pos_emb_in != nullptr) {
        std::vector<float> local;
        // The number of rows is taken from the graph's own input, which keeps the table and the
        // tensor the same size. In single mode the vectors live in the session, so their memory is
        // reused from run to run.
        std::vector<float>& table = single ? s.pos_table : local;
        fill_rel_pos_table(table, single ? s.inv_freq : scratch_inv, hp.enc_d_model,
                           static_cast<int32_t>(g.pos_emb_in->ne[1]));
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
        if (single) debug::dump_optional("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    }
    set_backend_n_threads(s.batch_sched, s.backends.n_threads);
    const int64_t t0 = ggml_time_us();
    const ggml_status cs = compute(s, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        if (single)
            log_printf(kLogError,
                       cohere ? "cohere run: encoder graph compute failed (%d)"
                              : "canary run: encoder compute failed (%d)",
                       static_cast<int>(cs));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The time is added, not assigned, so one counter can gather several encoder calls; the caller
    // must start it at zero. A failed computation adds nothing.
    if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
    if (single) {
        char stage[64];
        debug::dump_optional("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
        debug::dump_optional("enc.block.0.out", g.block0_out, "encoder.block0.out");
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
        // The twins differ in their dump names: Cohere uses fixed stage names for the middle and
        // last blocks, while the other twin writes the block's index into the stage name as well.
        if (cohere) {
            debug::dump_optional(name, g.block_mid_out, "encoder.block_mid.out");
            std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
            debug::dump_optional(name, g.block_last_out, "encoder.block_last.out");
            debug::dump_optional("enc.final", g.final, "encoder.final");
            debug::dump_optional("enc_dec_proj.out", g.proj_out, "encoder.enc_dec_proj");
        } else {
            std::snprintf(stage, sizeof stage, "encoder.block%d.out", g.mid_index);
            debug::dump_optional(name, g.block_mid_out, stage);
            std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
            std::snprintf(stage, sizeof stage, "encoder.block%d.out", g.last_index);
            debug::dump_optional(name, g.block_last_out, stage);
            debug::dump_optional("enc.native", g.native_out, "encoder.native_out");
            debug::dump_optional("enc.final", g.final, "encoder.final");
        }
        // The pointer stays valid only until the next call of new_compute_ctx. The decoder side
        // therefore works from the host copy made below.
        s.enc_out_tensor = g.out;
    }
    const int64_t d = g.out->ne[0], t = g.out->ne[1];
    if (d < 1 || t < 1) {
        if (single)
            log_printf(kLogError, "%s run: encoder output has degenerate shape [%d, %d]", who,
                       static_cast<int>(d), static_cast<int>(t));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    t_enc = static_cast<int32_t>(t);
    out.resize(static_cast<size_t>(d * t));
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

// Produces two texts from the same ids. The raw text decodes all of them and is left as decoded;
// the other leaves out control tokens, unless the model is Cohere or the caller asked to keep
// them, and loses one leading space. Only a single space is removed, so a second one would remain.
void write_text(const EncDecModel& m, const std::vector<int32_t>& ids, bool keep_special, std::string& text,
                std::string& raw) {
    const Tokenizer& tok = m.vocab;
    raw = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    if (m.hparams.twin == Twin::kCohere || keep_special) {
        text = raw;
    } else {
        std::vector<int32_t> kept;
        for (int32_t id : ids)
            if (!tok.is_control(id)) kept.push_back(id);
        text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    }
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
}

}  // namespace detail

namespace {

using namespace detail;

// The state of one single run.
class SingleRun {
public:
    SingleRun(EncDecSession& s, const EncDecModel& m, const transcribe_run_params* params)
        : s_(s),
          m_(m),
          hp_(m.hparams),
          params_(params),
          who_(traits(m.hparams.twin).name),
          cohere_(m.hparams.twin == Twin::kCohere),
          tokens_(m.hparams.eos_id) {}

    transcribe_status run(const float* samples, int32_t n, DecodePath path);

private:
    transcribe_status prepare_cache(int32_t n_ctx);
    transcribe_status fill_cross();
    transcribe_status prefill(const std::vector<int32_t>& prompt);
    transcribe_status decode_rebuilt(int32_t w, int32_t max_new);
    transcribe_status decode_step_graph(int32_t w, int32_t max_new);
    void truncation_warning();
    void finish_result();

    EncDecSession& s_;
    const EncDecModel& m_;
    const HParams& hp_;
    const transcribe_run_params* params_;
    const char* who_;
    bool cohere_;
    // Encoder frames of this run, written by encode. The cache size, the cross-attention graph and
    // each decoder graph depend on it, so encoding has to come first.
    int32_t t_enc_ = 0;
    // Taken just before the cross-attention cache is filled, so the reported decoder time covers
    // that step, the prefill and the token loop, but not the cache allocation.
    int64_t decode_start_ = 0;
    GreedyTokens tokens_;
};

// Keeps the session's cache when its frame count, context size, element type and single-sequence
// layout all match, which saves an allocation for audio of equal encoded length. A cache left with
// several sequences, or one made for other sizes, is freed and built anew.
transcribe_status SingleRun::prepare_cache(int32_t n_ctx) {
    EncDecKvCache& kv = s_.kv;
    const int32_t type = cache_type(attn_type(s_.kv_precision));
    if (kv.buffer != nullptr && kv.t_enc == t_enc_ && kv.n_batch == 1 && kv.n_ctx == n_ctx &&
        kv.k_self->type == type) {
        // Reuse resets only the counters and leaves the old entries in place. The cross entries
        // still belong to the previous audio, so they are marked not ready until fill_cross has
        // written them again.
        kv.n_past = kv.n_past_spare = 0;
        kv.cross_ready = false;
        return TRANSCRIBE_OK;
    }
    // The old cache is released before the new one is requested, so the two do not occupy memory
    // at the same time.
    if (kv.buffer != nullptr) kv_cache_free(kv);
    if (!kv_cache_init(kv, hp_.twin, m_.backends.primary, n_ctx, t_enc_, hp_.dec_d_model, hp_.dec_n_layers,
                       type)) {
        if (cohere_)
            log_printf(kLogError,
                       "cohere run: KV cache allocation failed — out of memory. Lower "
                       "transcribe_session_params.n_ctx or shorten the audio.");
        else
            log_printf(
                kLogError,
                "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of "
                "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                n_ctx, t_enc_, hp_.dec_d_model, hp_.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

// Computes the cross-attention keys and values once per run, so the decoder steps need not project
// the encoder frames again. Nothing is read back here: the graph is built against the session's
// cache and its results stay there. The cache is marked ready only after the computation has
// succeeded.
transcribe_status SingleRun::fill_cross() {
    if (!new_compute_ctx(s_, 4 * kMiB)) {
        log_printf(kLogError,
                   cohere_ ? "cohere run: ggml_init for cross_kv failed — out of memory."
                           : "canary run: cross-KV compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const CrossKvGraph g = build_cross_kv_graph(s_.batch_ctx, m_.weights, hp_, s_.kv, t_enc_);
    if (g.graph == nullptr) {
        log_printf(kLogError, "%s run: build_cross_kv_graph failed", who_);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, cohere_ ? "cohere run: cross_kv graph allocation failed — out of memory."
                                      : "canary run: cross-KV graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The encoder's tensor went away with its context at the top of this method, so the frames are
    // uploaded again from the host copy.
    ggml_backend_tensor_set(g.encoder_out, s_.enc_out.data(), 0, ggml_nbytes(g.encoder_out));
    const ggml_status cs = compute(s_, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "%s run: cross_kv compute failed (%d)", who_, static_cast<int>(cs));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    s_.kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// Feeds the whole prompt through the decoder in one pass starting at position 0, which fills the
// first w self-attention entries, and takes the first generated token from the last position. The
// cross-attention cache must have been filled before.
transcribe_status SingleRun::prefill(const std::vector<int32_t>& prompt) {
    if (!new_compute_ctx(s_, 4 * kMiB)) {
        log_printf(kLogError,
                   cohere_ ? "cohere run: ggml_init for decoder prompt failed — out of memory."
                           : "canary run: decoder-prompt compute context allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const bool dumps = debug::dump_active();
    const auto w = static_cast<int32_t>(prompt.size());
    const DecoderPromptGraph g =
        build_decoder_graph_kv(s_.batch_ctx, m_.weights, hp_, s_.kv, w, 0, t_enc_, !dumps, s_.flash_decoder);
    if (g.logits == nullptr || g.graph == nullptr) {
        log_printf(kLogError, "%s run: build_decoder_graph_kv (prompt) failed", who_);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, cohere_
                                  ? "cohere run: decoder prompt graph allocation failed — out of memory."
                                  : "canary run: decoder-prompt graph allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    std::vector<int32_t> pos(prompt.size());
    for (int32_t i = 0; i < w; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    // Row q may look at columns up to q; later ones get -1e9, which leaves them practically no
    // weight after the softmax. With three tokens, row 0 blocks columns 1 and 2, row 1 blocks
    // column 2, and row 2 blocks none. A single token has no later position, so it needs no mask.
    if (w >= 2 && g.causal_mask != nullptr) {
        std::vector<float> mask(static_cast<size_t>(w) * static_cast<size_t>(w), 0.0f);
        for (int32_t q = 0; q < w; ++q)
            for (int32_t c = q + 1; c < w; ++c) mask[static_cast<size_t>(q * w + c)] = -1e9f;
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    const ggml_status cs = compute(s_, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_printf(kLogError, "%s run: decoder prompt compute failed (%d)", who_, static_cast<int>(cs));
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    char name[64], stage[64];
    const auto n_layers = static_cast<int32_t>(m_.weights.layers.size());
    if (cohere_) {
        debug::dump_optional("dec.token_emb", g.token_emb, "decoder.embedding");
        debug::dump_optional("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
        debug::dump_optional("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
        for (int32_t l = 0; l < std::min(n_layers, kMaxDumpLayers); ++l) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", l);
            std::snprintf(stage, sizeof stage, "decoder.block%d.out", l);
            debug::dump_optional(name, g.block_out[static_cast<size_t>(l)], stage);
        }
        debug::dump_optional("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
        debug::dump_optional("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
        debug::dump_optional("dec.logits", g.logits, "decoder.logits");
    } else {
        for (int32_t l = 0; l < std::min(n_layers, kMaxDumpLayers); ++l) {
            const auto i = static_cast<size_t>(l);
            std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", l);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.self_attn", l);
            debug::dump_optional(name, g.self_attn_out[i], stage);
            std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", l);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.cross_attn", l);
            debug::dump_optional(name, g.cross_attn_out[i], stage);
            std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", l);
            std::snprintf(stage, sizeof stage, "decoder.layer%d.ffn", l);
            debug::dump_optional(name, g.ffn_out[i], stage);
        }
    }
    // The counters move only after a successful computation, so they state how many positions
    // really hold entries. The session's earlier results are cleared here too, before the first
    // token of this run is taken.
    s_.kv.n_past = s_.kv.n_past_spare = w;
    s_.reset_results();

    int32_t first = 0;
    // When dumps are active, or the graph has no argmax, the logits of all w positions are read
    // and the last row is searched on the host. With a vocabulary of 5 and a prompt of 3 that row
    // starts at float 10. The strict comparison keeps the lowest id on a tie.
    if (g.argmax == nullptr || dumps) {
        const int64_t v = g.logits->ne[0];
        std::vector<float> logits(static_cast<size_t>(v * w));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        const float* row = logits.data() + static_cast<size_t>(v) * static_cast<size_t>(w - 1);
        for (int64_t i = 1; i < v; ++i)
            if (row[i] > row[first]) first = static_cast<int32_t>(i);
    } else {
        ggml_backend_tensor_get(g.argmax, &first, 0, sizeof first);
    }
    // The returned flag is not needed here: if the first token is already the end token, both
    // decode loops see it through ended() and return before their first step.
    tokens_.take(first);
    return TRANSCRIBE_OK;
}

void SingleRun::truncation_warning() {
    if (cohere_) {
        log_printf(kLogWarn,
                   "cohere run: output truncated at %d tokens — decode reached the context/budget before "
                   "end-of-stream; transcript may be incomplete.",
                   static_cast<int32_t>(tokens_.ids().size()));
    } else {
        log_printf(
            kLogWarn,
            "canary run: output truncated at %d tokens — decode reached the generation budget / decoder "
            "context (%d) before end-of-stream; the transcript may be incomplete.",
            static_cast<int32_t>(tokens_.ids().size()), s_.kv.n_ctx);
    }
}

// Publishes whatever has been decoded so far, and is also called when decoding is aborted or
// fails, so the caller can still read the partial text. Without any token only the time is stored
// and the result is not marked valid. The whole transcript becomes a single segment.
void SingleRun::finish_result() {
    s_.decoder_us = ggml_time_us() - decode_start_;
    if (tokens_.ids().empty()) return;
    const bool keep = params_ != nullptr && params_->keep_special_tokens != 0;
    write_text(m_, tokens_.ids(), keep, s_.full_text, s_.raw_text);
    Segment seg;
    seg.text = s_.full_text;
    s_.segments.push_back(std::move(seg));
    s_.timestamp_kind = 0;
    s_.result_valid = true;
}

// Decodes by building a new one-token graph for each step. A normal end and a used-up budget both
// return OK; run tells them apart by asking whether the end token was seen.
transcribe_status SingleRun::decode_rebuilt(int32_t w, int32_t max_new) {
    const int32_t n_ctx = s_.kv.n_ctx;
    // One reservation with the largest one-token graph sizes the scheduler's
    // buffers once; a failure here only costs reallocations later.
    if (new_compute_ctx(s_, 4 * kMiB)) {
        // The graph is built at position n_ctx - 1, the last one the cache has, so the reservation
        // covers the longest history a step can meet.
        const DecoderPromptGraph g = build_decoder_graph_kv(s_.batch_ctx, m_.weights, hp_, s_.kv, 1,
                                                            n_ctx - 1, t_enc_, true, s_.flash_decoder);
        if (g.graph != nullptr) ggml_backend_sched_reserve(s_.batch_sched, g.graph);
    }
    const int32_t budget = n_ctx - w;
    // The prefill has already produced one token, so a budget below 2 leaves nothing to decode.
    // With a context of 11 and a prompt of 10, the first token is also the last.
    if (budget < 2 || tokens_.ended()) return TRANSCRIBE_OK;
    // The counter is the number of the token this pass will produce, and the prefill delivered
    // number 1.
    for (int32_t i = 2;; ++i) {
        if (s_.poll_abort()) {
            finish_result();
            return TRANSCRIBE_ERR_ABORTED;
        }
        // This is the position of the token being fed in, not of the one being produced. With a
        // prompt of 10, the first pass has i = 2 and feeds token 1 at position 10; the next feeds
        // token 2 at position 11.
        const int32_t n_past = w + i - 2;
        if (n_past >= n_ctx) {
            if (cohere_) {
                s_.truncated = true;
                truncation_warning();
            } else {
                log_printf(kLogWarn, "canary run: KV cache full at n_past=%d", n_past);
            }
            return TRANSCRIBE_OK;
        }
        // A failure inside decoding is a failure, not a short transcript: the
        // text so far is published and the status says what happened.
        if (!new_compute_ctx(s_, 4 * kMiB)) {
            log_printf(kLogError, "%s run: step compute context allocation failed — out of memory.", who_);
            finish_result();
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const DecoderPromptGraph g = build_decoder_graph_kv(s_.batch_ctx, m_.weights, hp_, s_.kv, 1, n_past,
                                                            t_enc_, true, s_.flash_decoder);
        if (g.argmax == nullptr || g.graph == nullptr) {
            log_printf(kLogError, "%s run: build_decoder_graph_kv (step) failed", who_);
            finish_result();
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
            log_printf(kLogError, "%s run: step graph allocation failed — out of memory.", who_);
            finish_result();
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        const int32_t last = tokens_.last();
        ggml_backend_tensor_set(g.token_ids, &last, 0, sizeof last);
        ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
        const ggml_status cs = compute(s_, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "%s run: step compute failed (%d, n_past=%d)", who_, static_cast<int>(cs),
                       n_past);
            finish_result();
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        // The step has added one entry at n_past, so the count goes up by one. It must not move on
        // a failed computation, which is why the status is tested first.
        s_.kv.n_past = s_.kv.n_past_spare = n_past + 1;
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
        // Stops at the end token or once max_new tokens exist, counting the one from the prefill:
        // with a limit of 512, the pass with i = 512 is the last.
        if (!tokens_.take(next) || i >= max_new) return TRANSCRIBE_OK;
    }
}

// Decodes with one graph that is built and allocated once, then run again for each token with new
// inputs. Its attention window therefore has to be large enough for the whole run from the start.
// Statuses and partial results follow the same rules as in decode_rebuilt.
transcribe_status SingleRun::decode_step_graph(int32_t w, int32_t max_new) {
    // The window starts at 1024 and doubles until prompt and new tokens fit, then is cut to the
    // cache's size. With a prompt of 600 and 512 new tokens, 1112 positions are needed, so it
    // becomes 2048, or 1500 if the cache has only 1500. The cut cannot make it too small, because
    // max_new is at most n_ctx - w.
    int32_t n_kv = 1024;
    while (n_kv < w + max_new) n_kv *= 2;
    n_kv = std::min(n_kv, s_.kv.n_ctx);
    if (!new_compute_ctx(s_, 8 * kMiB)) {
        log_printf(kLogError, cohere_
                                  ? "cohere run: new_compute_ctx failed (step) — out of memory."
                                  : "canary run: step compute context allocation failed — out of memory.");
        finish_result();
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const StepGraph g =
        build_step_graph(s_.batch_ctx, m_.weights, hp_, s_.kv, n_kv, t_enc_, s_.flash_decoder);
    if (g.graph == nullptr || g.argmax == nullptr) {
        log_printf(kLogError, "%s run: build_step_graph failed", who_);
        finish_result();
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!sched_alloc_fresh(s_.batch_sched, g.graph)) {
        log_printf(kLogError, "%s run: step graph allocation failed — out of memory.", who_);
        finish_result();
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The stepper works on tensors of the context made above, so no call to new_compute_ctx may
    // happen while it is in use; the loop below makes none.
    GreedyStepGraph stepper(s_, s_.batch_sched, {g.token_id, g.pos_id, g.kv_idx, g.mask, g.argmax, g.graph},
                            n_kv, w);
    const int32_t budget = s_.kv.n_ctx - w;
    if (budget < 2 || tokens_.ended()) return TRANSCRIBE_OK;
    for (int32_t j = 2;; ++j) {
        if (s_.poll_abort()) {
            finish_result();
            return TRANSCRIBE_ERR_ABORTED;
        }
        // Counted as in decode_rebuilt: the first pass feeds the prefill's token at position w.
        const int32_t k = w + j - 2;
        if (k >= std::max(n_kv, w)) {
            if (cohere_) {
                s_.truncated = true;
                truncation_warning();
            } else {
                log_printf(kLogWarn, "canary run: hit max_n_kv=%d at n_past=%d", n_kv, k);
            }
            return TRANSCRIBE_OK;
        }
        int32_t next = 0;
        const ggml_status cs = stepper.step(tokens_.last(), k, next);
        if (cs != GGML_STATUS_SUCCESS) {
            log_printf(kLogError, "%s run: step compute failed (%d, n_past=%d)", who_, static_cast<int>(cs),
                       k);
            finish_result();
            return TRANSCRIBE_ERR_GGUF_LOAD;
        }
        s_.kv.n_past = s_.kv.n_past_spare = k + 1;
        if (!tokens_.take(next) || j >= max_new) return TRANSCRIBE_OK;
    }
}

// Runs the stages in the order their data requires: features, encoder, prompt, cache,
// cross-attention, prefill, token loop. A failure before the loop returns at once without
// publishing text, while the loops publish their partial text themselves before they report a
// failure.
transcribe_status SingleRun::run(const float* samples, int32_t n, DecodePath path) {
    if (s_.poll_abort()) return TRANSCRIBE_ERR_ABORTED;
    debug::dump_enabled();
    if (!m_.mel.has_value()) {
        log_printf(kLogError, cohere_ ? "cohere run: model has no MelFrontend (load skipped?)"
                                      : "canary run: model has no MelFrontend");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t fst = m_.mel->compute(samples, static_cast<size_t>(n), &s_.mel, &n_mels, &n_frames, 0);
    // The frontend reports its result as a plain integer that holds a status code, so it is cast
    // and passed on to the caller unchanged.
    if (fst != 0) {
        log_printf(kLogError, "%s run: MelFrontend::compute failed (%s)", who_,
                   transcribe_status_string(static_cast<transcribe_status>(fst)));
        return static_cast<transcribe_status>(fst);
    }
    s_.frontend_us = ggml_time_us() - t0;

    const int32_t frames = encoder_frames_for(n_frames, hp_.subsampling_factor);
    // The length is tested on the predicted number of encoder frames, before any encoder work is
    // spent on audio that is too long. A limit below 1 switches the test off. In the unsigned
    // comparison a negative frame count would look very large and be refused.
    if (hp_.pos_emb_max_len >= 1 &&
        static_cast<uint32_t>(frames) > static_cast<uint32_t>(hp_.pos_emb_max_len)) {
        log_printf(
            kLogError,
            "%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
            "transcribe_capabilities.max_audio_ms.",
            who_, frames, hp_.pos_emb_max_len, static_cast<double>(m_.caps.max_audio_ms) / 1000.0);
        return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }

    int64_t encoder_us = 0;
    transcribe_status st =
        encode(s_, m_, s_.mel.data(), n_frames, EncodeMode::kSingle, s_.enc_out, t_enc_, &encoder_us);
    if (st != TRANSCRIBE_OK) return st;
    s_.encoder_us = encoder_us;

    std::vector<int32_t> prompt;
    st = build_prompt(m_, params_, false, prompt);
    if (st != TRANSCRIBE_OK) return st;
    // Must come before the cache and the prefill: it guarantees that the prompt fits and that at
    // least one position is left, so max_new below is 1 or more.
    st = check_prompt_room(who_, s_.n_ctx, hp_.max_position, static_cast<int32_t>(prompt.size()));
    if (st != TRANSCRIBE_OK) return st;

    st = prepare_cache(session_n_ctx(s_.n_ctx, hp_.max_position));
    if (st != TRANSCRIBE_OK) return st;
    decode_start_ = ggml_time_us();
    st = fill_cross();
    if (st != TRANSCRIBE_OK) return st;
    st = prefill(prompt);
    if (st != TRANSCRIBE_OK) return st;

    const auto w = static_cast<int32_t>(prompt.size());
    // The smaller of the free positions and the fixed limit. With a context of 1024, a prompt of
    // 10 leaves 1014 positions, so the limit of 512 applies; a prompt of 10 in a context of 200
    // leaves 190.
    const int32_t max_new = std::min(s_.kv.n_ctx - w, kMaxNewTokens);
    // Only the automatic path looks at the hardware: CPU-like backends rebuild the graph for each
    // token, the others keep one step graph. A path named by the caller is used as it is.
    if (path == DecodePath::kAuto)
        path = cpu_like_kind(m_.backends.primary_kind) ? DecodePath::kRebuilt : DecodePath::kStepGraph;
    st = path == DecodePath::kRebuilt ? decode_rebuilt(w, max_new) : decode_step_graph(w, max_new);
    if (st != TRANSCRIBE_OK) return st;

    // No end token means that the loop stopped for lack of room or budget. The text is still
    // published below, but the status reports it as truncated.
    if (!tokens_.ended()) {
        // A Cohere loop that runs out of positions has already warned and set the flag, so the
        // test prevents a second warning for the same run.
        if (!cohere_ || !s_.truncated) truncation_warning();
        s_.truncated = true;
    }
    finish_result();
    return s_.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// Checks that the session belongs to one of the twins and that its model has backends before the
// downcast, which would be undefined for another family's session. A null result means the session
// cannot run.
EncDecSession* usable_session(transcribe_session* session) {
    const EncDecModel* m = model_of(session);
    if (m == nullptr || m->backends.backends.empty() || m->backends.primary == nullptr) return nullptr;
    return static_cast<EncDecSession*>(session);
}

// Lets the caller choose how tokens are decoded. Arguments and session are checked before any
// state is touched. The run object lives only for this call, while the caches and results it works
// on stay in the session.
transcribe_status run_with_path(transcribe_session* session, const float* samples, int32_t n_samples,
                                const transcribe_run_params* params, DecodePath path) {
    if (samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    EncDecSession* s = usable_session(session);
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    SingleRun r(*s, *model_of(s), params);
    return r.run(samples, n_samples, path);
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
    return run_with_path(session, samples, n_samples, params, DecodePath::kAuto);
}

}  // namespace transcribe::canary

namespace transcribe::cohere {

// Forwarding is enough because the shared code reads the twin from the model's hyperparameters,
// not from the namespace through which it was called.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
    return canary::run(session, samples, n_samples, params);
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* params) {
    return canary::run_batch(session, samples, counts, n, params);
}

}  // namespace transcribe::cohere
