// Encoder, decoder graphs and prompts of the Voxtral family.
#include "engine/models/voxtral/voxtral_graphs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::voxtral {
namespace {

// One pre-norm block over x [E, T] or [E, T, B], each window attending only
// to itself.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const Hparams& hp,
                           bool use_flash) {
    const int64_t E = hp.enc_d_model, Nh = hp.enc_n_heads, hd = E / Nh, T = x->ne[1], B = x->ne[2];
    ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    auto heads = [&](ggml_tensor* y) {
        y = ggml_reshape_4d(ctx, y, hd, Nh, T, B);
        return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [hd, T, Nh, B]
    };
    ggml_tensor* q = heads(linear(ctx, h, l.q_w, l.q_b));
    ggml_tensor* k = heads(linear(ctx, h, l.k_w, nullptr));
    ggml_tensor* v = heads(linear(ctx, h, l.v_w, l.v_b));
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* a = nullptr;
    if (use_flash) {
        a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, Nh, T, B]
    } else {
        ggml_tensor* s = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        a = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, s), 0, 2, 1, 3));
    }
    a = ggml_reshape_3d(ctx, a, E, T, B);
    x = ggml_add(ctx, x, linear(ctx, a, l.out_w, l.out_b));
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    h = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
    return ggml_add(ctx, x, h);
}

// Convolutions, activations and positions: mel [M, F, B] -> [E, F / 2, B].
ggml_tensor* embed_windows(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* mel) {
    const int64_t E = hp.enc_d_model, T = mel->ne[1] / 2, B = mel->ne[2];
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [F, M, B]
    x = conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, E)));
    x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, E)));
    x = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, T, E, B), 1, 0, 2, 3));  // [E, T, B]
    return ggml_add(ctx, x, w.pos_emb);
}

ggml_tensor* norm_head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

ggml_tensor* last_row(ggml_context* ctx, ggml_tensor* x) {
    if (x->ne[1] <= 1) return x;
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (x->ne[1] - 1) * x->nb[1]));
}

ggml_tensor* rows(ggml_context* ctx, ggml_tensor* e, int64_t first, int64_t count) {
    return ggml_cont(ctx, ggml_view_2d(ctx, e, e->ne[0], count, e->nb[1], first * e->nb[1]));
}

// prefix rows of e, then audio, then suffix rows of e from prefix + skipped.
ggml_tensor* splice(ggml_context* ctx, ggml_tensor* e, ggml_tensor* audio, int64_t prefix, int64_t skipped,
                    int64_t suffix) {
    ggml_tensor* x = audio;
    if (prefix > 0) {
        ggml_tensor* pre = rows(ctx, e, 0, prefix);
        x = x != nullptr ? ggml_concat(ctx, pre, x, 1) : pre;
    }
    if (suffix > 0) {
        ggml_tensor* suf = rows(ctx, e, prefix + skipped, suffix);
        x = x != nullptr ? ggml_concat(ctx, x, suf, 1) : suf;
    }
    return x;
}

const struct {
    const char* code;
    const char* name;
} kLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 bool use_flash) {
    EncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0) {
        log_printf(kLogError, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)",
                   n_mel_frames);
        return r;
    }
    if (n_mel_frames / 2 != hp.enc_max_source_positions) {
        log_printf(kLogError,
                   "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
                   n_mel_frames / 2, hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
        return r;
    }
    const int64_t T = n_mel_frames / 2;
    const int64_t tokens = T / hp.proj_downsample_factor;
    r.mel_in = graph_input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, n_mel_frames}, "enc.mel.in");
    ggml_tensor* x = ggml_reshape_2d(ctx, embed_windows(ctx, w, hp, r.mel_in), hp.enc_d_model, T);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        x = encoder_block(ctx, x, w.enc_layers[static_cast<size_t>(i)], hp, use_flash);
        char name[64];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        r.blocks.push_back(debug::keep_for_dump(name_tensor(x, name)));
    }
    x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    r.enc_out = debug::keep_for_dump(name_tensor(x, "enc.out"));
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, tokens);
    x = mul_mat_w(ctx, w.proj2_w, ggml_gelu_erf(ctx, mul_mat_w(ctx, w.proj1_w, x)));
    r.proj_out = debug::keep_for_dump(name_tensor(x, "proj.out"));
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral encoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, r.proj_out);
    ggml_build_forward_expand(gf, r.enc_out);
    for (ggml_tensor* b : r.blocks) ggml_build_forward_expand(gf, b);
    r.graph = gf;
    return r;
}

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         int32_t n_mel_frames, int32_t n_chunks, bool use_flash) {
    EncoderGraph r;
    if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || !use_flash || n_chunks < 1) {
        log_printf(kLogError,
                   "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                   n_mel_frames, n_chunks, use_flash ? 1 : 0);
        return r;
    }
    if (n_mel_frames / 2 != hp.enc_max_source_positions) {
        log_printf(kLogError, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d",
                   n_mel_frames / 2, hp.enc_max_source_positions);
        return r;
    }
    const int64_t tokens = n_mel_frames / 2 / hp.proj_downsample_factor;
    r.mel_in =
        graph_input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, n_mel_frames, n_chunks}, "enc.mel.in.batched");
    ggml_tensor* x = embed_windows(ctx, w, hp, r.mel_in);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i)
        x = encoder_block(ctx, x, w.enc_layers[static_cast<size_t>(i)], hp, true);
    x = layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, tokens, n_chunks);
    x = mul_mat_w(ctx, w.proj2_w, ggml_gelu_erf(ctx, mul_mat_w(ctx, w.proj1_w, x)));
    r.proj_out = name_tensor(x, "proj.out.batched");
    ggml_set_output(x);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral encoder(batched): ggml_new_graph_custom failed");
        return r;
    }
    ggml_build_forward_expand(gf, x);
    r.graph = gf;
    return r;
}

ChunkGraph build_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                             int32_t t_chunk, int32_t max_n_kv, int32_t prefix, int32_t audio, int32_t suffix,
                             bool use_flash, bool logits) {
    ChunkGraph r;
    if (ctx == nullptr || t_chunk < 1 || max_n_kv < t_chunk) {
        log_printf(kLogError, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
        return r;
    }
    if (prefix < 0 || audio < 0 || suffix < 0 || static_cast<int64_t>(prefix) + audio + suffix != t_chunk) {
        log_printf(kLogError, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", prefix, audio,
                   suffix, t_chunk);
        return r;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "voxtral decoder: kv_cache not initialized");
        return r;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(kLogError, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   cache.n_ctx);
        return r;
    }
    if (prefix + suffix >= 1) r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, "dec.chunk.input_ids");
    if (audio >= 1)
        r.enc_out = graph_input(ctx, GGML_TYPE_F32, {hp.dec_hidden_size, audio}, "dec.chunk.enc_out");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_chunk}, "dec.chunk.positions");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {t_chunk}, "dec.chunk.kv_idx");
    r.attn_mask = graph_input(ctx, GGML_TYPE_F16, {max_n_kv, t_chunk}, "dec.chunk.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral decoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor* e = r.input_ids != nullptr ? ggml_get_rows(ctx, w.token_embd, r.input_ids) : nullptr;
    ggml_tensor* x = splice(ctx, e, r.enc_out, prefix, audio, suffix);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_chunk(
            ctx, gf, x, causal_lm::block_weights(w.dec_layers[static_cast<size_t>(il)]), bp, cache, il,
            t_chunk, max_n_kv, r.attn_mask, r.positions, r.kv_idx, use_flash ? causal_lm::kFlash : 0u);
        if (x == nullptr) return r;
    }
    if (logits) {
        ggml_tensor* l = ggml_reshape_1d(
            ctx, mul_mat_w(ctx, w.output, last_row(ctx, norm_head(ctx, w, hp, x))), hp.dec_vocab_size);
        r.logits = debug::keep_for_dump(name_tensor(l, "dec.logits_raw"));
        ggml_set_output(l);
        ggml_build_forward_expand(gf, l);
    } else {
        ggml_build_forward_expand(gf, x);
    }
    r.graph = gf;
    return r;
}

std::string language_name(const char* code) {
    if (code == nullptr || *code == '\0') return "English";
    for (const auto& row : kLanguageNames) {
        if (std::strcmp(code, row.code) == 0) return row.name;
    }
    return code;
}

transcribe_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                          std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix) {
    const ControlTokens& c = m.control;
    ids = {c.bos, c.inst, c.begin_audio};
    ids.insert(ids.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
    ids.push_back(c.inst_end);
    if (language != nullptr && *language != '\0') {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> lang;
        if (const int32_t st = m.vocab.encode(text, &lang); st != 0) {
            log_printf(kLogError, "voxtral: failed to encode \"%s\"", text.c_str());
            return static_cast<transcribe_status>(st);
        }
        ids.insert(ids.end(), lang.begin(), lang.end());
    }
    ids.push_back(c.transcribe);
    prefix = 3;
    suffix = static_cast<int32_t>(ids.size()) - n_audio - 3;
    return TRANSCRIBE_OK;
}

transcribe_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction,
                                         int32_t n_audio, std::vector<int32_t>& ids, int32_t& prefix,
                                         int32_t& suffix) {
    const ControlTokens& c = m.control;
    ids = {c.bos, c.inst, c.begin_audio};
    ids.insert(ids.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
    std::vector<int32_t> text;
    if (const int32_t st = m.vocab.encode(instruction, &text); st != 0) {
        log_printf(kLogError, "voxtral: failed to encode instruction text");
        return static_cast<transcribe_status>(st);
    }
    ids.insert(ids.end(), text.begin(), text.end());
    ids.push_back(c.inst_end);
    prefix = 3;
    suffix = static_cast<int32_t>(ids.size()) - n_audio - 3;
    return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
