// Scaled dot-product attention over heads-first tensors.
#include "engine/core/nn/heads_attention.h"

#include <cmath>

namespace transcribe {

// Builds the graph nodes of attention over unpadded heads. heads_first splits rows into heads;
// heads_attention takes tensors of that layout and joins the heads back into rows. Without a mask
// it can use ggml's fused node, otherwise it builds the product, the soft-max and the second
// product itself.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int64_t heads) {
    const int64_t hd = x->ne[0] / heads;
    return ggml_cont(ctx,
                     ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, heads, x->ne[1], x->ne[2]), 0, 2, 1, 3));
}

ggml_tensor* heads_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, bool use_flash) {
    const int64_t hd = q->ne[0], t = q->ne[1], heads = q->ne[2], b = q->ne[3];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor* out = nullptr;
    if (use_flash && mask == nullptr) {
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
        if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [T_k, hd, H, B]
        out = ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3);
    }
    // Both branches leave [hd, H, T, B], so 8 heads of 64 become rows of 512; the copy makes the
    // permuted result contiguous for the reshape.
    return ggml_reshape_3d(ctx, ggml_cont(ctx, out), hd * heads, t, b);
}

}  // namespace transcribe
