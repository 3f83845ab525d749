// The depthwise 3x3 convolution at stride 2 of a conformer's subsampling, over
// planes stored row by row ([W, H, C, N]), as a CPU node that vectorises
// along a row: ggml's direct node for that layout sums one output at a time
// with a bounds check per tap, and took longer than the subsampling's
// products.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// kernel [3, 3, 1, C] (F32), x [W, H, C, N] (F32, contiguous), `padding`
// zeros on every side (0 to 2) -> [(W + 2·padding - 3) / 2 + 1, (H + ...) / 2
// + 1, C, N], each output the sum of its nine taps in row order, plus bias[c]
// (F32 [C]) after the sum when a bias is given. Other shapes take ggml's node,
// as do kernels of another type.
ggml_tensor* depthwise_conv2d_3x3_s2(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int padding,
                                     ggml_tensor* bias = nullptr);

// The subsampling's first two layers in one node: y = ReLU(conv(x) + bias0),
// kernel0 [3, 3, 1, C] at stride 2 over x [W, H, 1, N] (one input channel),
// each output the fused multiply-adds of its nine taps in row order from
// zero, then the bias and the ReLU (the bits of the blocked product over the
// taps as patches), then depthwise_conv2d_3x3_s2 of y with kernel2 and bias2
// (null for none), the same padding for both. y never leaves a thread's
// cache: each channel's plane of it is made, convolved and dropped, where
// written whole it is the largest activation of the encoder. Null where the
// shapes or types do not fit, C is below 32 (where the first layer alone
// takes another product, with other bits) or the CPU's kernels are the
// portable ones.
ggml_tensor* subsampling_front_3x3_s2(ggml_context* ctx, ggml_tensor* kernel0, ggml_tensor* bias0,
                                      ggml_tensor* kernel2, ggml_tensor* bias2, ggml_tensor* x, int padding);

// How the fused front shares out its work on nth threads: an item is a band
// of up to `rows` output rows of up to `channels` channels of one batch
// entry. Bands of 16 rows over groups of 64 channels keep what an item
// reaches in a core's caches; where those give fewer than two items for each
// thread (a short clip or a streaming chunk), the groups and then the bands
// shrink, down to 8 channels and 4 rows. The outputs' bits do not depend on
// either.
struct FrontItems {
    int64_t rows = 0;
    int64_t channels = 0;
    int64_t count(int64_t out_rows, int64_t all_channels, int64_t batch) const {
        return (out_rows + rows - 1) / rows * ((all_channels + channels - 1) / channels) * batch;
    }
};
FrontItems subsampling_front_items(int64_t out_rows, int64_t channels, int64_t batch, int nth);

}  // namespace transcribe
