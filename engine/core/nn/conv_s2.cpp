// Channel-innermost stride-2 convolutions as CPU custom nodes and one product.
#include "engine/core/nn/conv_s2.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/gelu.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/runtime/engine_log.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "engine/core/runtime/weights.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

int64_t half_up(int64_t n) {
    return (n + 1) / 2;
}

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

// Stores a finished F32 row at dst in dst's type.
void store_row(const float* row, char* dst, ggml_type type, int64_t n) {
    if (type == GGML_TYPE_F16) {
        ggml_cpu_fp32_to_fp16(row, reinterpret_cast<ggml_fp16_t*>(dst), n);
    } else {
        std::memcpy(dst, row, static_cast<size_t>(n) * sizeof(float));
    }
}

// src: x [W, H, 1, N], kernel [3, 3, 1, C], bias [C]; dst [C, W', H', N].
void first_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* kernel = dst->src[1];
    const ggml_tensor* bias = dst->src[2];
    const int64_t C = dst->ne[0], W1 = dst->ne[1], H1 = dst->ne[2];
    const int64_t W = x->ne[0], H = x->ne[1];
    int64_t begin = 0, end = 0;
    thread_range(W1 * H1 * dst->ne[3], ith, nth, begin, end);
    if (begin >= end) return;

    // Taps outermost so that each tap's weights run along the channels.
    std::vector<float> k(static_cast<size_t>(9 * C)), b(static_cast<size_t>(C)), row(static_cast<size_t>(C));
    for (int64_t c = 0; c < C; ++c) {
        for (int t = 0; t < 9; ++t) {
            k[static_cast<size_t>(t * C + c)] =
                read_f32(kernel, (t % 3) * kernel->nb[0] + (t / 3) * kernel->nb[1] +
                                     static_cast<size_t>(c) * kernel->nb[3]);
        }
        b[static_cast<size_t>(c)] = read_f32(bias, static_cast<size_t>(c) * bias->nb[0]);
    }
    const size_t row_bytes = static_cast<size_t>(C) * ggml_type_size(dst->type);
    for (int64_t r = begin; r < end; ++r) {
        const int64_t w1 = r % W1, h1 = (r / W1) % H1, n = r / (W1 * H1);
        float xs[9];
        for (int t = 0; t < 9; ++t) {
            const int64_t w = 2 * w1 - 1 + t % 3, h = 2 * h1 - 1 + t / 3;
            xs[t] = w < 0 || w >= W || h < 0 || h >= H
                        ? 0.0f
                        : *reinterpret_cast<const float*>(static_cast<const char*>(x->data) + w * x->nb[0] +
                                                          h * x->nb[1] + n * x->nb[3]);
        }
        taps_row(k.data(), b.data(), xs, row.data(), C);
        gelu_erf_rows(row.data(), row.data(), C);
        store_row(row.data(), static_cast<char*>(dst->data) + static_cast<size_t>(r) * row_bytes, dst->type,
                  C);
    }
}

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

__attribute__((target_clones("avx512f", "avx2", "default"))) void add_row(const float* a, const float* b,
                                                                          float* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

// src: x F32 contiguous [C, ...], bias [C]; dst of x's shape.
void bias_gelu_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* bias = dst->src[1];
    const int64_t C = x->ne[0];
    int64_t begin = 0, end = 0;
    thread_range(ggml_nrows(x), ith, nth, begin, end);
    if (begin >= end) return;
    std::vector<float> row(static_cast<size_t>(C));
    const auto* b = static_cast<const float*>(bias->data);
    const size_t out_bytes = static_cast<size_t>(C) * ggml_type_size(dst->type);
    for (int64_t r = begin; r < end; ++r) {
        add_row(static_cast<const float*>(x->data) + r * C, b, row.data(), C);
        gelu_erf_rows(row.data(), row.data(), C);
        store_row(row.data(), static_cast<char*>(dst->data) + static_cast<size_t>(r) * out_bytes, dst->type,
                  C);
    }
}

// src: x F32 contiguous [O, W', H', N], bias [O]; dst F32 [H' x O, W', N]. A
// thread takes whole (w', n) columns, whose output block stays in cache while
// its H' rows are scattered into it.
void bias_gelu_by_channel_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const ggml_tensor* bias = dst->src[1];
    const int64_t O = x->ne[0], W1 = x->ne[1], H1 = x->ne[2];
    int64_t begin = 0, end = 0;
    thread_range(W1 * x->ne[3], ith, nth, begin, end);
    if (begin >= end) return;
    std::vector<float> row(static_cast<size_t>(O));
    const auto* b = static_cast<const float*>(bias->data);
    for (int64_t u = begin; u < end; ++u) {
        const int64_t w1 = u % W1, n = u / W1;
        float* out = static_cast<float*>(dst->data) + u * H1 * O;
        for (int64_t h1 = 0; h1 < H1; ++h1) {
            add_row(static_cast<const float*>(x->data) + ((n * H1 + h1) * W1 + w1) * O, b, row.data(), O);
            gelu_erf_rows(row.data(), row.data(), O);
            for (int64_t c = 0; c < O; ++c) out[c * H1 + h1] = row[static_cast<size_t>(c)];
        }
    }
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

}  // namespace

ggml_tensor* conv_s2_first(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                           ggml_type out_type) {
    x = as_f32(ctx, x);
    ggml_tensor* args[] = {x, kernel, as_f32(ctx, bias)};
    op_profile::declare_custom(&pooled_node<&first_node>, "stride-2 conv", &first_flops);
    return ggml_custom_4d(ctx, out_type, kernel->ne[3], half_up(x->ne[0]), half_up(x->ne[1]), x->ne[3], args,
                          3, &pooled_node<&first_node>, GGML_N_TASKS_MAX, nullptr);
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
    return ggml_custom_4d(ctx, out_type, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2,
                          &pooled_node<&bias_gelu_node>, GGML_N_TASKS_MAX, nullptr);
}

namespace {

// True for a kernel already in the columns' order: [9C, O].
bool arranged(const ggml_tensor* kernel, int64_t channels) {
    return kernel->ne[0] == 9 * channels && ggml_n_dims(kernel) <= 2;
}

// The product of conv_s2: [O, W', H', N] F32 before bias and GELU.
ggml_tensor* conv_s2_product(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel) {
    const int64_t C = x->ne[0];
    ggml_tensor* k = kernel;
    if (!arranged(kernel, C)) {
        // [3, 3, C, O] -> [C, 3, 3, O]: a tap's C weights in a run, as in the columns.
        k = ggml_new_tensor_4d(ctx, x->type, C, 3, 3, kernel->ne[3]);
        k = ggml_reshape_2d(ctx, ggml_cpy(ctx, ggml_permute(ctx, kernel, 1, 2, 0, 3), k), 9 * C,
                            kernel->ne[3]);
    } else if (kernel->type != x->type) {
        k = ggml_cast(ctx, kernel, x->type);
    }
    ggml_tensor* cols = conv_s2_columns(ctx, x);
    const int64_t W1 = cols->ne[1], H1 = cols->ne[2], N = cols->ne[3];
    ggml_tensor* patches = ggml_reshape_2d(ctx, cols, 9 * C, W1 * H1 * N);
    // The patches as the blocked product's rows (widened as they are packed)
    // and the output channels as its columns: the far smaller kernel is what
    // each run of patches is swept past, and it stays in the caches, where
    // the patches, tens of megabytes, would stream in for every block of
    // channels. The product writes its output turned: channels innermost.
    ggml_tensor* k32 = k->type == GGML_TYPE_F32 ? k : ggml_cast(ctx, k, GGML_TYPE_F32);
    ColumnFinish turned;
    turned.turned = true;
    if (ggml_tensor* y = blocked_f32_product(ctx, patches, k32, nullptr, turned))
        return ggml_reshape_4d(ctx, y, k->ne[1], W1, H1, N);
    ggml_tensor* y = ggml_mul_mat(ctx, k, patches);
    return ggml_reshape_4d(ctx, y, k->ne[1], W1, H1, N);
}

}  // namespace

ggml_tensor* conv_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                     ggml_type out_type) {
    return bias_gelu_rows(ctx, conv_s2_product(ctx, x, kernel), bias, out_type);
}

ggml_tensor* conv_s2_by_channel(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias) {
    ggml_tensor* y = conv_s2_product(ctx, x, kernel);
    ggml_tensor* args[] = {y, as_f32(ctx, bias)};
    op_profile::declare_custom(&pooled_node<&bias_gelu_by_channel_node>, "bias and GELU", nullptr);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[2] * y->ne[0], y->ne[1], y->ne[3], 1, args, 2,
                          &pooled_node<&bias_gelu_by_channel_node>, GGML_N_TASKS_MAX, nullptr);
}

void ConvS2KernelPack::reset() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
}

bool arrange_conv_s2_kernels(ggml_backend_t backend, ggml_type type, const std::vector<ggml_tensor**>& slots,
                             ConvS2KernelPack& pack, const char* who) {
    if (backend == nullptr || (type != GGML_TYPE_F32 && type != GGML_TYPE_F16)) {
        log_printf(kLogError, "%s: conv kernel arrangement: no back end or type %s", who,
                   ggml_type_name(type));
        return false;
    }
    ggml_init_params params{};
    params.mem_size = slots.size() * ggml_tensor_overhead() + 256;
    params.no_alloc = true;
    pack.ctx = ggml_init(params);
    if (pack.ctx == nullptr) {
        log_printf(kLogError, "%s: conv kernel arrangement: ggml_init failed", who);
        return false;
    }
    std::vector<ggml_tensor*> copies;
    for (ggml_tensor** slot : slots) {
        const ggml_tensor* k = *slot;
        if (k->ne[0] != 3 || k->ne[1] != 3) {
            log_printf(kLogError, "%s: conv kernel arrangement: \"%s\" is not 3x3", who, ggml_get_name(k));
            return false;
        }
        ggml_tensor* copy = ggml_new_tensor_2d(pack.ctx, type, 9 * k->ne[2], k->ne[3]);
        ggml_set_name(copy, ggml_get_name(k));
        copies.push_back(copy);
    }
    pack.buffer = ggml_backend_alloc_ctx_tensors(pack.ctx, backend);
    if (pack.buffer == nullptr) {
        log_printf(kLogError, "%s: conv kernel arrangement: buffer alloc failed", who);
        return false;
    }
    ggml_backend_buffer_set_usage(pack.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    std::vector<float> file, ordered;
    std::vector<ggml_fp16_t> half;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor* k = *slots[i];
        if (!read_tensor_f32(k, file)) {
            log_printf(kLogError, "%s: conv kernel arrangement cannot read \"%s\" (type %s)", who,
                       ggml_get_name(k), ggml_type_name(k->type));
            return false;
        }
        // file[kw + 3 kh + 9 c + 9C o] -> ordered[c + C (3 kh + kw) + 9C o]
        const int64_t C = k->ne[2], O = k->ne[3];
        ordered.resize(file.size());
        for (int64_t o = 0; o < O; ++o)
            for (int64_t c = 0; c < C; ++c)
                for (int64_t t = 0; t < 9; ++t)
                    ordered[static_cast<size_t>(c + C * t + 9 * C * o)] =
                        file[static_cast<size_t>(t + 9 * c + 9 * C * o)];
        if (type == GGML_TYPE_F16) {
            half.resize(ordered.size());
            ggml_fp32_to_fp16_row(ordered.data(), half.data(), static_cast<int64_t>(half.size()));
            ggml_backend_tensor_set(copies[i], half.data(), 0, half.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_set(copies[i], ordered.data(), 0, ordered.size() * sizeof(float));
        }
    }
    for (size_t i = 0; i < slots.size(); ++i) *slots[i] = copies[i];
    return true;
}

}  // namespace transcribe
