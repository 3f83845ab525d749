// SAN-M encoder layers of the filter-bank families: self-attention whose value
// path also feeds an FSMN memory (a centred depthwise convolution over time),
// a ReLU feed-forward network, pre-norms with epsilon 1e-12 and residuals;
// and the sinusoidal position table added to the encoder input.
//
// Builders only add nodes to the caller's context. Activations are [d, T, B].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/runtime/tensor_table.h"
#include "ggml.h"

namespace transcribe {
namespace san_m {

// The thirteen handles of one layer; the norm biases may be null.
struct LayerWeights {
    ggml_tensor* norm1_w = nullptr;  // [d_in]
    ggml_tensor* norm1_b = nullptr;
    ggml_tensor* qkv_w = nullptr;  // [d_in, 3d]: queries, keys, values
    ggml_tensor* qkv_b = nullptr;  // [3d]
    ggml_tensor* out_w = nullptr;  // [d, d]
    ggml_tensor* out_b = nullptr;
    ggml_tensor* fsmn_w = nullptr;   // [k, 1, d], one filter per channel
    ggml_tensor* norm2_w = nullptr;  // [d]
    ggml_tensor* norm2_b = nullptr;
    ggml_tensor* ff1_w = nullptr;  // [d, f]
    ggml_tensor* ff1_b = nullptr;
    ggml_tensor* ff2_w = nullptr;  // [f, d]
    ggml_tensor* ff2_b = nullptr;
};

struct AttentionOptions {
    int32_t n_heads = 0;
    int32_t d_model = 0;
    int32_t fsmn_kernel = 0;           // odd
    ggml_tensor* att_bias = nullptr;   // additive [T, T, 1 or H, B] on the scores
    ggml_tensor* fsmn_mask = nullptr;  // [1, T, B], multiplies the memory's input
    bool use_flash = false;            // fused attention, taken only without att_bias
};

// Appends to slots the layer's matrices (queries, keys and values; output;
// feed-forward), whose products run over all frames: the ones a load may
// replace by copies made for batched products.
void add_product_slots(LayerWeights& w, std::vector<ggml_tensor**>& slots);

// v [d, T, B] -> the centred depthwise convolution of v (times mask) plus v.
ggml_tensor* fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, int32_t k, ggml_tensor* mask);
// x [d_in, T, B] (normalised) -> [d, T, B].
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                            const AttentionOptions& o);
// x [d, T, B] -> [d, T, B].
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w);
// Pre-norm residual attention, then pre-norm residual feed-forward.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                           const AttentionOptions& o);
// The first layer, whose input width differs: no residual around the attention.
ggml_tensor* encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w,
                                 const AttentionOptions& o);

// Declares the layer whose tensors are prefix + ".norm_attn.weight" and so
// on, of input width d_in, width d, feed-forward width d_ff and memory
// kernel: norms and biases F32, the memory kernel a convolution's types, the
// rest any matrix type.
void bind_layer(TensorTable& b, LayerWeights& l, const std::string& prefix, int64_t d_in, int64_t d,
                int64_t d_ff, int64_t kernel);

}  // namespace san_m

// n rows of dim values for positions 1 .. n: dim/2 sines, then dim/2 cosines
// (an odd dim leaves a trailing 0). All zeros when dim < 4.
void sinusoid_position_table(std::vector<float>& out, int32_t dim, int32_t n);

}  // namespace transcribe
