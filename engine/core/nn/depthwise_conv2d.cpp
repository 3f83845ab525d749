// The stride-2 depthwise 3x3 convolution on the CPU.
#include "engine/core/nn/depthwise_conv2d.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

namespace transcribe {
namespace {

// acc[j] += w0·even[j] + w1·odd[j] + w2·even[j + 1] for j < n, each product
// added in that order: one kernel row over one deinterleaved input row.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_row(const float* even, const float* odd,
                                                                          float w0, float w1, float w2,
                                                                          float* acc, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        float a = acc[j];
        a += w0 * even[j];
        a += w1 * odd[j];
        a += w2 * even[j + 1];
        acc[j] = a;
    }
}

// even[j] = in[2j], odd[j] = in[2j + 1] for j < n: a row split into its two
// halves, which the compiler vectorises once no bounds are checked inside.
__attribute__((target_clones("avx512f", "avx2", "default"))) void split_row(const float* in, float* even,
                                                                            float* odd, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        even[j] = in[2 * j];
        odd[j] = in[2 * j + 1];
    }
}

// One plane at a time: its rows padded and split into even and odd columns
// (output column j reads padded columns 2j, 2j + 1 and 2j + 2), then each
// output row sums the three kernel rows over the three input rows it covers,
// and the plane's bias, when there is one, is added to the finished sums.
void node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const auto padding = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
    const int64_t iw = x->ne[0], ih = x->ne[1], channels = x->ne[2];
    const int64_t ow = dst->ne[0], oh = dst->ne[1];
    const int64_t half = ow + 1;  // entries of a row's even and odd halves
    thread_local std::vector<float> split;
    split.resize(static_cast<size_t>(2 * half * ih));
    for (int64_t plane = ith; plane < channels * x->ne[3]; plane += nth) {
        const int64_t c = plane % channels, n = plane / channels;
        const auto* in =
            reinterpret_cast<const float*>(static_cast<const char*>(x->data) + c * x->nb[2] + n * x->nb[3]);
        for (int64_t y = 0; y < ih; ++y) {
            float* even = split.data() + 2 * half * y;
            float* odd = even + half;
            // Entries j0..j1 read two columns inside the row; the others,
            // at its ends, may read the padding.
            const int64_t j0 = (padding + 1) / 2, j1 = std::max(j0, std::min(half, (iw + padding) / 2));
            const auto edge = [&](int64_t j) {
                const int64_t e = 2 * j - padding, o = e + 1;
                even[j] = e >= 0 && e < iw ? in[y * iw + e] : 0.0f;
                odd[j] = o >= 0 && o < iw ? in[y * iw + o] : 0.0f;
            };
            for (int64_t j = 0; j < std::min(j0, half); ++j) edge(j);
            if (j1 > j0) split_row(in + y * iw + 2 * j0 - padding, even + j0, odd + j0, j1 - j0);
            for (int64_t j = j1; j < half; ++j) edge(j);
        }
        const auto* k = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + c * w->nb[3]);
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[2] + n * dst->nb[3]);
        for (int64_t oy = 0; oy < oh; ++oy) {
            float* acc = out + oy * ow;
            std::fill_n(acc, ow, 0.0f);
            for (int64_t ky = 0; ky < 3; ++ky) {
                const int64_t y = 2 * oy + ky - padding;
                if (y < 0 || y >= ih) continue;
                const float* even = split.data() + 2 * half * y;
                add_row(even, even + half, k[3 * ky], k[3 * ky + 1], k[3 * ky + 2], acc, ow);
            }
            if (bias != nullptr)
                for (int64_t j = 0; j < ow; ++j) acc[j] += bias[c];
        }
    }
}

// Nine multiply-adds for each output.
double nine_taps_flops(const ggml_tensor* t) {
    return 18.0 * static_cast<double>(ggml_nelements(t));
}

}  // namespace

ggml_tensor* depthwise_conv2d_3x3_s2(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int padding,
                                     ggml_tensor* bias) {
    const bool fits = kernel->type == GGML_TYPE_F32 && x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) &&
                      ggml_is_contiguous(kernel) && kernel->ne[0] == 3 && kernel->ne[1] == 3 &&
                      kernel->ne[2] == 1 && kernel->ne[3] == x->ne[2] && padding >= 0 && padding <= 2 &&
                      x->ne[0] + 2 * padding >= 3 && x->ne[1] + 2 * padding >= 3;
    const bool own_bias = bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) &&
                                              ggml_nelements(bias) == x->ne[2]);
    if (!fits || !own_bias) {
        ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kernel, x, 2, 2, padding, padding, 1, 1);
        return bias != nullptr ? ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, 1, x->ne[2], 1)) : y;
    }
    const int64_t ow = (x->ne[0] + 2 * padding - 3) / 2 + 1, oh = (x->ne[1] + 2 * padding - 3) / 2 + 1;
    ggml_tensor* args[] = {kernel, x, bias};
    op_profile::declare_custom(&pooled_node<&node>, "depthwise conv", &nine_taps_flops);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, x->ne[2], x->ne[3], args,
                                    bias != nullptr ? 3 : 2, &pooled_node<&node>, GGML_N_TASKS_MAX,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(padding)));
    ggml_format_name(y, "depthwise 3x3 s2");
    return y;
}

}  // namespace transcribe
