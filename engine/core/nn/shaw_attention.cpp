/*
 * Builds the graph of a self-attention layer in which frames attend only within their own
 * fixed-length block. The input is normalised, padded to whole blocks and projected, and the
 * blocks are then folded into the batch dimension so that one set of products serves them all.
 * Scores from learned embeddings of each query and key pair are added to the content scores before
 * the softmax. The blocks are then joined again, the padding is cut off and the output projected,
 * with no residual added here.
 */
#include "engine/core/nn/shaw_attention.h"

#include <cmath>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/engine_log.h"

namespace granite_conformer {

using transcribe::linear;
using transcribe::mul_mat_w;

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int n_heads, int d_head,
                             float eps, int block, int n_blocks, int t_enc) {
    const int64_t batch = x->ne[2];
    const int64_t t_pad = static_cast<int64_t>(block) * n_blocks;
    const int64_t h_dim = static_cast<int64_t>(n_heads) * d_head;
    const int64_t nbb = static_cast<int64_t>(n_blocks) * batch;

    ggml_tensor* h = ggml_norm(ctx, x, eps);
    if (w.norm_w != nullptr) h = ggml_mul(ctx, h, w.norm_w);
    if (w.norm_b != nullptr) h = ggml_add(ctx, h, w.norm_b);
    // Padding comes after the norm so that its bias is not added to the padded frames. zero_pad
    // must supply exactly T_pad - t_enc frames: block = 200, n_blocks = 3 and t_enc = 450 need
    // 150.
    if (t_enc < t_pad) {
        if (zero_pad == nullptr) {
            transcribe::log_printf(transcribe::kLogError,
                                   "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        h = ggml_concat(ctx, h, zero_pad, 1);
    }

    ggml_tensor* q = mul_mat_w(ctx, w.q_w, h);    // [h_dim, T_pad, B]
    ggml_tensor* kv = mul_mat_w(ctx, w.kv_w, h);  // [2·h_dim, T_pad, B]
    ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, h_dim, t_pad, batch, kv->nb[1], kv->nb[2], 0));
    ggml_tensor* v = ggml_cont(ctx, ggml_view_3d(ctx, kv, h_dim, t_pad, batch, kv->nb[1], kv->nb[2],
                                                 static_cast<size_t>(h_dim) * kv->nb[0]));

    // Frame t of batch entry b becomes slot t % block of block b·n_blocks + t / block: with block
    // = 200 and n_blocks = 3, frame 450 of entry 1 is slot 50 of block 5.
    ggml_tensor* q4 = ggml_reshape_4d(ctx, q, d_head, n_heads, block, nbb);  // [D, H, S_q, n]
    ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, q4, 0, 2, 1, 3));     // [D, S_q, H, n]
    ggml_tensor* kh =
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, d_head, n_heads, block, nbb), 0, 2, 1, 3));
    ggml_tensor* vh =
        ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, d_head, n_heads, block, nbb), 0, 2, 1, 3));

    // R[., j, i]: the embedding of query i and key j.
    ggml_tensor* r = ggml_reshape_3d(ctx, ggml_get_rows(ctx, w.rel_emb, rel_idx), d_head, block, block);
    // This takes q4 and not qh because ggml_mul_mat pairs dimension 2 of its operands: there q4
    // has the query slot, so each slot meets its own matrix of key embeddings, repeated over all
    // blocks.
    ggml_tensor* pos = ggml_mul_mat(ctx, r, q4);               // [S_k, H, S_q, n]
    pos = ggml_cont(ctx, ggml_permute(ctx, pos, 0, 2, 1, 3));  // [S_k, S_q, H, n]
    ggml_tensor* content = ggml_mul_mat(ctx, kh, qh);          // [S_k, S_q, H, n]
    // The size of 1 lets the heads share a mask. ggml_soft_max_ext adds it after scaling, so the
    // scale applies to both kinds of score but not to the mask.
    ggml_tensor* mask = ggml_reshape_4d(ctx, block_mask, block, block, 1, nbb);
    ggml_tensor* a = ggml_soft_max_ext(ctx, ggml_add(ctx, content, pos), mask,
                                       1.0f / std::sqrt(static_cast<float>(d_head)), 0.0f);

    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [S_k, D, H, n]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, a);                            // [D, S_q, H, n]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [D, H, S_q, n]
    o = ggml_reshape_3d(ctx, o, h_dim, t_pad, batch);
    if (t_enc < t_pad) o = ggml_cont(ctx, ggml_view_3d(ctx, o, h_dim, t_enc, batch, o->nb[1], o->nb[2], 0));
    return linear(ctx, o, w.out_w, w.out_b);
}

}  // namespace granite_conformer
