// SAN-M layers and the sinusoidal position table.
#include "engine/core/nn/san_m.h"

#include <cmath>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"

namespace transcribe {
namespace san_m {

// The slots are addresses of w's own fields, so w must stay where it is while the list is in use.
// fsmn_w is left out because it goes into a convolution, not a matrix product.
void add_product_slots(LayerWeights& w, std::vector<ggml_tensor**>& slots) {
    for (ggml_tensor** slot : {&w.qkv_w, &w.out_w, &w.ff1_w, &w.ff2_w}) slots.push_back(slot);
}

// Padding (k - 1) / 2 on each side keeps the length for odd k: k = 11 pads 5, and T + 10 - 10 = T.
// An even k would lose a frame and the final addition would not fit. The mask touches only the
// convolution's input, so a masked frame still passes its own v through the sum.
ggml_tensor* fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t k,
                        ggml_tensor* mask) {
    ggml_tensor* m = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
    ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, d, B]
    const int32_t pad = (k - 1) / 2;
    ggml_tensor* c = conv1d_depthwise(ctx, kernel, t, 1, pad, 1);  // [T, d, B]
    return ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, c)), v);
}

ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                            const AttentionOptions& o) {
    const int64_t d = o.d_model, t = x->ne[1], b = x->ne[2];
    const int64_t heads = o.n_heads;
    ggml_tensor* qkv = linear(ctx, x, w.qkv_w, w.qkv_b);  // [3d, T, B]
    // Part i starts i·d elements into each row of 3d: with d = 512 in F32, at bytes 0, 2048 and
    // 4096. The view keeps the joined row stride, and ggml_cont packs it into rows of d.
    auto part = [&](int i) {
        return ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, t, b, qkv->nb[1], qkv->nb[2],
                                           static_cast<size_t>(i) * d * ggml_element_size(qkv)));
    };
    ggml_tensor* q = part(0);
    ggml_tensor* k = part(1);
    ggml_tensor* v = part(2);
    ggml_tensor* memory = fsmn_block(ctx, v, w.fsmn_w, o.fsmn_kernel, o.fsmn_mask);

    ggml_tensor* out = heads_attention(ctx, heads_first(ctx, q, heads), heads_first(ctx, k, heads),
                                       heads_first(ctx, v, heads), o.att_bias, o.use_flash);
    // The memory joins after the output projection, so the values also reach the result by a path
    // that out_w does not touch.
    return ggml_add(ctx, linear(ctx, out, w.out_w, w.out_b), memory);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w) {
    ggml_tensor* h = ggml_relu(ctx, linear(ctx, x, w.ff1_w, w.ff1_b));
    return linear(ctx, h, w.ff2_w, w.ff2_b);
}

ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                           const AttentionOptions& o) {
    x = add_residual(ctx, x, self_attention(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, o));
    return add_residual(ctx, x, feed_forward(ctx, layer_norm_eps12(ctx, x, w.norm2_w, w.norm2_b), w));
}

// The un-normalised attention output y is the base of the feed-forward residual, since x is d_in
// wide and may not fit a sum of width d.
ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                                 const AttentionOptions& o) {
    ggml_tensor* y = self_attention(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, o);
    return ggml_add(ctx, y, feed_forward(ctx, layer_norm_eps12(ctx, y, w.norm2_w, w.norm2_b), w));
}

// Shapes are in ggml order, so a matrix is {input width, output width}. Only the first norm and
// the joined projection depend on d_in; everything after them is d wide.
void bind_layer(TensorTable& b, LayerWeights& l, const std::string& prefix, int64_t d_in, int64_t d,
                int64_t d_ff, int64_t kernel) {
    using weight_types::kConv;
    using weight_types::kMatrix;
    using weight_types::kVector;
    b.bind(l.norm1_w, prefix + ".norm_attn.weight", kVector, {d_in});
    b.bind(l.norm1_b, prefix + ".norm_attn.bias", kVector, {d_in});
    b.bind(l.qkv_w, prefix + ".attn.qkv.weight", kMatrix, {d_in, 3 * d});
    b.bind(l.qkv_b, prefix + ".attn.qkv.bias", kVector, {3 * d});
    b.bind(l.out_w, prefix + ".attn.out.weight", kMatrix, {d, d});
    b.bind(l.out_b, prefix + ".attn.out.bias", kVector, {d});
    b.bind(l.fsmn_w, prefix + ".attn.fsmn.weight", kConv, {kernel, 1, d});
    b.bind(l.norm2_w, prefix + ".norm_ffn.weight", kVector, {d});
    b.bind(l.norm2_b, prefix + ".norm_ffn.bias", kVector, {d});
    b.bind(l.ff1_w, prefix + ".ffn.fc1.weight", kMatrix, {d, d_ff});
    b.bind(l.ff1_b, prefix + ".ffn.fc1.bias", kVector, {d_ff});
    b.bind(l.ff2_w, prefix + ".ffn.fc2.weight", kMatrix, {d_ff, d});
    b.bind(l.ff2_b, prefix + ".ffn.fc2.bias", kVector, {d});
}

}  // namespace san_m

void sinusoid_position_table(std::vector<float>& out, int32_t dim, int32_t n) {
    out.assign(dim > 0 && n > 0 ? static_cast<size_t>(dim) * static_cast<size_t>(n) : 0, 0.0f);
    // For dim 2 or 3, half is 1 and the divisor half - 1 below would be zero, so the table stays
    // as zeroed above.
    if (dim < 4 || n <= 0) return;
    const int32_t half = dim / 2;
    std::vector<double> inv(static_cast<size_t>(half));
    // The rates fall geometrically from 1 to 1/10000: dim = 8 gives half = 4 and rates 1, 0.0464,
    // 0.00215 and 0.0001.
    for (int32_t i = 0; i < half; ++i)
        inv[static_cast<size_t>(i)] = std::exp(i * (-std::log(10000.0)) / (half - 1));
    for (int32_t r = 0; r < n; ++r) {
        const double p = r + 1;
        float* row = out.data() + static_cast<size_t>(r) * dim;
        for (int32_t i = 0; i < half; ++i) {
            row[i] = static_cast<float>(std::sin(p * inv[static_cast<size_t>(i)]));
            row[half + i] = static_cast<float>(std::cos(p * inv[static_cast<size_t>(i)]));
        }
    }
}

}  // namespace transcribe
