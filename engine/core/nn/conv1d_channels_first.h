// 1-D convolutions over channels-first sequences ([C, T], a frame's channels
// side by side), with no transposes before or after: a full convolution as
// one product over columns gathered frame by frame instead of ggml's
// element-wise im2col, and a depthwise one as a node of its own.
#pragma once

#include "ggml.h"

namespace transcribe {

// kernel [K, IC, OC] (F32 or F16), x [IC, T] -> [OC, T_out] F32, where
// T_out = (T + 2·padding - K) / stride + 1.
ggml_tensor* conv1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                                   int padding);

// The depthwise convolution of x [C, T, B] (F32, contiguous) with kernel
// [K, 1, C] or [K, C] (one filter of K taps per channel, F32 or F16) at
// stride 1 with `padding` zero frames on both sides -> [C, T + 2·padding -
// K + 1, B] F32, each tap's product summed in tap order. ggml's own node
// takes the channels of a frame one at a time and needs x transposed to
// [T, C] and back.
ggml_tensor* conv1d_depthwise_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x,
                                             int padding);

// The middle of a conformer's convolution module as one node, each step with
// the bits of the nodes it stands for: the gate a·σ(b) of y [2C, T, B] (a its
// first C channels, b the last, as sigmoid_gate gives it), that depthwise
// convolution of the gate, then + bias (null for none), · scale and + shift
// ([C] each, as ggml's addition and multiplication of a channel vector give
// them) and ggml's SiLU. The gate, the convolution's output and the affine
// steps never leave a thread's cache: apart, the five nodes were each a pass
// over all of them. y F32 with contiguous rows (the output of the pointwise
// product before it); null where y, bias, scale or shift do not fit.
ggml_tensor* gated_depthwise_silu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* y, int padding,
                                  ggml_tensor* bias, ggml_tensor* scale, ggml_tensor* shift);

// The node of gated_depthwise_silu (gated) again, its output [C, T, B] laid
// out as the columns of a blocked product over it, [C, T·B] as one batch entry
// (ProductColumns; blocked_product_over), with the same bits; gated's own node
// then runs only where something else reads it. Null when gated is no such
// node.
ggml_tensor* gated_depthwise_silu_columns(ggml_context* ctx, ggml_tensor* gated);

// The columns of that product, for tests: x [IC, T] -> [K·IC, T_out] of type
// (F32 or F16); column t holds x[c, stride·t + k - padding] at row k + K·c,
// the kernel's own order, and zeros where a tap falls in the padding.
ggml_tensor* conv1d_columns(ggml_context* ctx, ggml_tensor* x, int64_t k, int stride, int padding,
                            ggml_type type);

}  // namespace transcribe
