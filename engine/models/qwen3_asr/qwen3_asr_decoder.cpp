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

// Final norm and tied head over [H, n] -> [V, n].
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
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
    r.enc_out = graph_input(ctx, GGML_TYPE_F32, {hp.enc_output_dim, t_enc}, "dec.enc_out");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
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

int32_t kv_length(int32_t needed, int32_t cap) {
    int64_t n = 1024;
    while (n < needed) n *= 2;
    return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

int32_t context_limit(const QwenAsrSession& session) {
    return causal_lm::context_limit(session, model_of(session).hparams.dec_max_position_embeddings);
}

}  // namespace transcribe::qwen3_asr
