// The fused layer norm. Its bits are ggml's: the mean is ggml's sum of the
// row in double, rounded to float; the variance sums the squared deviations
// a vector at a time, in the vector width and order ggml's CPU back end was
// built for (this file is built for the same processor, without fused
// multiply-adds), then the scale, weight and bias each round on their own.
#include "engine/core/nn/layer_norm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

// GCC 12's AVX-512 intrinsics seed their undefined vectors from themselves,
// which its flow analysis takes for an uninitialised read once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

constexpr int64_t kBlockRows = 8;  // rows per item
constexpr int kGroup = 8;          // rows whose sums run side by side

// Σ (x[i] - mean)² / n with y[i] = x[i] - mean, as ggml's CPU back end sums it.
double centred_variance(int64_t n, float* y, const float* x, float mean) {
    int64_t i = 0;
    double sum = 0.0;
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    for (; i + 15 < n; i += 16) {
        const __m512 v = _mm512_sub_ps(_mm512_loadu_ps(x + i), _mm512_set1_ps(mean));
        _mm512_storeu_ps(y + i, v);
        sum += static_cast<double>(_mm512_reduce_add_ps(_mm512_mul_ps(v, v)));
    }
#elif defined(__AVX2__) && defined(__FMA__)
    for (; i + 7 < n; i += 8) {
        __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(mean));
        _mm256_storeu_ps(y + i, v);
        v = _mm256_mul_ps(v, v);
        __m128 h = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_movehdup_ps(h));
        sum += static_cast<double>(_mm_cvtss_f32(h));
    }
#elif defined(__SSE2__)
    for (; i + 3 < n; i += 4) {
        __m128 v = _mm_sub_ps(_mm_loadu_ps(x + i), _mm_set1_ps(mean));
        _mm_storeu_ps(y + i, v);
        v = _mm_mul_ps(v, v);
#if defined(__AVX__)
        v = _mm_add_ps(v, _mm_movehl_ps(v, v));
        v = _mm_add_ss(v, _mm_movehdup_ps(v));
#else
        __m128 t = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
        v = _mm_add_ps(v, t);
        t = _mm_movehl_ps(t, v);
        v = _mm_add_ss(v, t);
#endif
        sum += static_cast<double>(_mm_cvtss_f32(v));
    }
#endif
    for (; i < n; ++i) {
        const float v = x[i] - mean;
        y[i] = v;
        sum += static_cast<double>(v * v);
    }
    return sum / static_cast<double>(n);
}

#pragma GCC diagnostic pop

const float* row_of(const ggml_tensor* t, int64_t r) {
    const int64_t i1 = r % t->ne[1], i2 = r / t->ne[1] % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                          i3 * t->nb[3]);
}

// src: x, then the weight and the bias (or null); dst contiguous, of x's shape.
void layer_norm_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const float eps = *static_cast<const float*>(userdata);
    const ggml_tensor* x = dst->src[0];
    const float* weight = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
    const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    const int64_t items = (rows + kBlockRows - 1) / kBlockRows;
    RunCounter counter(dst, nth);
    for (int64_t item = ith; item < items; item = counter.next()) {
        const int64_t r0 = item * kBlockRows;
        const int count = static_cast<int>(std::min(rows, r0 + kBlockRows) - r0);
        const float* xs[kBlockRows];
        for (int g = 0; g < count; ++g) xs[g] = row_of(x, r0 + g);
        normalise_rows(xs, count, n, weight, bias, eps, static_cast<float*>(dst->data) + r0 * n, n);
    }
}

// F32, contiguous, one value per element of a row of n.
bool fits_row(const ggml_tensor* t, int64_t n) {
    return t == nullptr ||
           (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n && t->ne[0] == n);
}

}  // namespace

void normalise_rows(const float* const* rows, int count, int64_t n, const float* weight, const float* bias,
                    float eps, float* out, int64_t ldo) {
    for (int r0 = 0; r0 < count; r0 += kGroup) {
        const int group = std::min(kGroup, count - r0);
        // Each row's sum in order, the group's chains of additions side by
        // side (a short group sums its first row again).
        const float* xs[kGroup];
        for (int g = 0; g < kGroup; ++g) xs[g] = rows[r0 + (g < group ? g : 0)];
        double sums[kGroup] = {};
        for (int64_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
            for (int g = 0; g < kGroup; ++g) sums[g] += static_cast<double>(xs[g][i]);
        }
        for (int g = 0; g < group; ++g) {
            float* y = out + (r0 + g) * ldo;
            const float mean = static_cast<float>(sums[g]) / static_cast<float>(n);
            const auto variance = static_cast<float>(centred_variance(n, y, xs[g], mean));
            const float scale = 1.0f / std::sqrt(variance + eps);
            for (int64_t i = 0; i < n; ++i) y[i] *= scale;
            if (weight != nullptr)
                for (int64_t i = 0; i < n; ++i) y[i] *= weight[i];
            if (bias != nullptr)
                for (int64_t i = 0; i < n; ++i) y[i] += bias[i];
        }
    }
}

const float* normalised_rows(const ggml_tensor* node, float eps, int64_t r0, int64_t count) {
    const ggml_tensor* x = node->src[0];
    const float* weight = node->src[1] != nullptr ? static_cast<const float*>(node->src[1]->data) : nullptr;
    const float* bias = node->src[2] != nullptr ? static_cast<const float*>(node->src[2]->data) : nullptr;
    const int64_t n = x->ne[0];
    thread_local std::vector<float> normed;
    normed.resize(static_cast<size_t>(count * n));
    // Each row's sums are its own: the groups' rows give the same bits.
    for (int64_t g0 = 0; g0 < count; g0 += kGroup) {
        const int group = static_cast<int>(std::min<int64_t>(kGroup, count - g0));
        const float* rows[kGroup];
        for (int g = 0; g < group; ++g) rows[g] = row_of(x, r0 + g0 + g);
        normalise_rows(rows, group, n, weight, bias, eps, normed.data() + g0 * n, n);
    }
    return normed.data();
}

bool is_fused_layer_norm(const ggml_tensor* t, float* eps) {
    const CustomOp op = custom_op_of(t);
    if (op.fun != &pooled_node<&layer_norm_node>) return false;
    *eps = *static_cast<const float*>(op.userdata);
    return true;
}

ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                              float eps) {
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] < 1 ||
        !fits_row(weight, x->ne[0]) || !fits_row(bias, x->ne[0]) || !(eps >= 0.0f))
        return nullptr;
    ggml_tensor* args[] = {x, weight, bias};
    op_profile::declare_custom(&pooled_node<&layer_norm_node>, "layer norm", nullptr);
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                       &pooled_node<&layer_norm_node>, GGML_N_TASKS_MAX, const_cast<float*>(kept_scale(eps)));
    ggml_set_name(y, "layer norm");
    return y;
}

}  // namespace transcribe
