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

// The columns of that product, for tests: x [IC, T] -> [K·IC, T_out] of type
// (F32 or F16); column t holds x[c, stride·t + k - padding] at row k + K·c,
// the kernel's own order, and zeros where a tap falls in the padding.
ggml_tensor* conv1d_columns(ggml_context* ctx, ggml_tensor* x, int64_t k, int stride, int padding,
                            ggml_type type);

}  // namespace transcribe
