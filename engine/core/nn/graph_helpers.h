// Small graph-building helpers that nearly every family graph uses: naming,
// layer norms, convolutions through im2col or ggml's direct depthwise kernel,
// and the switches that choose between the two. Every builder only adds nodes
// to the caller's context and returns the result node; nothing is computed.
//
// Shapes are ggml order, fastest dimension first. Bias handles may be null.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "ggml.h"

namespace transcribe {

// Sets the node's name (ggml keeps 63 characters) when t is not null.
ggml_tensor* name_tensor(ggml_tensor* t, const char* name);

// Names t and marks it as an input the caller fills before each computation.
ggml_tensor* graph_input(ggml_tensor* t, const char* name);
// A new input of type and shape ne in ctx, named unless name is null.
ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne,
                         const char* name);
// An input filled once and read by many computations of the same graph: also
// marked as an output, since the allocator lends a plain input's memory to
// later nodes after its last use.
ggml_tensor* persistent_input(ggml_tensor* t, const char* name);
// Names t and keeps it for the tensor dumps (its memory is not lent away).
ggml_tensor* dump_tap(ggml_tensor* t, const char* name);

// A custom node's scale, kept for the process: a node's userdata must
// outlive its graph, and the few scales in use are kept once each.
const float* kept_scale(float scale);

// The first tensor made in ctx after x that `same` accepts, so that the
// products that read one computed x (the queries, keys and values of one
// input) share what they make of it; null when there is none, and always
// for a leaf (a weight, or an input kept in its own buffer): graphs built in
// one context may share a leaf, and a node they shared would be placed in
// whichever graph was allocated last.
ggml_tensor* made_since(ggml_context* ctx, ggml_tensor* x,
                        const std::function<bool(const ggml_tensor*)>& same);

// node written into dst, memory that outlives the graph (a view of a cache
// or of an output kept for later graphs): node itself made to write there
// when it is a custom node whose output is contiguous and of dst's type and
// shape with dst contiguous too, dst is in memory the CPU writes (a host
// buffer's or a plain context's) and none of node's sources is in dst's
// memory, so that no copy follows it; otherwise ggml's copy of node into
// dst. Either way the result is the node to expand.
ggml_tensor* computed_into(ggml_context* ctx, ggml_tensor* node, ggml_tensor* dst);

// Whether t holds n F32 values one after the other, whatever its shape: a
// per-channel scale, shift or bias a node reads as one array.
bool f32_values(const ggml_tensor* t, int64_t n);

// Whether bias is absent or a row bias the engine's own products add to
// their sums: F32, contiguous, one value per output row.
bool fits_row_bias(const ggml_tensor* bias, int64_t rows);

// w·x, asking for F32 accumulation when the weight is stored as F16.
ggml_tensor* mul_mat_w(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);
// w·x + b (b skipped when null).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// ggml_silu(x), in the last pass of x when x is a product.
ggml_tensor* silu(ggml_context* ctx, ggml_tensor* x);

// x + y, where y is often a product (or a product times a constant) whose
// last pass then adds x itself; the same numbers as ggml's addition either way.
ggml_tensor* add_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y);

// Normalisation over the first dimension (epsilon 1e-5), times weight, plus bias.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
// The same with epsilon 1e-12.
ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// kernel [K, IC, OC], x [T, IC, N] -> [T_out, OC, N].
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation);

// kernel [KW, KH, 1, C], x [W, H, C, N] -> [W_out, H_out, C, N], one filter per channel.
ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride_w,
                                     int stride_h, int pad_w, int pad_h, int dilation_w, int dilation_h);

// kernel [K, 1, C], x [T, C, N] -> [T_out, C, N]. One sequence goes through
// im2col; a batch through ggml's direct depthwise 2-D convolution.
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation);

// x [T, C, ...] -> x·scale + shift per channel (scale, shift [C]).
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// True when the on switch is a set flag; otherwise the default, unless the off
// switch is a set flag.
bool conv_direct_choice(const char* on_switch, const char* off_switch, bool default_value);

// Pointwise convolutions as plain matrix products: forced by
// TRANSCRIBE_CONV_DIRECT_PW, else off with TRANSCRIBE_CONV_NO_DIRECT_PW or on a
// back end whose name contains "Vulkan", else on.
bool use_direct_pointwise_conv(const char* backend_name);

}  // namespace transcribe
