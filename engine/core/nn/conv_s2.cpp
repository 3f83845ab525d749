// Channel-innermost stride-2 convolutions as CPU custom nodes and one product.
#include "engine/core/nn/conv_s2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/conv_s2_rows.h"
#include "engine/core/nn/gelu.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace conv_s2_parts {
namespace {

// The rows [begin, end) of `rows` split into nth near-equal ranges.
void thread_range(int64_t rows, int ith, int nth, int64_t& begin, int64_t& end) {
    const int64_t per = (rows + nth - 1) / nth;
    begin = std::min(rows, per * ith);
    end = std::min(rows, begin + per);
}

float read_f32(const ggml_tensor* t, size_t offset) {
    const char* p = static_cast<const char*>(t->data) + offset;
    if (t->type == GGML_TYPE_F16) return ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(p));
    return *reinterpret_cast<const float*>(p);
}

// out[c] = bias[c] + sum over the nine taps of xs[t] * k[t][c].
__attribute__((target_clones("avx512f", "avx2", "default"))) void taps_row(const float* k, const float* bias,
                                                                           const float* xs, float* out,
                                                                           int64_t c_count) {
    for (int64_t c = 0; c < c_count; ++c) out[c] = bias[c];
    for (int t = 0; t < 9; ++t) {
        const float v = xs[t];
        const float* kt = k + t * c_count;
        for (int64_t c = 0; c < c_count; ++c) out[c] += v * kt[c];
    }
}

#if KELO_CONV_X86
// The same sums with a fused multiply-add per tap, in tap order: four
// vectors of channels stay in registers over the nine taps, where the plain
// loop stores and reloads every output once per tap.
__attribute__((target("avx2,fma"))) void taps_row_avx2(const float* k, const float* bias, const float* xs,
                                                       float* out, int64_t c_count) {
    __m256 v[9];
    for (int t = 0; t < 9; ++t) v[t] = _mm256_set1_ps(xs[t]);
    int64_t c = 0;
    for (; c + 32 <= c_count; c += 32) {
        __m256 a0 = _mm256_loadu_ps(bias + c), a1 = _mm256_loadu_ps(bias + c + 8);
        __m256 a2 = _mm256_loadu_ps(bias + c + 16), a3 = _mm256_loadu_ps(bias + c + 24);
        for (int t = 0; t < 9; ++t) {
            const float* kt = k + t * c_count + c;
            a0 = _mm256_fmadd_ps(v[t], _mm256_loadu_ps(kt), a0);
            a1 = _mm256_fmadd_ps(v[t], _mm256_loadu_ps(kt + 8), a1);
            a2 = _mm256_fmadd_ps(v[t], _mm256_loadu_ps(kt + 16), a2);
            a3 = _mm256_fmadd_ps(v[t], _mm256_loadu_ps(kt + 24), a3);
        }
        _mm256_storeu_ps(out + c, a0);
        _mm256_storeu_ps(out + c + 8, a1);
        _mm256_storeu_ps(out + c + 16, a2);
        _mm256_storeu_ps(out + c + 24, a3);
    }
    for (; c + 8 <= c_count; c += 8) {
        __m256 a = _mm256_loadu_ps(bias + c);
        for (int t = 0; t < 9; ++t) a = _mm256_fmadd_ps(v[t], _mm256_loadu_ps(k + t * c_count + c), a);
        _mm256_storeu_ps(out + c, a);
    }
    for (; c < c_count; ++c) {
        float a = bias[c];
        for (int t = 0; t < 9; ++t) a = std::fma(xs[t], k[t * c_count + c], a);
        out[c] = a;
    }
}

// gelu_erf_rows' exact GELU (the same rational form, operation for
// operation, as its AVX2 loop), four vectors at a time: a vector's long
// chain of dependent steps (the polynomial, the division, the squarings)
// otherwise leaves the units idle between them.
__attribute__((target("avx2"))) void gelu_row_avx2(float* row, int64_t n) {
    const __m256 inv_sqrt2 = _mm256_set1_ps(0.70710678118654752f), half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f), sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    const __m256 a[6] = {_mm256_set1_ps(0.0705230784f), _mm256_set1_ps(0.0422820123f),
                         _mm256_set1_ps(0.0092705272f), _mm256_set1_ps(0.0001520143f),
                         _mm256_set1_ps(0.0002765672f), _mm256_set1_ps(0.0000430638f)};
    constexpr int kLanes = 4;
    int64_t i = 0;
    for (; i + 8 * kLanes <= n; i += 8 * kLanes) {
        __m256 x[kLanes], neg[kLanes], t[kLanes], p[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            x[l] = _mm256_loadu_ps(row + i + 8 * l);
            neg[l] = _mm256_cmp_ps(x[l], zero, _CMP_LT_OQ);
            t[l] = _mm256_mul_ps(_mm256_blendv_ps(x[l], _mm256_xor_ps(x[l], sign), neg[l]), inv_sqrt2);
            p[l] = _mm256_mul_ps(t[l], a[5]);
        }
        for (int k = 4; k >= 0; --k)
            for (int l = 0; l < kLanes; ++l) p[l] = _mm256_mul_ps(_mm256_add_ps(p[l], a[k]), t[l]);
        for (int l = 0; l < kLanes; ++l) {
            __m256 r = _mm256_div_ps(one, _mm256_add_ps(p[l], one));
            r = _mm256_mul_ps(r, r);
            r = _mm256_mul_ps(r, r);
            r = _mm256_mul_ps(r, r);
            r = _mm256_mul_ps(r, r);
            const __m256 erf_abs = _mm256_sub_ps(one, r);
            const __m256 erf = _mm256_blendv_ps(erf_abs, _mm256_xor_ps(erf_abs, sign), neg[l]);
            _mm256_storeu_ps(row + i + 8 * l,
                             _mm256_mul_ps(_mm256_mul_ps(x[l], half), _mm256_add_ps(erf, one)));
        }
    }
    if (i < n) gelu_erf_rows(row + i, row + i, n - i);
}
#endif

// GELU over a made row, with the node's kernels.
void gelu_row(float* row, int64_t n, bool avx2) {
#if KELO_CONV_X86
    if (avx2) {
        gelu_row_avx2(row, n);
        return;
    }
#endif
    (void)avx2;
    gelu_erf_rows(row, row, n);
}

// Stores a finished F32 row at dst in dst's type.
void store_row(const float* row, char* dst, ggml_type type, int64_t n) {
    if (type == GGML_TYPE_F16) {
        ggml_cpu_fp32_to_fp16(row, reinterpret_cast<ggml_fp16_t*>(dst), n);
    } else {
        std::memcpy(dst, row, static_cast<size_t>(n) * sizeof(float));
    }
}

}  // namespace

FirstRows::FirstRows(const ggml_tensor* node)
    : x_(node->src[0]), C_(node->src[1]->ne[3]), avx2_(built_for_avx2(node)) {
    const ggml_tensor* kernel = node->src[1];
    const ggml_tensor* bias = node->src[2];
    thread_local std::vector<float> k, b;
    // Taps outermost so that each tap's weights run along the channels.
    k.resize(static_cast<size_t>(9 * C_));
    b.resize(static_cast<size_t>(C_));
    for (int64_t c = 0; c < C_; ++c) {
        for (int t = 0; t < 9; ++t) {
            k[static_cast<size_t>(t * C_ + c)] =
                read_f32(kernel, (t % 3) * kernel->nb[0] + (t / 3) * kernel->nb[1] +
                                     static_cast<size_t>(c) * kernel->nb[3]);
        }
        b[static_cast<size_t>(c)] = read_f32(bias, static_cast<size_t>(c) * bias->nb[0]);
    }
    k_ = k.data();
    b_ = b.data();
}

void FirstRows::make(int64_t w1, int64_t h1, int64_t n, float* row) const {
    const int64_t W = x_->ne[0], H = x_->ne[1];
    float xs[9];
    for (int t = 0; t < 9; ++t) {
        const int64_t w = 2 * w1 - 1 + t % 3, h = 2 * h1 - 1 + t / 3;
        xs[t] = w < 0 || w >= W || h < 0 || h >= H
                    ? 0.0f
                    : *reinterpret_cast<const float*>(static_cast<const char*>(x_->data) + w * x_->nb[0] +
                                                      h * x_->nb[1] + n * x_->nb[3]);
    }
#if KELO_CONV_X86
    if (avx2_) {
        taps_row_avx2(k_, b_, xs, row, C_);
    } else {
        taps_row(k_, b_, xs, row, C_);
    }
#else
    taps_row(k_, b_, xs, row, C_);
#endif
    gelu_row(row, C_, avx2_);
}

// src: x [W, H, 1, N], kernel [3, 3, 1, C], bias [C]; dst [C, W', H', N].
void first_node(ggml_tensor* dst, int ith, int nth, void*) {
    const int64_t C = dst->ne[0], W1 = dst->ne[1], H1 = dst->ne[2];
    int64_t begin = 0, end = 0;
    thread_range(W1 * H1 * dst->ne[3], ith, nth, begin, end);
    if (begin >= end) return;
    const FirstRows rows(dst);
    std::vector<float> row(static_cast<size_t>(C));
    const size_t row_bytes = static_cast<size_t>(C) * ggml_type_size(dst->type);
    for (int64_t r = begin; r < end; ++r) {
        rows.make(r % W1, (r / W1) % H1, r / (W1 * H1), row.data());
        store_row(row.data(), static_cast<char*>(dst->data) + static_cast<size_t>(r) * row_bytes, dst->type,
                  C);
    }
}

namespace {

// src: x [C, W, H, N] with contiguous rows; dst [9C, W', H', N] of x's type.
void columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const int64_t W1 = dst->ne[1], H1 = dst->ne[2];
    const int64_t W = x->ne[1], H = x->ne[2];
    const size_t tap_bytes = static_cast<size_t>(x->ne[0]) * ggml_type_size(x->type);
    int64_t begin = 0, end = 0;
    thread_range(W1 * H1 * dst->ne[3], ith, nth, begin, end);
    for (int64_t r = begin; r < end; ++r) {
        const int64_t w1 = r % W1, h1 = (r / W1) % H1, n = r / (W1 * H1);
        char* out = static_cast<char*>(dst->data) + static_cast<size_t>(r) * dst->nb[1];
        for (int t = 0; t < 9; ++t, out += tap_bytes) {
            const int64_t w = 2 * w1 - 1 + t % 3, h = 2 * h1 - 1 + t / 3;
            if (w < 0 || w >= W || h < 0 || h >= H) {
                std::memset(out, 0, tap_bytes);
            } else {
                std::memcpy(out,
                            static_cast<const char*>(x->data) + w * x->nb[1] + h * x->nb[2] + n * x->nb[3],
                            tap_bytes);
            }
        }
    }
}

}  // namespace

void bias_gelu_node(ggml_tensor* dst, int ith, int nth, void*) {
    const Sums sums(dst);
    const int64_t C = dst->ne[0], W = dst->ne[1], H = dst->ne[2];
    int64_t begin = 0, end = 0;
    thread_range(ggml_nrows(dst), ith, nth, begin, end);
    if (begin >= end) return;
    std::vector<float> row(static_cast<size_t>(C));
    const auto* b = static_cast<const float*>(dst->src[1]->data);
    const size_t out_bytes = static_cast<size_t>(C) * ggml_type_size(dst->type);
    for (int64_t r = begin; r < end; ++r) {
        sums.add_bias(r % W, (r / W) % H, r / (W * H), b, row.data());
        gelu_row(row.data(), C, built_for_avx2(dst));
        store_row(row.data(), static_cast<char*>(dst->data) + static_cast<size_t>(r) * out_bytes, dst->type,
                  C);
    }
}

namespace {

// src: the sums (see Sums) of [O, W', H', N], bias [O]; dst F32 [H' x O, W',
// N]. A thread takes whole (w', n) columns, whose output block stays in
// cache while its H' rows are scattered into it.
void bias_gelu_by_channel_node(ggml_tensor* dst, int ith, int nth, void*) {
    const Sums sums(dst);
    const int64_t O = dst->src[0]->ne[0], W1 = sums.width(), H1 = sums.height();
    int64_t begin = 0, end = 0;
    thread_range(W1 * dst->ne[2], ith, nth, begin, end);
    if (begin >= end) return;
    std::vector<float> row(static_cast<size_t>(O));
    const auto* b = static_cast<const float*>(dst->src[1]->data);
    for (int64_t u = begin; u < end; ++u) {
        const int64_t w1 = u % W1, n = u / W1;
        float* out = static_cast<float*>(dst->data) + u * H1 * O;
        for (int64_t h1 = 0; h1 < H1; ++h1) {
            sums.add_bias(w1, h1, n, b, row.data());
            gelu_row(row.data(), O, built_for_avx2(dst));
            for (int64_t c = 0; c < O; ++c) out[c * H1 + h1] = row[static_cast<size_t>(c)];
        }
    }
}

}  // namespace

void GeluRows::make(int64_t w, int64_t h, int64_t n, float* row) const {
    sums_.add_bias(w, h, n, b_, row);
    gelu_row(row, C_, avx2_);
}

// Patches as the blocked product's rows (widened as they are packed) and
// the output channels as its columns: the far smaller kernel is what each
// run of patches is swept past, and it stays in the caches, where the
// patches, tens of megabytes, would stream in for every block of channels.
// The product writes its output turned: channels innermost.
ggml_tensor* patch_product(ggml_context* ctx, ggml_tensor* patches, ggml_tensor* k, ggml_type act) {
    ggml_tensor* k32 = k->type == GGML_TYPE_F32 ? k : ggml_cast(ctx, k, GGML_TYPE_F32);
    ColumnFinish turned;
    turned.turned = true;
    if (ggml_tensor* y = blocked_f32_product(ctx, patches, k32, nullptr, turned)) return y;
    return ggml_mul_mat(ctx, k->type == act ? k : ggml_cast(ctx, k, act), patches);
}

namespace {

#if KELO_CONV_X86
// bytes (a multiple of 32) from `from`, or zeros for null, to 32-byte aligned
// to with non-temporal stores.
__attribute__((target("avx2"))) void stream_tap(const char* from, char* to, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 32) {
        const __m256i v = from == nullptr ? _mm256_setzero_si256()
                                          : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(to + i), v);
    }
}
#endif

// dst [9C, W', H', N]: the columns (as columns_node lays them out) of an
// input [C, W, H, N] that rows makes row by row, each made row copied
// straight into the taps that read it. An item is a chunk's pair of input
// rows 2j and 2j + 1: the first is tap row 1 of output row j, the second
// tap row 2 of j and tap row 0 of j + 1, so that every input row is made
// once and every tap written by one item.
template <class Rows>
void made_columns(ggml_tensor* dst, int ith, int nth, const Rows& rows, int64_t W, int64_t H) {
    const int64_t C = dst->ne[0] / 9, W1 = dst->ne[1], H1 = dst->ne[2], N = dst->ne[3];
    const size_t tap_bytes = static_cast<size_t>(C) * ggml_type_size(dst->type);
    std::vector<float> row(static_cast<size_t>(C));
    std::vector<char> made(static_cast<size_t>(W) * tap_bytes);
#if KELO_CONV_X86
    // The columns are many times the caches and read once, by the product:
    // stored past the caches, without first reading in the lines they fill.
    const bool streamed = built_for_avx2(dst) && tap_bytes % 32 == 0 && dst->nb[1] % 32 == 0 &&
                          reinterpret_cast<uintptr_t>(dst->data) % 32 == 0;
#else
    const bool streamed = false;
#endif
    // The made input row (or zeros, for null) into the taps of kernel row kh
    // of output row h1 of chunk n.
    const auto place = [&](const char* input, int64_t n, int64_t h1, int64_t kh) {
        char* out = static_cast<char*>(dst->data) + static_cast<size_t>((n * H1 + h1) * W1) * dst->nb[1] +
                    static_cast<size_t>(3 * kh) * tap_bytes;
        for (int64_t w1 = 0; w1 < W1; ++w1, out += dst->nb[1]) {
            for (int64_t kw = 0; kw < 3; ++kw) {
                const int64_t w = 2 * w1 - 1 + kw;
                char* tap = out + static_cast<size_t>(kw) * tap_bytes;
                const char* from = input == nullptr || w < 0 || w >= W
                                       ? nullptr
                                       : input + static_cast<size_t>(w) * tap_bytes;
#if KELO_CONV_X86
                if (streamed) {
                    stream_tap(from, tap, tap_bytes);
                    continue;
                }
#endif
                if (from == nullptr) {
                    std::memset(tap, 0, tap_bytes);
                } else {
                    std::memcpy(tap, from, tap_bytes);
                }
            }
        }
    };
    RunCounter counter(dst, nth);
    for (int64_t i = ith; i < N * H1; i = counter.next()) {
        const int64_t n = i / H1, j = i % H1;
        if (j == 0) place(nullptr, n, 0, 0);
        for (int64_t h = 2 * j; h <= 2 * j + 1; ++h) {
            if (h >= H) {
                place(nullptr, n, j, 2);
                continue;
            }
            for (int64_t w = 0; w < W; ++w) {
                rows.make(w, h, n, row.data());
                store_row(row.data(), made.data() + static_cast<size_t>(w) * tap_bytes, dst->type, C);
            }
            if (h == 2 * j) {
                place(made.data(), n, j, 1);
            } else {
                place(made.data(), n, j, 2);
                if (j + 1 < H1) place(made.data(), n, j + 1, 0);
            }
        }
    }
#if KELO_CONV_X86
    if (streamed) _mm_sfence();
#endif
}

// src as first_node's; dst the columns of a conv_s2 over first_node's output.
void first_columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    made_columns(dst, ith, nth, FirstRows(dst), half_up(x->ne[0]), half_up(x->ne[1]));
}

// src as bias_gelu_node's; dst the columns of a conv_s2 over its output.
void gelu_columns_node(ggml_tensor* dst, int ith, int nth, void*) {
    const GeluRows rows(dst);
    made_columns(dst, ith, nth, rows, rows.width(), rows.height());
}

// The nodes read F32 tensors as plain arrays.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    if (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t)) return t;
    return ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Nine multiply-adds for each output.
double first_flops(const ggml_tensor* t) {
    return 18.0 * static_cast<double>(ggml_nelements(t));
}

// The same for the first layer's outputs that first_columns_node makes.
double first_columns_flops(const ggml_tensor* t) {
    const ggml_tensor* x = t->src[0];
    return 18.0 * static_cast<double>(t->ne[0] / 9 * half_up(x->ne[0]) * half_up(x->ne[1]) * x->ne[3]);
}

}  // namespace
}  // namespace conv_s2_parts

using namespace conv_s2_parts;

ggml_tensor* conv_s2_first(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                           ggml_type out_type) {
    x = as_f32(ctx, x);
    ggml_tensor* args[] = {x, kernel, as_f32(ctx, bias)};
    op_profile::declare_custom(&pooled_node<&first_node>, "stride-2 conv", &first_flops);
    ggml_tensor* y = ggml_custom_4d(ctx, out_type, kernel->ne[3], half_up(x->ne[0]), half_up(x->ne[1]),
                                    x->ne[3], args, 3, &pooled_node<&first_node>, GGML_N_TASKS_MAX, nullptr);
    record_kernels(y);
    return y;
}

ggml_tensor* conv_s2_columns(ggml_context* ctx, ggml_tensor* x) {
    if (x->nb[0] != ggml_type_size(x->type)) x = ggml_cont(ctx, x);
    ggml_tensor* args[] = {x};
    op_profile::declare_custom(&pooled_node<&columns_node>, "conv columns", nullptr);
    return ggml_custom_4d(ctx, x->type, 9 * x->ne[0], half_up(x->ne[1]), half_up(x->ne[2]), x->ne[3], args, 1,
                          &pooled_node<&columns_node>, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* bias_gelu_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_type out_type) {
    x = as_f32(ctx, x);
    ggml_tensor* args[] = {x, as_f32(ctx, bias)};
    op_profile::declare_custom(&pooled_node<&bias_gelu_node>, "bias and GELU", nullptr);
    ggml_tensor* y = ggml_custom_4d(ctx, out_type, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2,
                                    &pooled_node<&bias_gelu_node>, GGML_N_TASKS_MAX, nullptr);
    record_kernels(y);
    return y;
}

ggml_tensor* conv_s2_columns_of(ggml_context* ctx, ggml_tensor* x) {
    const ggml_custom_op_t made_by = custom_op_of(x).fun;
    ggml_custom_op_t node = nullptr;
    if (made_by == &pooled_node<&first_node>) {
        node = &pooled_node<&first_columns_node>;
        op_profile::declare_custom(node, "stride-2 conv into columns", &first_columns_flops);
    } else if (made_by == &pooled_node<&bias_gelu_node>) {
        node = &pooled_node<&gelu_columns_node>;
        op_profile::declare_custom(node, "bias and GELU into columns", nullptr);
    } else {
        return conv_s2_columns(ctx, x);
    }
    ggml_tensor* args[] = {x->src[0], x->src[1], x->src[2], x->src[3]};
    ggml_tensor* cols = ggml_custom_4d(ctx, x->type, 9 * x->ne[0], half_up(x->ne[1]), half_up(x->ne[2]),
                                       x->ne[3], args, sources(x), node, GGML_N_TASKS_MAX, nullptr);
    for (const int slot : {kKernelsSlot, kSumsWidthSlot, kSumsHeightSlot})
        cols->op_params[slot] = x->op_params[slot];
    return cols;
}

namespace {

// True for a kernel already in the columns' order: [9C, O].
bool arranged(const ggml_tensor* kernel, int64_t channels) {
    return kernel->ne[0] == 9 * channels && ggml_n_dims(kernel) <= 2;
}

ConvSums conv_s2_product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int64_t outputs) {
    const int64_t C = x->ne[0];
    ConvSums s;
    if (pair_product(ctx, x, kernel, outputs, s)) return s;
    ggml_tensor* k = kernel;
    if (!arranged(kernel, C)) {
        // [3, 3, C, O] -> [C, 3, 3, O]: a tap's C weights in a run, as in the columns.
        k = ggml_new_tensor_4d(ctx, x->type, C, 3, 3, kernel->ne[3]);
        k = ggml_reshape_2d(ctx, ggml_cpy(ctx, ggml_permute(ctx, kernel, 1, 2, 0, 3), k), 9 * C,
                            kernel->ne[3]);
    }
    ggml_tensor* cols = conv_s2_columns_of(ctx, x);
    const int64_t W1 = cols->ne[1], H1 = cols->ne[2], N = cols->ne[3];
    ggml_tensor* y = patch_product(ctx, ggml_reshape_2d(ctx, cols, 9 * C, W1 * H1 * N), k, x->type);
    s.first = ggml_reshape_4d(ctx, y, k->ne[1], W1, H1, N);
    s.channels = k->ne[1];
    s.width = W1;
    s.height = H1;
    s.chunks = N;
    return s;
}

// A node of fun over the sums and bias, of type and extents ne.
ggml_tensor* over_sums(ggml_context* ctx, const ConvSums& s, ggml_tensor* bias, ggml_custom_op_t fun,
                       ggml_type type, const int64_t (&ne)[4]) {
    ggml_tensor* args[] = {s.first, as_f32(ctx, bias), s.halves, s.middle};
    ggml_tensor* out = ggml_custom_4d(ctx, type, ne[0], ne[1], ne[2], ne[3], args,
                                      s.halves != nullptr ? 4 : 2, fun, GGML_N_TASKS_MAX, nullptr);
    record_kernels(out);
    out->op_params[kSumsWidthSlot] = static_cast<int32_t>(s.width);
    out->op_params[kSumsHeightSlot] = static_cast<int32_t>(s.height);
    return out;
}

}  // namespace

ggml_tensor* conv_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                     ggml_type out_type) {
    const ConvSums s = conv_s2_product(ctx, x, kernel, bias->ne[0]);
    if (s.halves == nullptr) return bias_gelu_rows(ctx, s.first, bias, out_type);
    op_profile::declare_custom(&pooled_node<&bias_gelu_node>, "bias and GELU", nullptr);
    return over_sums(ctx, s, bias, &pooled_node<&bias_gelu_node>, out_type,
                     {s.channels, s.width, s.height, s.chunks});
}

ggml_tensor* conv_s2_by_channel(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias) {
    const ConvSums s = conv_s2_product(ctx, x, kernel, bias->ne[0]);
    op_profile::declare_custom(&pooled_node<&bias_gelu_by_channel_node>, "bias and GELU", nullptr);
    return over_sums(ctx, s, bias, &pooled_node<&bias_gelu_by_channel_node>, GGML_TYPE_F32,
                     {s.height * s.channels, s.width, s.chunks, 1});
}

}  // namespace transcribe
