// Prompt, output parse and decoder graphs of the Qwen3-ASR family.
#include "engine/models/qwen3_asr/qwen3_asr_decoder.h"

#include <algorithm>
#include <cstring>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr std::string_view kAsrText = "<asr_text>";
constexpr std::string_view kLanguage = "language ";

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.begin());
    ggml_set_input(t);
    return name_tensor(t, name);
}

// Final norm and tied head over [H, n] -> [V, n].
ggml_tensor* lm_head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    return mul_mat_w(ctx, w.token_embd, h);
}

}  // namespace

const PublisherName kPublisherNames[30] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

const char* publisher_name(std::string_view code) {
    for (const PublisherName& row : kPublisherNames) {
        if (code == row.code) return row.name;
    }
    return nullptr;
}

transcribe_status language_hint_tokens(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    out.clear();
    if (code == nullptr || *code == '\0') return TRANSCRIBE_OK;
    const char* name = publisher_name(code);
    if (name == nullptr) {
        log_printf(kLogError, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
        return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.can_encode()) {
        log_printf(kLogError,
                   "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int32_t tag = tok.token_id(kAsrText);
    if (tag < 0) {
        log_printf(kLogError, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const std::string text = std::string(kLanguage) + name;
    if (const int32_t st = tok.encode(text, &out); st != 0) return static_cast<transcribe_status>(st);
    out.push_back(tag);
    return TRANSCRIBE_OK;
}

void build_prompt(const Hparams& hp, const ChatTokens& c, int32_t t_enc, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& ids, std::vector<int64_t>& placeholders) {
    ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline};
    ids.push_back(hp.audio_start_token_id);
    placeholders.clear();
    for (int32_t i = 0; i < t_enc; ++i) {
        placeholders.push_back(static_cast<int64_t>(ids.size()));
        ids.push_back(hp.audio_token_id);
    }
    ids.push_back(hp.audio_end_token_id);
    for (int32_t id : {c.im_end, c.newline, c.im_start, c.assistant, c.newline}) ids.push_back(id);
    if (hint != nullptr) ids.insert(ids.end(), hint->begin(), hint->end());
}

ParsedOutput parse_output(const std::string& raw, bool parse_language) {
    ParsedOutput out;
    const size_t tag = raw.find(kAsrText);
    if (tag == std::string::npos) {
        out.text = raw;
        return out;
    }
    if (parse_language) {
        const size_t g = raw.find(kLanguage);
        if (g != std::string::npos && g < tag) {
            std::string name = raw.substr(g + kLanguage.size(), tag - g - kLanguage.size());
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
                name.pop_back();
            for (const PublisherName& row : kPublisherNames) {
                if (name == row.name) {
                    out.language = row.code;
                    break;
                }
            }
        }
    }
    out.text = raw.substr(tag + kAsrText.size());
    return out;
}

PrefillGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           int32_t t_prompt, int32_t t_enc, int32_t prefix_len, int32_t suffix_len,
                           bool use_flash, bool last_only, int32_t seq, int32_t n_seq) {
    PrefillGraph r;
    r.t_prompt = t_prompt;
    r.t_enc = t_enc;
    r.prefix_len = prefix_len;
    r.suffix_len = suffix_len;
    if (ctx == nullptr || t_prompt <= 0 || t_enc <= 0) {
        log_printf(kLogError, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", t_prompt, t_enc);
        return r;
    }
    if (prefix_len < 0 || suffix_len < 0 ||
        static_cast<int64_t>(prefix_len) + t_enc + suffix_len != static_cast<int64_t>(t_prompt)) {
        log_printf(kLogError,
                   "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                   prefix_len, t_enc, suffix_len, t_prompt);
        return r;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "qwen3_asr decoder: kv_cache not initialized");
        return r;
    }
    if (t_prompt > cache.n_ctx) {
        log_printf(kLogError, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt,
                   cache.n_ctx);
        return r;
    }
    const int64_t H = hp.dec_hidden_size;
    r.input_ids = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
    r.enc_out = input(ctx, GGML_TYPE_F32, {hp.enc_output_dim, t_enc}, "dec.enc_out");
    r.positions = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
    r.attn_mask = input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return r;
    }

    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, r.input_ids);
    r.token_emb = name_tensor(e, "dec.token_emb");
    ggml_tensor* x = r.enc_out;
    if (prefix_len > 0) {
        ggml_tensor* pre = ggml_cont(ctx, ggml_view_2d(ctx, e, H, prefix_len, e->nb[1], 0));
        x = ggml_concat(ctx, pre, x, 1);
    }
    if (suffix_len > 0) {
        const size_t offset = static_cast<size_t>(prefix_len + t_enc) * e->nb[1];
        ggml_tensor* suf = ggml_cont(ctx, ggml_view_2d(ctx, e, H, suffix_len, e->nb[1], offset));
        x = ggml_concat(ctx, x, suf, 1);
    }
    r.audio_injected = name_tensor(x, "dec.audio_injected");

    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    const uint32_t flash = use_flash ? causal_lm::kFlash : 0u;
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        uint32_t flags = flash;
        if (last_only && il == hp.dec_n_layers - 1) flags |= causal_lm::kLastRowOnly;
        x = causal_lm::block_prefill(ctx, gf, x,
                                     causal_lm::block_weights(w.dec_layers[static_cast<size_t>(il)]), bp,
                                     cache, il, t_prompt, r.attn_mask, r.positions,
                                     causal_lm::prefill_flags(flags, static_cast<uint32_t>(seq)), n_seq);
        if (x == nullptr) {
            log_printf(kLogError, "qwen3_asr decoder: block %d failed", il);
            return r;
        }
        if (il == 0) r.block0 = name_tensor(x, "dec.block.0.out");
        if (il == hp.dec_n_layers - 1 && il > 0) {
            char name[64];
            std::snprintf(name, sizeof name, "dec.block.%d.out", il);
            r.block_last = name_tensor(x, name);
        }
    }
    if (r.block_last == nullptr) r.block_last = r.block0;
    x = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    r.out_before_head = name_tensor(x, "dec.out_before_head");
    if (x->ne[1] > 1) x = ggml_cont(ctx, ggml_view_2d(ctx, x, H, 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
    ggml_tensor* logits = ggml_reshape_1d(ctx, mul_mat_w(ctx, w.token_embd, x), hp.dec_vocab_size);
    r.logits_raw = name_tensor(logits, "dec.logits_raw");
    ggml_set_output(logits);
    r.logits = logits;
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor* t : {r.token_emb, r.audio_injected, r.block0, r.block_last, r.out_before_head}) {
        ggml_build_forward_expand(gf, debug::keep_for_dump(t));
    }
    r.graph = gf;
    return r;
}

StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                     int32_t max_n_kv, bool use_flash) {
    StepGraph r;
    r.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0) {
        log_printf(kLogError, "qwen3_asr step: invalid arg (max_n_kv=%d)", max_n_kv);
        return r;
    }
    if (cache.k == nullptr) {
        log_printf(kLogError, "qwen3_asr step: kv_cache not initialized");
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(kLogError, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return r;
    }
    r.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
    r.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
    r.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    r.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "qwen3_asr step: ggml_new_graph_custom failed");
        return r;
    }
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.input_id);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step(ctx, gf, x, causal_lm::block_weights(w.dec_layers[static_cast<size_t>(il)]),
                                  bp, cache, il, max_n_kv, r.mask, r.position, r.kv_idx,
                                  use_flash ? causal_lm::kFlash : 0u);
        if (x == nullptr) {
            log_printf(kLogError, "qwen3_asr step: block %d build failed", il);
            return r;
        }
    }
    ggml_tensor* logits = ggml_reshape_1d(ctx, lm_head(ctx, w, hp, x), hp.dec_vocab_size);
    name_tensor(logits, "step.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, logits), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, logits);
    r.graph = gf;
    return r;
}

BatchedPrefillGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int32_t t_max, int32_t e_max, int32_t n_batch,
                                          bool use_flash) {
    BatchedPrefillGraph r;
    r.t_max = t_max;
    r.e_max = e_max;
    r.n_batch = n_batch;
    if (ctx == nullptr || t_max <= 0 || e_max <= 0 || n_batch <= 0) {
        log_printf(kLogError,
                   "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)",
                   t_max, e_max, n_batch);
        return r;
    }
    if (cache.k == nullptr || cache.n_seq != n_batch) {
        log_printf(kLogError, "qwen3_asr prefill(batched): kv_cache mismatch");
        return r;
    }
    if (!use_flash) {
        log_printf(kLogError, "qwen3_asr prefill(batched): requires use_flash");
        return r;
    }
    if (t_max > cache.n_ctx) {
        log_printf(kLogError, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", t_max, cache.n_ctx);
        return r;
    }
    const int64_t H = hp.dec_hidden_size, T = t_max, B = n_batch;
    r.input_ids = input(ctx, GGML_TYPE_I32, {T, B}, "prefill.input_ids");
    r.audio_dense = input(ctx, GGML_TYPE_F32, {H, T * B}, "prefill.audio_dense");
    r.keep_mask = input(ctx, GGML_TYPE_F32, {1, T * B}, "prefill.keep_mask");
    r.positions = input(ctx, GGML_TYPE_I32, {T}, "prefill.positions");
    r.mask = input(ctx, GGML_TYPE_F16, {T, T}, "prefill.mask");
    r.kv_idx = input(ctx, GGML_TYPE_I64, {T, B}, "prefill.kv_idx");
    r.last_idx = input(ctx, GGML_TYPE_I32, {1, B}, "prefill.last_idx");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.input_ids, T * B));
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, e, r.keep_mask), r.audio_dense);
    x = ggml_reshape_3d(ctx, x, H, T, B);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_prefill_batched(
            ctx, gf, x, causal_lm::block_weights(w.dec_layers[static_cast<size_t>(il)]), bp, cache, il, t_max,
            n_batch, r.mask, r.positions, r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) {
            log_printf(kLogError, "qwen3_asr prefill(batched): block %d failed", il);
            return r;
        }
    }
    ggml_tensor* h = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), H, B);
    r.logits =
        name_tensor(ggml_reshape_2d(ctx, lm_head(ctx, w, hp, h), hp.dec_vocab_size, B), "prefill.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "prefill.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

BatchedStepGraphs build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                     const KvCache& cache, int32_t max_n_kv, int32_t n_batch,
                                     bool use_flash) {
    BatchedStepGraphs r;
    r.max_n_kv = max_n_kv;
    r.n_batch = n_batch;
    if (ctx == nullptr || max_n_kv <= 0 || n_batch <= 0) {
        log_printf(kLogError, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                   n_batch);
        return r;
    }
    if (cache.k == nullptr) {
        log_printf(kLogError, "qwen3_asr step(batched): kv_cache not initialized");
        return r;
    }
    if (cache.n_seq != n_batch) {
        log_printf(kLogError, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_seq, n_batch);
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(kLogError, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
        return r;
    }
    if (!use_flash) {
        log_printf(kLogError, "qwen3_asr step(batched): requires use_flash");
        return r;
    }
    const int64_t B = n_batch;
    r.input_ids = input(ctx, GGML_TYPE_I32, {B}, "step.input_ids");
    r.position = input(ctx, GGML_TYPE_I32, {B}, "step.position");
    r.kv_idx = input(ctx, GGML_TYPE_I64, {1, B}, "step.kv_idx");
    r.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, B}, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "qwen3_asr step(batched): ggml_new_graph_custom failed");
        return r;
    }
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.input_ids);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step_batched(
            ctx, gf, x, causal_lm::block_weights(w.dec_layers[static_cast<size_t>(il)]), bp, cache, il,
            max_n_kv, n_batch, r.mask, r.position, r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) {
            log_printf(kLogError, "qwen3_asr step(batched): block %d build failed", il);
            return r;
        }
    }
    r.logits = name_tensor(ggml_reshape_2d(ctx, lm_head(ctx, w, hp, x), hp.dec_vocab_size, B), "step.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    r.graph = gf;
    return r;
}

int32_t kv_length(int32_t needed, int32_t cap) {
    int64_t n = 1024;
    while (n < needed) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

int32_t context_limit(const QwenAsrSession& session) {
    const int32_t model_limit = model_of(session).hparams.dec_max_position_embeddings;
    return session.n_ctx >= 1 && session.n_ctx < model_limit ? session.n_ctx : model_limit;
}

}  // namespace transcribe::qwen3_asr
