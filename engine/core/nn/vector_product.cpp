// A few columns through the CPU back end's dot products, row block by row block.
#include "engine/core/nn/vector_product.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace transcribe {
namespace {

constexpr int64_t kMaxColumns = 8;
// An item is a whole number of cache lines of each output column (16 rows)
// and at least 20 KB of weights: each item a thread takes starts a new stream
// of reads, and items of 16 Q5_K rows of 512 (5.5 KB) made the product a
// quarter to a half slower. F32 rows of 512 values make items of 16 rows, so
// that a decoder's smallest matrices (512 rows) still make 32 items: on a
// busy machine the threads that have the CPU then take over the share of one
// the kernel has set aside, where items of 64 rows made only 8, one for each
// thread.
constexpr int64_t kLineRows = 16;
constexpr int64_t kItemBytes = 20 << 10;

int64_t item_rows(size_t row_bytes) {
    const int64_t line_bytes = kLineRows * static_cast<int64_t>(row_bytes);
    return kLineRows * std::max<int64_t>(1, (kItemBytes + line_bytes - 1) / line_bytes);
}

// The slot of the node's op_params that asks for the Q8_0 kernel below.
constexpr int kQ8Slot = 7;

// A Q8_0 block: its F16 scale, then 32 signed bytes.
constexpr int64_t kQ8Bytes = 34;

#if defined(__x86_64__) || defined(__i386__)
#define KELO_VP_AVX2 __attribute__((target("avx2,fma,f16c")))

KELO_VP_AVX2 inline float q8_scale(const char* block) {
    uint16_t h = 0;
    std::memcpy(&h, block, sizeof h);
    return _cvtsh_ss(h);
}

// The CPU back end's AVX2 sum of one block's 32 products, in eight lanes of
// four: exact integers, so any instruction that sums them gives these.
KELO_VP_AVX2 inline __m256 q8_block_sums(const char* xb, const char* yb) {
    const __m256i qx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 2));
    const __m256i qy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yb + 2));
    const __m256i dot = _mm256_maddubs_epi16(_mm256_sign_epi8(qx, qx), _mm256_sign_epi8(qy, qx));
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(_mm256_set1_epi16(1), dot));
}

KELO_VP_AVX2 inline float lanes_sum(__m256 x) {
    __m128 r = _mm256_extractf128_ps(x, 1);
    r = _mm_add_ps(r, _mm256_castps256_ps128(x));
    r = _mm_add_ps(r, _mm_movehl_ps(r, r));
    r = _mm_add_ss(r, _mm_movehdup_ps(r));
    return _mm_cvtss_f32(r);
}

// out[i] = row i · y over blocks Q8_0 blocks, for four rows row_bytes apart:
// each row's sum as the CPU back end's AVX2 dot product takes it (one chain
// of multiply-adds over the blocks, then its lanes), the four chains side by
// side so that each block's loads overlap the others' arithmetic instead of
// waiting on one chain.
KELO_VP_AVX2 void q8_0_dot4(const char* rows, size_t row_bytes, const char* y, int64_t blocks, float* out) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    // Four rows read side by side are four short streams, which the
    // processor's own prefetching does not follow as it follows one row after
    // another: the rows two groups on are fetched, a share with each block.
    const char* ahead = rows + 8 * row_bytes;
    const int64_t share = ((4 * static_cast<int64_t>(row_bytes) + blocks - 1) / blocks + 63) / 64 * 64;
    for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t at = b * share; at < (b + 1) * share; at += 64) _mm_prefetch(ahead + at, _MM_HINT_T0);
        const char* yb = y + b * kQ8Bytes;
        const float dy = q8_scale(yb);
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const char* xb = rows + i * row_bytes + b * kQ8Bytes;
            const __m256 d = _mm256_set1_ps(q8_scale(xb) * dy);
            acc[i] = _mm256_fmadd_ps(d, q8_block_sums(xb, yb), acc[i]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = lanes_sum(acc[i]);
}
#endif

void product_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const int64_t k = w->ne[0], oc = w->ne[1], columns = x->ne[1];
    const int64_t rows = item_rows(w->nb[1]);
    const int64_t items = (oc + rows - 1) / rows;
    RunCounter counter(dst, nth);
    if (ith >= items) return;

    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(w->type);
    const ggml_type dot_type = traits->vec_dot_type;
    // The columns in the dot product's type: converted by each call for
    // itself, K values against its items' rows of K.
    const char* xq = static_cast<const char*>(x->data);
    size_t x_row = x->nb[1];
    thread_local std::vector<char> converted;
    if (dot_type != GGML_TYPE_F32) {
        x_row = ggml_row_size(dot_type, k);
        converted.resize(x_row * static_cast<size_t>(columns));
        const ggml_from_float_t from_float = ggml_get_type_traits_cpu(dot_type)->from_float;
        for (int64_t c = 0; c < columns; ++c)
            from_float(reinterpret_cast<const float*>(xq + c * x->nb[1]), converted.data() + c * x_row, k);
        xq = converted.data();
    }
    const auto* wd = static_cast<const char*>(w->data);
    auto* yd = static_cast<char*>(dst->data);
    auto put = [&](int64_t c, int64_t r, float sum) {
        reinterpret_cast<float*>(yd + c * dst->nb[1])[r] = bias != nullptr ? sum + bias[r] : sum;
    };
    for (int64_t item = ith; item < items; item = counter.next()) {
        int64_t r = item * rows;
        const int64_t end = std::min(oc, (item + 1) * rows);
#if defined(__x86_64__) || defined(__i386__)
        if (dst->op_params[kQ8Slot] != 0) {
            for (; r + 4 <= end; r += 4) {
                for (int64_t c = 0; c < columns; ++c) {
                    float sums[4];
                    q8_0_dot4(wd + r * w->nb[1], w->nb[1], xq + c * x_row, k / 32, sums);
                    for (int i = 0; i < 4; ++i) put(c, r + i, sums[i]);
                }
            }
        }
#endif
        for (; r < end; ++r) {
            const char* row = wd + r * w->nb[1];
            for (int64_t c = 0; c < columns; ++c) {
                float sum = 0.0f;
                traits->vec_dot(static_cast<int>(k), &sum, 0, row, 0, xq + c * x_row, 0, 1);
                put(c, r, sum);
            }
        }
    }
}

}  // namespace

ggml_tensor* vector_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
    if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] || x->ne[1] < 1 ||
        x->ne[1] > kMaxColumns || x->ne[2] != 1 || x->ne[3] != 1 || w->ne[2] != 1 || w->ne[3] != 1 ||
        w->nb[0] != ggml_type_size(w->type) || w->nb[1] < ggml_row_size(w->type, w->ne[0]))
        return nullptr;
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(w->type);
    if (traits == nullptr || traits->vec_dot == nullptr || traits->nrows != 1) return nullptr;
    const ggml_type dot_type = traits->vec_dot_type;
    if (w->ne[0] % ggml_blck_size(w->type) != 0 || w->ne[0] % ggml_blck_size(dot_type) != 0) return nullptr;
    if (dot_type != GGML_TYPE_F32 && ggml_get_type_traits_cpu(dot_type)->from_float == nullptr)
        return nullptr;
    if (!fits_row_bias(bias, w->ne[1])) return nullptr;
    ggml_tensor* args[] = {w, x, bias};
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], 1, 1, args, bias != nullptr ? 3 : 2,
                       &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    // Q8_0 weights take four rows at a time where the CPU back end's own dot
    // product is the AVX2 one, whose bits each row's sum keeps.
    y->op_params[kQ8Slot] = w->type == GGML_TYPE_Q8_0 && dot_type == GGML_TYPE_Q8_0 &&
                                    ggml_type_size(GGML_TYPE_Q8_0) == static_cast<size_t>(kQ8Bytes) &&
                                    ggml_cpu_has_avx2() != 0 && cpu_kernels() != CpuKernels::portable
                                ? 1
                                : 0;
    ggml_format_name(y, "vector product");
    return y;
}

}  // namespace transcribe
