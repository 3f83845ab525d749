// 1-D convolutions over channels-first sequences ([C, T], a frame's channels
// side by side), as one product: no transposes before or after, and columns
// gathered frame by frame instead of ggml's element-wise im2col.
#pragma once

#include "ggml.h"

namespace transcribe {

// kernel [K, IC, OC] (F32 or F16), x [IC, T] -> [OC, T_out] F32, where
// T_out = (T + 2·padding - K) / stride + 1.
ggml_tensor* conv1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                                   int padding);

// The columns of that product, for tests: x [IC, T] -> [K·IC, T_out] of type
// (F32 or F16); column t holds x[c, stride·t + k - padding] at row k + K·c,
// the kernel's own order, and zeros where a tap falls in the padding.
ggml_tensor* conv1d_columns(ggml_context* ctx, ggml_tensor* x, int64_t k, int stride, int padding,
                            ggml_type type);

}  // namespace transcribe
