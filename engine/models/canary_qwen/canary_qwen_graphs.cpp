// Encoder, decoder graphs and prompt of the Canary-Qwen family.
#include "engine/models/canary_qwen/canary_qwen_graphs.h"

#include <cmath>
#include <cstdio>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/env.h"

namespace transcribe::canary_qwen {
namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.begin());
    ggml_set_input(t);
    return name ? name_tensor(t, name) : t;
}

ggml_tensor* norm_head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

ggml_tensor* rows(ggml_context* ctx, ggml_tensor* e, int64_t first, int64_t count) {
    return ggml_cont(ctx, ggml_view_2d(ctx, e, e->ne[0], count, e->nb[1], first * e->nb[1]));
}

ggml_tensor* kept(ggml_tensor* t, const char* name) {
    return debug::keep_for_dump(name_tensor(t, name));
}

}  // namespace

void build_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t length) {
    const int32_t rows_n = length >= 1 ? 2 * length - 1 : 0;
    table.assign(static_cast<size_t>(rows_n) * static_cast<size_t>(d > 0 ? d : 0), 0.0f);
    inv_freq.assign(static_cast<size_t>(d > 1 ? d / 2 : 0), 0.0f);
    if (d < 2) return;
    const float step = -9.2103405f / static_cast<float>(d);
    for (int32_t j = 0; j < d / 2; ++j)
        inv_freq[static_cast<size_t>(j)] = std::exp(step * static_cast<float>(2 * j));
    for (int32_t r = 0; r < rows_n; ++r) {
        const float p = static_cast<float>(length - 1 - r);
        float* row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(d);
        for (int32_t j = 0; j < d / 2; ++j) {
            row[2 * j] = std::sin(p * inv_freq[static_cast<size_t>(j)]);
            row[2 * j + 1] = std::cos(p * inv_freq[static_cast<size_t>(j)]);
        }
    }
}

int32_t subsampled_length(int32_t n_frames) {
    int32_t t = n_frames;
    for (int i = 0; i < 3; ++i) t = (t - 1) / 2 + 1;
    return t;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 int32_t kv_type, bool use_flash, const char* backend_name) {
    EncoderGraph g;
    if (ctx == nullptr || n_frames <= 0) {
        log_printf(kLogError, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
        return g;
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_printf(kLogError, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                   hp.subsampling_factor, hp.num_mels);
        return g;
    }
    g.mel_in = debug::keep_for_dump(input(ctx, GGML_TYPE_F32, {n_frames, hp.num_mels, 1, 1}, "mel.in"));
    conformer::ConvFlags flags;
    flags[0] = use_direct_pointwise_conv(backend_name) ? 1 : 0;
    flags[1] = conv_direct_choice(env::kConvDirectDw, env::kConvNoDirectDw, true) ? 1 : 0;
    ggml_tensor* x =
        conformer::pre_encode(ctx, w.pre_encode, g.mel_in, flags, "enc.pre_encode", kWho, nullptr);
    if (x == nullptr) return EncoderGraph{};
    const int64_t d = hp.enc_d_model, T = x->ne[1];
    x = ggml_reshape_2d(ctx, x, d, T);
    g.pre_encode_out = kept(x, "enc.pre_encode.out");

    const int32_t n = static_cast<int32_t>(w.blocks.size());
    if (n > 0) {
        g.pos_emb_in = debug::keep_for_dump(input(ctx, GGML_TYPE_F32, {d, 2 * T - 1}, "pos_emb.in"));
        conformer::LayerOptions opt;
        opt.d_model = hp.enc_d_model;
        opt.n_heads = hp.enc_n_heads;
        opt.conv_kernel = hp.enc_conv_kernel;
        opt.flash_kv_type = kv_type == 0   ? GGML_TYPE_F32
                            : kv_type == 1 ? GGML_TYPE_F16
                                           : conformer::kFlashKvAuto;
        opt.use_flash = use_flash;
        opt.conv_flags = flags;
        for (int32_t i = 0; i < n; ++i) {
            x = conformer::block(ctx, x, g.pos_emb_in, w.blocks[static_cast<size_t>(i)].w, opt, nullptr);
            if (x == nullptr) return EncoderGraph{};
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            if (i == 0) g.block0_out = kept(x, name);
            if (n > 1 && i == n / 2) g.block_mid_out = kept(x, name);
            if (n > 1 && i == n - 1) g.block_last_out = kept(x, name);
        }
    }
    g.final = kept(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    g.proj_out = kept(linear(ctx, x, w.proj_w, w.proj_b), "perception.proj.out");
    ggml_set_output(g.proj_out);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    if (g.graph == nullptr) {
        log_printf(kLogError, "canary_qwen encoder: ggml_new_graph_custom failed");
        return EncoderGraph{};
    }
    ggml_build_forward_expand(g.graph, g.proj_out);
    ggml_build_forward_expand(g.graph, g.final);
    return g;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                 int32_t t_prompt, int32_t t_audio, int32_t prefix, int32_t suffix,
                                 bool use_flash, bool last_row_only) {
    PrefillGraph r;
    if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
        log_printf(kLogError, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", t_prompt,
                   t_audio);
        return r;
    }
    if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + t_audio + suffix != t_prompt) {
        log_printf(kLogError,
                   "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                   prefix, t_audio, suffix, t_prompt);
        return r;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_printf(kLogError, "canary_qwen decoder: kv_cache not initialized");
        return r;
    }
    if (t_prompt > cache.n_ctx) {
        log_printf(kLogError, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", t_prompt,
                   cache.n_ctx);
        return r;
    }
    const int64_t h = hp.dec_hidden_size;
    r.input_ids = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
    if (t_audio > 0) r.audio_in = input(ctx, GGML_TYPE_F32, {h, t_audio}, "dec.audio_in");
    r.positions = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
    r.attn_mask = input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "canary_qwen decoder: ggml_new_graph_custom failed");
        return r;
    }
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.input_ids);
    if (t_audio > 0) {
        ggml_tensor* joined = r.audio_in;
        if (prefix > 0) joined = ggml_concat(ctx, rows(ctx, x, 0, prefix), joined, 1);
        if (suffix > 0) joined = ggml_concat(ctx, joined, rows(ctx, x, prefix + t_audio, suffix), 1);
        x = joined;
    }
    r.audio_injected = name_tensor(x, "dec.audio_injected");
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    const int32_t last = hp.dec_n_layers - 1, mid = hp.dec_n_layers / 2;
    for (int32_t il = 0; il <= last; ++il) {
        uint32_t f = use_flash ? causal_lm::kFlash : 0u;
        if (il == last && last_row_only) f |= causal_lm::kLastRowOnly;
        x = causal_lm::block_prefill(
            ctx, gf, x, causal_lm::block_weights(w.dec_layers[static_cast<size_t>(il)]), bp, cache, il,
            t_prompt, r.attn_mask, r.positions, causal_lm::prefill_flags(f, 0), 1);
        if (x == nullptr) return PrefillGraph{};
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        if (il == 0) r.block0 = name_tensor(x, name);
        if (il == mid) r.block_mid = name_tensor(x, name);
        if (il == last) r.block_last = name_tensor(x, name);
    }
    x = name_tensor(norm_head(ctx, w, hp, x), "dec.out_before_head");
    r.out_before_head = x;
    if (!last_row_only) x = rows(ctx, x, t_prompt - 1, 1);
    ggml_tensor* logits = ggml_reshape_1d(ctx, mul_mat_w(ctx, w.token_embd, x), hp.dec_vocab_size);
    r.logits = name_tensor(logits, "dec.logits_raw.gen0");
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    for (ggml_tensor* t : {r.audio_injected, r.block0, r.block_mid, r.block_last, r.out_before_head}) {
        if (t != nullptr) ggml_build_forward_expand(gf, debug::keep_for_dump(t));
    }
    r.graph = gf;
    r.t_prompt = t_prompt;
    r.t_audio = t_audio;
    r.prefix = prefix;
    r.suffix = suffix;
    return r;
}

std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t t_audio) {
    std::vector<int32_t> ids = m.prompt_prefix;
    ids.insert(ids.end(), static_cast<size_t>(t_audio > 0 ? t_audio : 0), m.hparams.audio_locator_id);
    ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
    return ids;
}

}  // namespace transcribe::canary_qwen
