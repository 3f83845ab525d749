// The attention of heads every family shares.
#include "engine/core/nn/head_attention.h"

#include <cmath>

#include "engine/core/nn/attention.h"

namespace transcribe {

// Builds the graph nodes of multi-head attention; nothing is computed until the graph runs.
// head_attention picks one of four node sets, brings the result to [P, H, n_q, B], trims padded
// heads and joins them into rows. heads_attention wraps it for unpadded heads and splits the batch
// out again; heads_first produces the layout it takes.
ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int64_t width, HeadAttentionPath path, bool f32_scores,
                            ScoreMask mask_at) {
    const int64_t n_heads = q->ne[2];
    const int64_t n_q = q->ne[1];
    const int64_t batch = q->ne[3];
    const float scale = 1.0f / std::sqrt(static_cast<float>(width));
    ggml_tensor* out;
    if (path == HeadAttentionPath::tiled) {
        out = encoder_attention(ctx, q, k, v, mask, scale);  // [P, H, n_q, B]
    } else if (path == HeadAttentionPath::flash) {
        out = flash_attention(ctx, q, k, v, mask, scale);  // [P, H, n_q, B]
    } else if (path == HeadAttentionPath::ggml_flash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [P, H, n_q, B]
        if (f32_scores) ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [n_k, n_q, H, B]
        if (f32_scores) ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
        if (mask != nullptr && mask_at == ScoreMask::before_scale) {
            scores = ggml_add(ctx, scores, mask);
            // Cleared so that the soft-max below does not add the mask a second time.
            mask = nullptr;
        }
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        // ggml_mul_mat sums over the first dimension of both operands, so n_k must come first in
        // v; it refuses a transposed first operand, hence the copy.
        ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_k, P, H, B]
        out = ggml_mul_mat(ctx, vt, probs);                                  // [P, n_q, H, B]
        out = ggml_permute(ctx, out, 0, 2, 1, 3);                            // [P, H, n_q, B]
    }
    // The view keeps the old strides and so skips each head's padding: with P = 64 and width = 60,
    // the last 4 values.
    if (width < out->ne[0])
        out = ggml_view_4d(ctx, out, width, n_heads, n_q, batch, out->nb[1], out->nb[2], out->nb[3], 0);
    // The reshape needs contiguous data, which the trimmed view and the plain path's permute may
    // not be.
    if (!ggml_is_contiguous(out)) out = ggml_cont(ctx, out);
    return ggml_reshape_2d(ctx, out, width * n_heads, n_q * batch);
}

ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int64_t heads) {
    const int64_t hd = x->ne[0] / heads;
    return ggml_cont(ctx,
                     ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, heads, x->ne[1], x->ne[2]), 0, 2, 1, 3));
}

ggml_tensor* heads_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, bool use_flash) {
    // ggml's flash node would add a mask after the scale, so a masked call takes the plain path.
    const bool fused = use_flash && mask == nullptr;
    ggml_tensor* out = head_attention(ctx, q, k, v, mask, q->ne[0],
                                      fused ? HeadAttentionPath::ggml_flash : HeadAttentionPath::plain, fused,
                                      ScoreMask::before_scale);
    return ggml_reshape_3d(ctx, out, out->ne[0], q->ne[1], q->ne[3]);
}

}  // namespace transcribe
