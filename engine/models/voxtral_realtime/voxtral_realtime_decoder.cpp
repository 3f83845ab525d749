// Decoder graphs of the Voxtral Realtime family.
#include "engine/models/voxtral_realtime/voxtral_realtime_decoder.h"

#include <cstdio>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/debug.h"
#include "engine/core/runtime/engine_log.h"

namespace transcribe::voxtral_realtime {
namespace {

// The layer's feed-forward norm is its column of the time-conditioned table.
causal_lm::LayerWeights layer_weights(ggml_context* ctx, const DecoderLayer& l, ggml_tensor* scale,
                                      int32_t il) {
    causal_lm::LayerWeights w = causal_lm::block_weights(l);
    if (scale != nullptr)
        w.ffn_norm = ggml_view_1d(ctx, scale, scale->ne[0], static_cast<size_t>(il) * scale->nb[1]);
    return w;
}

ggml_tensor* head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
    return mul_mat_w(ctx, w.token_embd,
                     ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm));
}

bool fits(const KvCache& cache, int64_t positions, int32_t n_seq) {
    return cache.k != nullptr && cache.v != nullptr && cache.n_ctx >= positions && cache.n_seq == n_seq;
}

}  // namespace

DecoderGraph build_prefill(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                           ggml_tensor* scale, int32_t t, bool flash, bool all_logits) {
    DecoderGraph r;
    if (ctx == nullptr || t <= 0 || !fits(cache, t, 1)) {
        log_printf(kLogError, "voxtral_realtime prefill: invalid arg (T=%d)", t);
        return r;
    }
    const int64_t H = hp.dec_hidden_size;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t}, "dec.input_ids");
    r.audio = graph_input(ctx, GGML_TYPE_F32, {H, t}, "dec.audio_in");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t}, "dec.positions");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {t, t}, "dec.attn_mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral_realtime prefill: graph alloc failed");
        return r;
    }
    r.token_emb = name_tensor(ggml_get_rows(ctx, w.token_embd, r.input_ids), "dec.token_emb");
    ggml_tensor* x = name_tensor(ggml_add(ctx, r.token_emb, r.audio), "dec.audio_injected");
    r.audio_injected = x;
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    const int32_t last = hp.dec_n_layers - 1, mid = hp.dec_n_layers / 2;
    for (int32_t il = 0; il <= last; ++il) {
        x = causal_lm::block_prefill(
            ctx, gf, x, layer_weights(ctx, w.dec_layers[static_cast<size_t>(il)], scale, il), bp, cache, il,
            t, r.mask, r.positions, causal_lm::prefill_flags(flash ? causal_lm::kFlash : 0u, 0), 1);
        if (x == nullptr) return r;
        char name[64];
        std::snprintf(name, sizeof name, "dec.block.%d.out", il);
        if (il == 0) r.block0 = name_tensor(x, name);
        if (il == mid) r.block_mid = name_tensor(x, name);
        if (il == last) r.block_last = name_tensor(x, name);
    }
    r.out_before_head = name_tensor(ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm),
                                    "dec.out_before_head");
    if (all_logits) {
        r.logits = name_tensor(mul_mat_w(ctx, w.token_embd, r.out_before_head), "dec.logits_all");
    } else {
        ggml_tensor* h = r.out_before_head;
        h = ggml_cont(ctx, ggml_view_2d(ctx, h, H, 1, h->nb[1], static_cast<size_t>(t - 1) * h->nb[1]));
        r.logits = name_tensor(ggml_reshape_1d(ctx, mul_mat_w(ctx, w.token_embd, h), hp.dec_vocab_size),
                               "dec.logits_raw");
    }
    ggml_set_output(r.logits);
    ggml_build_forward_expand(gf, r.logits);
    for (ggml_tensor* k :
         {r.token_emb, r.audio_injected, r.block0, r.block_mid, r.block_last, r.out_before_head}) {
        ggml_build_forward_expand(gf, debug::keep_for_dump(k));
    }
    r.graph = gf;
    return r;
}

DecoderGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                        ggml_tensor* scale, int32_t max_n_kv, bool flash) {
    DecoderGraph r;
    if (ctx == nullptr || max_n_kv <= 0 || !fits(cache, max_n_kv, 1)) {
        log_printf(kLogError, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
        return r;
    }
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
    r.audio = graph_input(ctx, GGML_TYPE_F32, {hp.dec_hidden_size, 1}, "step.audio_in");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {1}, "step.position");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral_realtime step: graph alloc failed");
        return r;
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, r.input_ids), r.audio);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step(
            ctx, gf, x, layer_weights(ctx, w.dec_layers[static_cast<size_t>(il)], scale, il), bp, cache, il,
            max_n_kv, r.mask, r.positions, r.kv_idx, flash ? causal_lm::kFlash : 0u);
        if (x == nullptr) return r;
    }
    r.logits = name_tensor(ggml_reshape_1d(ctx, head(ctx, w, hp, x), hp.dec_vocab_size), "step.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

DecoderGraph build_verify(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                          ggml_tensor* scale, int32_t t_verify, int32_t max_n_kv, bool flash) {
    DecoderGraph r;
    if (ctx == nullptr || t_verify <= 0 || max_n_kv <= 0 || !fits(cache, max_n_kv, 1)) {
        log_printf(kLogError, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", t_verify,
                   max_n_kv);
        return r;
    }
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {t_verify}, "verify.input_ids");
    r.audio = graph_input(ctx, GGML_TYPE_F32, {hp.dec_hidden_size, t_verify}, "verify.audio");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {t_verify}, "verify.positions");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {t_verify}, "verify.kv_idx");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {max_n_kv, t_verify}, "verify.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral_realtime verify: graph alloc failed");
        return r;
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, r.input_ids), r.audio);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_chunk(
            ctx, gf, x, layer_weights(ctx, w.dec_layers[static_cast<size_t>(il)], scale, il), bp, cache, il,
            t_verify, max_n_kv, r.mask, r.positions, r.kv_idx, flash ? causal_lm::kFlash : 0u);
        if (x == nullptr) return r;
    }
    r.logits = name_tensor(head(ctx, w, hp, x), "verify.logits");
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "verify.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

DecoderGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                   const KvCache& cache, ggml_tensor* scale, int32_t t, int32_t n_batch,
                                   bool flash) {
    DecoderGraph r;
    if (!flash || ctx == nullptr || t <= 0 || n_batch <= 0 || !fits(cache, t, n_batch)) {
        log_printf(kLogError, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", t,
                   n_batch);
        return r;
    }
    const int64_t H = hp.dec_hidden_size, T = t, B = n_batch;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {T, B}, "dec.batched.input_ids");
    r.audio = graph_input(ctx, GGML_TYPE_F32, {H, T * B}, "dec.batched.audio_dense");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {T}, "dec.batched.positions");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {T, T}, "dec.batched.mask");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {T, B}, "dec.batched.kv_idx");
    r.last_idx = graph_input(ctx, GGML_TYPE_I32, {1, B}, "dec.batched.last_idx");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral_realtime prefill(batched): graph alloc failed");
        return r;
    }
    ggml_tensor* e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, r.input_ids, T * B));
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, e, r.audio), H, T, B);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_prefill_batched(
            ctx, gf, x, layer_weights(ctx, w.dec_layers[static_cast<size_t>(il)], scale, il), bp, cache, il,
            t, n_batch, r.mask, r.positions, r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) return r;
    }
    ggml_tensor* h = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), H, B);
    r.logits = ggml_reshape_2d(ctx, head(ctx, w, hp, h), hp.dec_vocab_size, B);
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "dec.batched.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

DecoderGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                ggml_tensor* scale, int32_t max_n_kv, int32_t n_batch, bool flash) {
    DecoderGraph r;
    if (!flash || ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 || !fits(cache, max_n_kv, n_batch)) {
        log_printf(kLogError, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)",
                   max_n_kv, n_batch);
        return r;
    }
    const int64_t B = n_batch;
    r.input_ids = graph_input(ctx, GGML_TYPE_I32, {B}, "step.batched.input_ids");
    r.audio = graph_input(ctx, GGML_TYPE_F32, {hp.dec_hidden_size, B}, "step.batched.audio_in");
    r.positions = graph_input(ctx, GGML_TYPE_I32, {B}, "step.batched.position");
    r.kv_idx = graph_input(ctx, GGML_TYPE_I64, {1, B}, "step.batched.kv_idx");
    r.mask = graph_input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, B}, "step.batched.mask");
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    if (gf == nullptr) {
        log_printf(kLogError, "voxtral_realtime step(batched): graph alloc failed");
        return r;
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, r.input_ids), r.audio);
    const causal_lm::BlockParams bp = causal_lm::decoder_block_params(hp);
    for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        x = causal_lm::block_step_batched(
            ctx, gf, x, layer_weights(ctx, w.dec_layers[static_cast<size_t>(il)], scale, il), bp, cache, il,
            max_n_kv, n_batch, r.mask, r.positions, r.kv_idx, causal_lm::kFlash);
        if (x == nullptr) return r;
    }
    r.logits = ggml_reshape_2d(ctx, head(ctx, w, hp, x), hp.dec_vocab_size, B);
    r.argmax = name_tensor(ggml_argmax(ctx, r.logits), "step.batched.argmax");
    ggml_set_output(r.logits);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(gf, r.argmax);
    ggml_build_forward_expand(gf, r.logits);
    r.graph = gf;
    return r;
}

std::string tokens_to_text(const Model& model, const std::vector<int32_t>& tokens) {
    std::vector<int32_t> kept;
    for (int32_t id : tokens) {
        if (!model.vocab.is_control(id)) kept.push_back(id);
    }
    const std::string s = model.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    size_t a = 0, b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

}  // namespace transcribe::voxtral_realtime
