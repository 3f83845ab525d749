// Channels-first 1-D convolutions: a CPU custom node gathers the columns, one
// product applies the kernel.
#include "engine/core/nn/conv1d_channels_first.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/sigmoid_gate.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The CPU back end's own SiLU over n floats, which its SiLU node runs on each
// row: taken here for the same bits.
extern "C" void ggml_vec_silu_f32(int n, float* y, const float* x);

namespace transcribe {
namespace {

// The node's stride and padding travel in its userdata pointer's value, so
// nothing has to outlive the graph.
constexpr intptr_t kPaddingLimit = 1 << 16;

void* pack_geometry(int stride, int padding) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(stride) * kPaddingLimit + padding);
}

void unpack_geometry(const void* userdata, int64_t& stride, int64_t& padding) {
    const auto v = reinterpret_cast<intptr_t>(userdata);
    stride = v / kPaddingLimit;
    padding = v % kPaddingLimit;
}

// The output frames of a convolution over t_in frames with k taps, `padding`
// zeros before and after.
int64_t output_frames(int64_t t_in, int64_t k, int64_t padding, int64_t stride = 1) {
    return (t_in + 2 * padding - k) / stride + 1;
}

// src: x F32 [IC, T] with contiguous rows; dst [K·IC, T_out] of F32 or F16.
void columns_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    int64_t stride = 1, padding = 0;
    unpack_geometry(userdata, stride, padding);
    const int64_t ic = x->ne[0], t_in = x->ne[1];
    const int64_t k = dst->ne[0] / ic, t_out = dst->ne[1];
    const int64_t per = (t_out + nth - 1) / nth;
    const int64_t begin = std::min(t_out, per * ith), end = std::min(t_out, begin + per);
    std::vector<float> column(static_cast<size_t>(k * ic));
    std::vector<const float*> taps(static_cast<size_t>(k));
    for (int64_t t = begin; t < end; ++t) {
        for (int64_t j = 0; j < k; ++j) {
            const int64_t frame = stride * t + j - padding;
            taps[static_cast<size_t>(j)] =
                frame < 0 || frame >= t_in
                    ? nullptr
                    : reinterpret_cast<const float*>(static_cast<const char*>(x->data) + frame * x->nb[1]);
        }
        float* out = column.data();
        for (int64_t c = 0; c < ic; ++c) {
            for (int64_t j = 0; j < k; ++j) {
                const float* tap = taps[static_cast<size_t>(j)];
                *out++ = tap == nullptr ? 0.0f : tap[c];
            }
        }
        char* row = static_cast<char*>(dst->data) + t * dst->nb[1];
        if (dst->type == GGML_TYPE_F16) {
            ggml_cpu_fp32_to_fp16(column.data(), reinterpret_cast<ggml_fp16_t*>(row), k * ic);
        } else {
            std::copy(column.begin(), column.end(), reinterpret_cast<float*>(row));
        }
    }
}

// out[c] += w[c]·x[c] for c < n: a frame's channels, vectorised.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_tap(const float* w, const float* x,
                                                                          float* out, int64_t n) {
    for (int64_t c = 0; c < n; ++c) out[c] += w[c] * x[c];
}

#if defined(__x86_64__) || defined(__i386__)
// sums[c] = Σ taps[k·n + c]·frames[k·n + c] over k < k_n, from zero in k's
// order, for the first channels (a multiple of eight, returned): add_tap's
// bits, each sum held in a register across the taps instead of stored after
// each.
__attribute__((target("avx2"))) int64_t taps_avx2(const float* taps, const float* frames, int64_t k_n,
                                                  int64_t n, float* sums) {
    int64_t c = 0;
    for (; c + 8 <= n; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int64_t k = 0; k < k_n; ++k)
            acc = _mm256_add_ps(
                acc, _mm256_mul_ps(_mm256_loadu_ps(taps + k * n + c), _mm256_loadu_ps(frames + k * n + c)));
        _mm256_storeu_ps(sums + c, acc);
    }
    return c;
}
#endif

// sums[c] += bias[c], then sums[c] = sums[c]·scale[c] + shift[c], rounded
// after each step as the separate nodes round.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_to(float* sums, const float* bias,
                                                                         int64_t n) {
    for (int64_t c = 0; c < n; ++c) sums[c] += bias[c];
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void affine(float* sums, const float* scale,
                                                                         const float* shift, int64_t n) {
    for (int64_t c = 0; c < n; ++c) {
        const float scaled = sums[c] * scale[c];
        sums[c] = scaled + shift[c];
    }
}

// src: x [C, T, B], kernel [K, C] F32 (each channel's taps side by side);
// dst [C, T_out, B]. The kernel is read tap-major, one tap's channels side by
// side, from a copy each thread makes.
void depthwise_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    int64_t stride = 1, padding = 0;
    unpack_geometry(userdata, stride, padding);
    const int64_t c_all = x->ne[0], t_in = x->ne[1], k_all = w->ne[0];
    const int64_t t_out = dst->ne[1], frames = t_out * dst->ne[2];
    const int64_t per = (frames + nth - 1) / nth;
    const int64_t begin = std::min(frames, per * ith), end = std::min(frames, begin + per);
    if (begin >= end) return;
    thread_local std::vector<float> taps;
    taps.resize(static_cast<size_t>(k_all * c_all));
    const auto* wd = static_cast<const float*>(w->data);
    for (int64_t c = 0; c < c_all; ++c)
        for (int64_t k = 0; k < k_all; ++k) taps[static_cast<size_t>(k * c_all + c)] = wd[c * k_all + k];
    for (int64_t f = begin; f < end; ++f) {
        const int64_t t = f % t_out, b = f / t_out;
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
        std::fill_n(out, c_all, 0.0f);
        for (int64_t k = 0; k < k_all; ++k) {
            const int64_t s = t + k - padding;
            if (s < 0 || s >= t_in) continue;
            const auto* xs = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + s * x->nb[1] +
                                                            b * x->nb[2]);
            add_tap(taps.data() + k * c_all, xs, out, c_all);
        }
    }
}

// The channels a gated item takes: a multiple of every vector width ggml's
// SiLU runs (up to sixteen floats), so that each channel passes the same path
// of its loop as in the SiLU node's whole rows, and wide enough that the
// loops over them, not the calls, take the time. And the output frames it
// takes: the gate of the kernel's reach around them is computed again by the
// item beside it, an eighth more for the conformer's nine taps.
constexpr int64_t kGatedChannels = 256;
constexpr int64_t kGatedFrames = 64;
static_assert(ProductColumns::kSlice % kGatedChannels == 0, "an item's channels lie in one slice");

// src: y [2C, T, B], kernel [K, C] F32, scale and shift [C], bias [C] when
// given as the fifth; dst [C, T_out, B]. An item is a block of channels and
// output frames of one batch entry: the gate of the input frames they reach
// first, then the output frames from it.
// With kAsColumns, dst is [12·C, tiles, 1] instead: the output laid out as
// the columns of a blocked product over it (ProductColumns of C by T_out·B,
// frame t of batch entry b its column b·T_out + t), each frame's channels
// twelve floats apart: an item's channels lie in one slice of the layout.
template <bool kAsColumns>
void gated_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* y = dst->src[0];
    const ggml_tensor* w = dst->src[1];
    const auto* scale = static_cast<const float*>(dst->src[2]->data);
    const auto* shift = static_cast<const float*>(dst->src[3]->data);
    const float* bias = dst->src[4] != nullptr ? static_cast<const float*>(dst->src[4]->data) : nullptr;
    int64_t stride = 1, padding = 0;
    unpack_geometry(userdata, stride, padding);
    const int64_t c_all = y->ne[0] / 2, t_in = y->ne[1], k_all = w->ne[0];
    const int64_t t_out = output_frames(t_in, k_all, padding), batch = y->ne[2];
    const int64_t channel_blocks = (c_all + kGatedChannels - 1) / kGatedChannels;
    const int64_t frame_blocks = (t_out + kGatedFrames - 1) / kGatedFrames;
    const int64_t items = channel_blocks * frame_blocks * batch;
    if (ith >= items) return;
    thread_local std::vector<float> gated, taps, made;
    const ProductColumns layout{c_all, t_out * batch};
    if constexpr (kAsColumns) made.resize(static_cast<size_t>(kGatedChannels));
    gated.resize(static_cast<size_t>((kGatedFrames + k_all - 1) * kGatedChannels));
    taps.resize(static_cast<size_t>(k_all * kGatedChannels));
    float sums[kGatedChannels];
    const CpuKernels kernels = cpu_kernels();
    const auto* wd = static_cast<const float*>(w->data);
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t c0 = (item % channel_blocks) * kGatedChannels;
        const int64_t t0 = (item / channel_blocks) % frame_blocks * kGatedFrames;
        const int64_t b = item / (channel_blocks * frame_blocks);
        const int64_t n = std::min(kGatedChannels, c_all - c0), t1 = std::min(t_out, t0 + kGatedFrames);
        for (int64_t c = 0; c < n; ++c)
            for (int64_t k = 0; k < k_all; ++k)
                taps[static_cast<size_t>(k * n + c)] = wd[(c0 + c) * k_all + k];
        // Input frames s0..s1 (exclusive), the ones the output frames reach.
        const int64_t s0 = std::max<int64_t>(0, t0 - padding);
        const int64_t s1 = std::min(t_in, t1 - 1 + k_all - padding);
        for (int64_t s = s0; s < s1; ++s) {
            const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(y->data) +
                                                             s * y->nb[1] + b * y->nb[2]);
            sigmoid_gate_rows(row + c0, row + c_all + c0, gated.data() + (s - s0) * n, n, kernels);
        }
        for (int64_t t = t0; t < t1; ++t) {
            // The taps whose frames lie inside the input, in order.
            const int64_t k0 = std::max<int64_t>(0, padding - t);
            const int64_t k1 = std::min(k_all, t_in + padding - t);
            const float* first = gated.data() + (t + k0 - padding - s0) * n;
            int64_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
            if (kernels != CpuKernels::portable)
                done = taps_avx2(taps.data() + k0 * n, first, k1 - k0, n, sums);
#endif
            std::fill(sums + done, sums + n, 0.0f);
            for (int64_t k = k0; k < k1; ++k)
                add_tap(taps.data() + k * n + done, first + (k - k0) * n + done, sums + done, n - done);
            if (bias != nullptr) add_to(sums, bias + c0, n);
            affine(sums, scale + c0, shift + c0, n);
            if constexpr (kAsColumns) {
                // The item's channels lie in one slice of the layout, twelve
                // floats apart; the tile's other frames sit beside them.
                float* column = static_cast<float*>(dst->data) + layout.at(c0, b * t_out + t);
                ggml_vec_silu_f32(static_cast<int>(n), made.data(), sums);
                for (int64_t c = 0; c < n; ++c)
                    column[ProductColumns::kTile * c] = made[static_cast<size_t>(c)];
            } else {
                auto* out =
                    reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1] + b * dst->nb[2]);
                ggml_vec_silu_f32(static_cast<int>(n), out + c0, sums);
            }
        }
    }
}

// A multiply-add for each output and tap.
double depthwise_flops(const ggml_tensor* t) {
    return 2.0 * static_cast<double>(t->src[1]->ne[0]) * static_cast<double>(ggml_nelements(t));
}

// The same for the output laid out as columns: C by the input's frames,
// less the kernel's reach past the padding.
double depthwise_columns_flops(const ggml_tensor* t) {
    const ggml_tensor* y = t->src[0];
    int64_t stride = 1, padding = 0;
    unpack_geometry(custom_op_of(t).userdata, stride, padding);
    const int64_t t_out = output_frames(y->ne[1], t->src[1]->ne[0], padding);
    return 2.0 * static_cast<double>(t->src[1]->ne[0]) * static_cast<double>(y->ne[0] / 2 * t_out * y->ne[2]);
}

}  // namespace

ggml_tensor* conv1d_depthwise_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x,
                                             int padding) {
    const int64_t k = kernel->ne[0], c = x->ne[0];
    GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[3] == 1);
    GGML_ASSERT(ggml_nelements(kernel) == k * c && padding >= 0 && padding < kPaddingLimit);
    const int64_t t_out = output_frames(x->ne[1], k, padding);
    GGML_ASSERT(t_out >= 1);
    ggml_tensor* w = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    w = ggml_reshape_2d(ctx, ggml_is_contiguous(w) ? w : ggml_cont(ctx, w), k, c);
    ggml_tensor* args[] = {x, w};
    op_profile::declare_custom(&pooled_node<&depthwise_node>, "depthwise conv", &depthwise_flops);
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, c, t_out, x->ne[2], 1, args, 2, &pooled_node<&depthwise_node>,
                       GGML_N_TASKS_MAX, pack_geometry(1, padding));
    ggml_format_name(y, "depthwise conv");
    return y;
}

ggml_tensor* gated_depthwise_silu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* y, int padding,
                                  ggml_tensor* bias, ggml_tensor* scale, ggml_tensor* shift) {
    const int64_t c = y->ne[0] / 2, k = kernel->ne[0];
    if (y->type != GGML_TYPE_F32 || y->nb[0] != sizeof(float) || y->ne[0] != 2 * c || y->ne[3] != 1 ||
        ggml_nelements(kernel) != k * c || padding < 0 || padding >= kPaddingLimit || !f32_values(scale, c) ||
        !f32_values(shift, c) || (bias != nullptr && !f32_values(bias, c)))
        return nullptr;
    const int64_t t_out = output_frames(y->ne[1], k, padding);
    if (t_out < 1) return nullptr;
    ggml_tensor* w = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    w = ggml_reshape_2d(ctx, ggml_is_contiguous(w) ? w : ggml_cont(ctx, w), k, c);
    ggml_tensor* args[] = {y, w, scale, shift, bias};
    op_profile::declare_custom(&pooled_node<&gated_node<false>>, "depthwise conv", &depthwise_flops);
    ggml_tensor* out =
        ggml_custom_4d(ctx, GGML_TYPE_F32, c, t_out, y->ne[2], 1, args, bias != nullptr ? 5 : 4,
                       &pooled_node<&gated_node<false>>, GGML_N_TASKS_MAX, pack_geometry(1, padding));
    ggml_format_name(out, "gated depthwise conv");
    return out;
}

ggml_tensor* gated_depthwise_silu_columns(ggml_context* ctx, ggml_tensor* gated) {
    const CustomOp op = custom_op_of(gated);
    if (op.fun != &pooled_node<&gated_node<false>>) return nullptr;
    const ProductColumns layout{gated->ne[0], gated->ne[1] * gated->ne[2]};
    ggml_tensor* args[] = {gated->src[0], gated->src[1], gated->src[2], gated->src[3], gated->src[4]};
    op_profile::declare_custom(&pooled_node<&gated_node<true>>, "depthwise conv", &depthwise_columns_flops);
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, ProductColumns::kTile * layout.k_all,
                                      layout.tiles(), 1, 1, args, gated->src[4] != nullptr ? 5 : 4,
                                      &pooled_node<&gated_node<true>>, GGML_N_TASKS_MAX, op.userdata);
    ggml_format_name(out, "gated depthwise conv as columns");
    return out;
}

ggml_tensor* conv1d_columns(ggml_context* ctx, ggml_tensor* x, int64_t k, int stride, int padding,
                            ggml_type type) {
    if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x))
        x = ggml_cont(ctx, ggml_cast(ctx, x, GGML_TYPE_F32));
    const int64_t t_out = output_frames(x->ne[1], k, padding, stride);
    ggml_tensor* args[] = {x};
    op_profile::declare_custom(&pooled_node<&columns_node>, "conv columns", nullptr);
    return ggml_custom_4d(ctx, type, k * x->ne[0], t_out, 1, 1, args, 1, &pooled_node<&columns_node>,
                          GGML_N_TASKS_MAX, pack_geometry(stride, padding));
}

ggml_tensor* conv1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride,
                                   int padding) {
    const int64_t k = kernel->ne[0], ic = kernel->ne[1], oc = kernel->ne[2];
    // Columns in the kernel's type spare the product converting them.
    const ggml_type type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor* cols = conv1d_columns(ctx, x, k, stride, padding, type);
    return mul_mat_w(ctx, ggml_reshape_2d(ctx, kernel, k * ic, oc), cols);
}

}  // namespace transcribe
