// The stride-2 depthwise 3x3 convolution on the CPU.
#include "engine/core/nn/depthwise_conv2d.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

// The outputs along a side of n inputs of a 3x3 convolution at stride 2,
// `padding` zeros before and after.
int64_t strided_size(int64_t n, int64_t padding) {
    return (n + 2 * padding - 3) / 2 + 1;
}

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

// A plane's rows (iw by ih) padded and split into even and odd columns, half
// entries each, row y's at split + 2·half·y (output column j reads padded
// columns 2j, 2j + 1 and 2j + 2).
void split_plane(const float* in, int64_t iw, int64_t ih, int64_t padding, int64_t half, float* split) {
    for (int64_t y = 0; y < ih; ++y) {
        float* even = split + 2 * half * y;
        float* odd = even + half;
        // Entries j0..j1 read two columns inside the row; the others, at its
        // ends, may read the padding.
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
}

// Output rows oy0..oy1 (exclusive) of the depthwise convolution of a plane
// of ih rows with kernel k into out (ow wide, row oy at out + oy·ow), from
// its rows y_first onwards split (row y at split + 2·half·(y - y_first); the
// rows the outputs read inside the plane must be there): each output row
// sums the three kernel rows over the three input rows it covers, and the
// plane's bias, when there is one, is added to the finished sums.
void depthwise_rows(const float* split, int64_t y_first, int64_t ih, int64_t half, int64_t padding,
                    const float* k, const float* bias, float* out, int64_t ow, int64_t oy0, int64_t oy1) {
    for (int64_t oy = oy0; oy < oy1; ++oy) {
        float* acc = out + oy * ow;
        std::fill_n(acc, ow, 0.0f);
        for (int64_t ky = 0; ky < 3; ++ky) {
            const int64_t y = 2 * oy + ky - padding;
            if (y < 0 || y >= ih) continue;
            const float* even = split + 2 * half * (y - y_first);
            add_row(even, even + half, k[3 * ky], k[3 * ky + 1], k[3 * ky + 2], acc, ow);
        }
        if (bias != nullptr)
            for (int64_t j = 0; j < ow; ++j) acc[j] += *bias;
    }
}

// One plane at a time: split, then convolved.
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
        split_plane(in, iw, ih, padding, half, split.data());
        const auto* k = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + c * w->nb[3]);
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[2] + n * dst->nb[3]);
        depthwise_rows(split.data(), 0, ih, half, padding, k, bias != nullptr ? bias + c : nullptr, out, ow,
                       0, oh);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Rows m0..m1 (exclusive) of the first layer's plane of one channel, mw wide
// (row m at plane + (m - m0)·mw), from the input's rows y0 onwards split
// (x_split, x_half entries a half; ih rows in all): out[j] = max(Σ_k
// tap_k[j]·w[k] + bias, 0), the nine taps in row order (a row of zeros for
// the padding), each a fused multiply-add from zero, then the bias and the
// ReLU, as the blocked product takes them over patches. 32 outputs at a time
// in four sums, whose chains of nine multiply-adds overlap, then eight, then
// the rest one by one with the same roundings; the kernel stays in registers
// across the rows.
__attribute__((target("avx2,fma"))) void first_layer_rows(const float* x_split, int64_t x_half, int64_t y0,
                                                          int64_t ih, int64_t padding, const float* zeros,
                                                          const float* w, float bias, float* plane,
                                                          int64_t mw, int64_t m0, int64_t m1) {
    __m256 wk[9];
    for (int k = 0; k < 9; ++k) wk[k] = _mm256_set1_ps(w[k]);
    const __m256 b = _mm256_set1_ps(bias), zero = _mm256_setzero_ps();
    for (int64_t m = m0; m < m1; ++m) {
        const float* t[9];
        for (int64_t ky = 0; ky < 3; ++ky) {
            const int64_t y = 2 * m + ky - padding;
            const bool inside = y >= 0 && y < ih;
            const float* even = inside ? x_split + 2 * x_half * (y - y0) : zeros;
            t[3 * ky] = even;
            t[3 * ky + 1] = inside ? even + x_half : zeros;
            t[3 * ky + 2] = even + 1;
        }
        float* out = plane + (m - m0) * mw;
        int64_t j = 0;
        for (; j + 32 <= mw; j += 32) {
            __m256 a0 = zero, a1 = zero, a2 = zero, a3 = zero;
            for (int k = 0; k < 9; ++k) {
                const float* row = t[k] + j;
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(row), wk[k], a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(row + 8), wk[k], a1);
                a2 = _mm256_fmadd_ps(_mm256_loadu_ps(row + 16), wk[k], a2);
                a3 = _mm256_fmadd_ps(_mm256_loadu_ps(row + 24), wk[k], a3);
            }
            _mm256_storeu_ps(out + j, _mm256_max_ps(_mm256_add_ps(a0, b), zero));
            _mm256_storeu_ps(out + j + 8, _mm256_max_ps(_mm256_add_ps(a1, b), zero));
            _mm256_storeu_ps(out + j + 16, _mm256_max_ps(_mm256_add_ps(a2, b), zero));
            _mm256_storeu_ps(out + j + 24, _mm256_max_ps(_mm256_add_ps(a3, b), zero));
        }
        for (; j + 8 <= mw; j += 8) {
            __m256 acc = zero;
            for (int k = 0; k < 9; ++k) acc = _mm256_fmadd_ps(_mm256_loadu_ps(t[k] + j), wk[k], acc);
            _mm256_storeu_ps(out + j, _mm256_max_ps(_mm256_add_ps(acc, b), zero));
        }
        for (; j < mw; ++j) {
            float acc = 0.0f;
            for (int k = 0; k < 9; ++k) acc = std::fma(t[k][j], w[k], acc);
            acc += bias;
            out[j] = acc > 0.0f ? acc : 0.0f;
        }
    }
}
#endif

// The output rows and the channels an item of the fused front takes at
// most: the rows of the input and of the first layer they reach stay in a
// core's first caches across the channels, where a whole channel's plane of
// the first layer and the input split once for all passed through the last
// cache. The first layer's row between two bands is made by both, and each
// group splits the input rows again: the least sizes keep either repeat
// small beside an item's work.
constexpr int64_t kFrontRows = 16;
constexpr int64_t kFrontChannels = 64;
constexpr int64_t kFrontLeastRows = 4;
constexpr int64_t kFrontLeastChannels = 8;

// src: kernel0 [3, 3, 1, C], bias0 [C], kernel2 [3, 3, 1, C], bias2 [C] or
// null, x [W, H, 1, N]. An item is a band of output rows of a group of
// channels of one batch entry: the input rows it reaches split once, then
// for each channel its first layer's rows made from them, split and
// convolved as the depthwise node does, each output with the same bits as
// from whole planes.
void front_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
#if defined(__x86_64__) || defined(__i386__)
    const ggml_tensor* w0 = dst->src[0];
    const auto* b0 = static_cast<const float*>(dst->src[1]->data);
    const ggml_tensor* w2 = dst->src[2];
    const auto* b2 = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
    const ggml_tensor* x = dst->src[4];
    const auto padding = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
    const int64_t iw = x->ne[0], ih = x->ne[1], channels = w0->ne[3];
    const int64_t mw = strided_size(iw, padding), mh = strided_size(ih, padding);
    const int64_t ow = dst->ne[0], oh = dst->ne[1];
    const int64_t x_half = mw + 1, m_half = ow + 1;
    const FrontItems items = subsampling_front_items(oh, channels, x->ne[3], nth);
    const int64_t bands = (oh + items.rows - 1) / items.rows;
    const int64_t groups = (channels + items.channels - 1) / items.channels;
    // The first layer's rows a band reaches, and the input rows those reach.
    const int64_t m_rows = 2 * items.rows + 1, x_rows = 2 * m_rows + 1;
    thread_local std::vector<float> x_split, plane, m_split, zeros;
    x_split.resize(static_cast<size_t>(2 * x_half * x_rows));
    // The taps of a padding row read zeros: their products, like the
    // blocked product's over padded patches, add nothing to a sum that is
    // never minus zero.
    zeros.assign(static_cast<size_t>(x_half + 1), 0.0f);
    plane.resize(static_cast<size_t>(mw * m_rows));
    m_split.resize(static_cast<size_t>(2 * m_half * m_rows));
    for (int64_t item = ith; item < bands * groups * x->ne[3]; item += nth) {
        const int64_t band = item % bands, group = item / bands % groups, n = item / (bands * groups);
        const int64_t o0 = band * items.rows, o1 = std::min(oh, o0 + items.rows);
        const int64_t m0 = std::max<int64_t>(0, 2 * o0 - padding), m1 = std::min(mh, 2 * o1 + 1 - padding);
        const int64_t y0 = std::max<int64_t>(0, 2 * m0 - padding), y1 = std::min(ih, 2 * m1 + 1 - padding);
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + n * x->nb[3]);
        split_plane(in + y0 * iw, iw, y1 - y0, padding, x_half, x_split.data());
        const int64_t c1 = std::min(channels, (group + 1) * items.channels);
        for (int64_t c = group * items.channels; c < c1; ++c) {
            const auto* k0 =
                reinterpret_cast<const float*>(static_cast<const char*>(w0->data) + c * w0->nb[3]);
            first_layer_rows(x_split.data(), x_half, y0, ih, padding, zeros.data(), k0, b0[c], plane.data(),
                             mw, m0, m1);
            split_plane(plane.data(), mw, m1 - m0, padding, m_half, m_split.data());
            const auto* k2 =
                reinterpret_cast<const float*>(static_cast<const char*>(w2->data) + c * w2->nb[3]);
            auto* out =
                reinterpret_cast<float*>(static_cast<char*>(dst->data) + c * dst->nb[2] + n * dst->nb[3]);
            depthwise_rows(m_split.data(), m0, mh, m_half, padding, k2, b2 != nullptr ? b2 + c : nullptr, out,
                           ow, o0, o1);
        }
    }
#else
    (void)dst, (void)ith, (void)nth, (void)userdata;
#endif
}

// Nine multiply-adds for each output.
double nine_taps_flops(const ggml_tensor* t) {
    return 18.0 * static_cast<double>(ggml_nelements(t));
}

// Nine for each output of both layers: the first's outputs, of every
// channel, from the input's size.
double front_flops(const ggml_tensor* t) {
    const ggml_tensor* x = t->src[4];
    const auto padding = static_cast<int64_t>(reinterpret_cast<intptr_t>(custom_op_of(t).userdata));
    const int64_t mw = strided_size(x->ne[0], padding), mh = strided_size(x->ne[1], padding);
    return 18.0 * static_cast<double>(mw * mh * t->ne[2] * t->ne[3]) + nine_taps_flops(t);
}

}  // namespace

FrontItems subsampling_front_items(int64_t out_rows, int64_t channels, int64_t batch, int nth) {
    FrontItems items{kFrontRows, kFrontChannels};
    const int64_t wanted = 2 * static_cast<int64_t>(std::max(nth, 1));
    while (items.count(out_rows, channels, batch) < wanted && items.channels > kFrontLeastChannels)
        items.channels /= 2;
    while (items.count(out_rows, channels, batch) < wanted && items.rows > kFrontLeastRows) items.rows /= 2;
    return items;
}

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
    const int64_t ow = strided_size(x->ne[0], padding), oh = strided_size(x->ne[1], padding);
    ggml_tensor* args[] = {kernel, x, bias};
    op_profile::declare_custom(&pooled_node<&node>, "depthwise conv", &nine_taps_flops);
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, x->ne[2], x->ne[3], args,
                                    bias != nullptr ? 3 : 2, &pooled_node<&node>, GGML_N_TASKS_MAX,
                                    reinterpret_cast<void*>(static_cast<intptr_t>(padding)));
    ggml_format_name(y, "depthwise 3x3 s2");
    return y;
}

ggml_tensor* subsampling_front_3x3_s2(ggml_context* ctx, ggml_tensor* kernel0, ggml_tensor* bias0,
                                      ggml_tensor* kernel2, ggml_tensor* bias2, ggml_tensor* x, int padding) {
    const auto three_by_three = [](const ggml_tensor* k, int64_t c) {
        return k != nullptr && k->type == GGML_TYPE_F32 && ggml_is_contiguous(k) && k->ne[0] == 3 &&
               k->ne[1] == 3 && k->ne[2] == 1 && k->ne[3] == c;
    };
    const auto channel_vector = [](const ggml_tensor* b, int64_t c) {
        return b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == c;
    };
    // Apart, the first layer takes the blocked product only over this many
    // channels or more (its columns), whose bits this node gives; fewer take
    // another product's.
    constexpr int64_t kMinChannels = kBlockedProductMinColumns;
    const int64_t c = kernel0->ne[3];
    if (cpu_kernels() == CpuKernels::portable || c < kMinChannels || !three_by_three(kernel0, c) ||
        !three_by_three(kernel2, c) || bias0 == nullptr || !channel_vector(bias0, c) ||
        (bias2 != nullptr && !channel_vector(bias2, c)) || x->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(x) || x->ne[2] != 1 || padding < 0 || padding > 2)
        return nullptr;
    const int64_t mw = strided_size(x->ne[0], padding), mh = strided_size(x->ne[1], padding);
    if (mw < 1 || mh < 1 || mw + 2 * padding < 3 || mh + 2 * padding < 3) return nullptr;
    const int64_t ow = strided_size(mw, padding), oh = strided_size(mh, padding);
    ggml_tensor* args[] = {kernel0, bias0, kernel2, bias2, x};
    op_profile::declare_custom(&pooled_node<&front_node>, "depthwise conv", &front_flops);
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, c, x->ne[3], args, 5, &pooled_node<&front_node>,
                       GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(padding)));
    ggml_format_name(y, "subsampling front 3x3 s2");
    return y;
}

}  // namespace transcribe
