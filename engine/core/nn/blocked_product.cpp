// The blocked F32 product: a ggml custom node whose threads take items of 32
// weight rows by a run of columns, of one batch entry. For each slice of
// kSlice along K an item packs its rows transposed (a vector holds one k of 32
// rows) and sweeps its columns twelve at a time past them.
#include "engine/core/nn/blocked_product.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/pooled_node.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_PRODUCT_X86 1
#endif

namespace transcribe {

#ifdef KELO_PRODUCT_X86
namespace {

constexpr int64_t kRows = 32;    // weight rows per item: two vectors
constexpr int kColumns = 12;     // columns per tile: 24 sums in registers
constexpr int64_t kSlice = 256;  // k per packed slice: 32 KB, kept in the first-level cache
constexpr int64_t kMinColumns = 32;

// GCC 12's AVX-512 intrinsics seed their undefined vectors from themselves,
// which its flow analysis takes for an uninitialised read once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define KELO_AVX512 __attribute__((target("avx512f,fma")))

// c[j·ldc + r] (+)= Σ_k packed[32·k + r] · x[j·ldx + k] for r < 32 (stored
// where the masks allow) and j < N, plus bias[r] after the sum when a bias is
// given (the last slice's call).
template <int N>
KELO_AVX512 void tile(const float* packed, int64_t kc, const float* x, int64_t ldx, float* c, int64_t ldc,
                      bool first, __mmask16 low, __mmask16 high, const float* bias) {
    __m512 lo[N], hi[N];
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        lo[j] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(low, c + j * ldc);
        hi[j] = first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(high, c + j * ldc + 16);
    }
#pragma GCC unroll 4
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 w0 = _mm512_load_ps(packed + kRows * k);
        const __m512 w1 = _mm512_load_ps(packed + kRows * k + 16);
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            const __m512 xj = _mm512_set1_ps(x[j * ldx + k]);
            lo[j] = _mm512_fmadd_ps(w0, xj, lo[j]);
            hi[j] = _mm512_fmadd_ps(w1, xj, hi[j]);
        }
    }
    if (bias != nullptr) {
        const __m512 b0 = _mm512_maskz_loadu_ps(low, bias), b1 = _mm512_maskz_loadu_ps(high, bias + 16);
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            lo[j] = _mm512_add_ps(lo[j], b0);
            hi[j] = _mm512_add_ps(hi[j], b1);
        }
    }
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        _mm512_mask_storeu_ps(c + j * ldc, low, lo[j]);
        _mm512_mask_storeu_ps(c + j * ldc + 16, high, hi[j]);
    }
}

#pragma GCC diagnostic pop

using Tile = void (*)(const float*, int64_t, const float*, int64_t, float*, int64_t, bool, __mmask16,
                      __mmask16, const float*);

template <int... N>
constexpr auto tiles(std::integer_sequence<int, N...>) {
    return std::array<Tile, sizeof...(N)>{&tile<N + 1>...};
}
constexpr auto kTiles = tiles(std::make_integer_sequence<int, kColumns>{});

float widened(float v) {
    return v;
}
float widened(ggml_bf16_t v) {
    return ggml_bf16_to_fp32(v);
}

// packed[32·k + r] = w[r·ldw + k0 + k] for k < kc, zero for the rows past
// `rows`; BF16 weights are widened to F32, which holds each exactly.
template <class W>
void pack_slice(const void* weights, int64_t ldw, int64_t rows, int64_t k0, int64_t kc, float* packed) {
    const auto* w = static_cast<const W*>(weights);
    for (int64_t k = 0; k < kc; ++k) {
        float* out = packed + kRows * k;
        for (int64_t r = 0; r < kRows; ++r) out[r] = r < rows ? widened(w[r * ldw + k0 + k]) : 0.0f;
    }
}

__mmask16 rows_mask(int64_t rows) {
    return rows >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << rows) - 1u);
}

void product_node(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const auto* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const int64_t k_all = w->ne[0], oc = w->ne[1], t_all = x->ne[1];
    const size_t w_size = ggml_type_size(w->type);
    const int64_t ldw = static_cast<int64_t>(w->nb[1] / w_size);
    const auto pack = w->type == GGML_TYPE_BF16 ? &pack_slice<ggml_bf16_t> : &pack_slice<float>;
    const int64_t ldx = static_cast<int64_t>(x->nb[1] / sizeof(float));
    const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));

    // Items: a batch entry's row blocks by runs of columns, at least four per
    // thread when the rows alone give fewer. Each thread starts on the item
    // of its index and then takes the next one not yet taken, so a thread
    // slowed by other work holds the node up by one item at most.
    const int64_t batch = x->ne[2];
    const int64_t blocks = (oc + kRows - 1) / kRows;
    const int64_t runs = std::clamp<int64_t>((4 * nth + blocks * batch - 1) / (blocks * batch), 1,
                                             std::max<int64_t>(t_all / kMinColumns, 1));
    const int64_t run_width = (t_all + runs - 1) / runs;
    alignas(64) static thread_local float packed[kRows * kSlice];
    RunCounter counter(dst, nth);
    for (int64_t i = ith; i < batch * blocks * runs; i = counter.next()) {
        const int64_t b = i / (blocks * runs), item = i % (blocks * runs);
        const char* wd = static_cast<const char*>(w->data) + b * static_cast<int64_t>(w->nb[2]);
        const float* xd =
            static_cast<const float*>(x->data) + b * static_cast<int64_t>(x->nb[2] / sizeof(float));
        float* cd = static_cast<float*>(dst->data) + b * static_cast<int64_t>(dst->nb[2] / sizeof(float));
        const int64_t row0 = (item / runs) * kRows;
        const int64_t rows = std::min(kRows, oc - row0);
        const int64_t t0 = (item % runs) * run_width;
        const int64_t t1 = std::min(t_all, t0 + run_width);
        const __mmask16 low = rows_mask(rows), high = rows_mask(std::max<int64_t>(rows - 16, 0));
        for (int64_t k0 = 0; k0 < k_all; k0 += kSlice) {
            const int64_t kc = std::min(kSlice, k_all - k0);
            const float* last_bias = bias != nullptr && k0 + kc == k_all ? bias + row0 : nullptr;
            pack(wd + row0 * static_cast<int64_t>(w->nb[1]), ldw, rows, k0, kc, packed);
            for (int64_t t = t0; t < t1; t += kColumns) {
                const auto n = static_cast<size_t>(std::min<int64_t>(kColumns, t1 - t));
                kTiles[n - 1](packed, kc, xd + t * ldx + k0, ldx, cd + t * ldc + row0, ldc, k0 == 0, low,
                              high, last_bias);
            }
        }
    }
}

// Rows of contiguous elements of the type, on whole elements.
bool rows_of(const ggml_tensor* t, ggml_type type) {
    const size_t size = ggml_type_size(type);
    return t->type == type && t->nb[0] == size && t->nb[1] % size == 0 && t->nb[2] % size == 0 &&
           t->ne[3] == 1;
}

}  // namespace

ggml_tensor* blocked_f32_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
    static const bool avx512 = __builtin_cpu_supports("avx512f") != 0;
    if (!avx512 || !(rows_of(w, GGML_TYPE_F32) || rows_of(w, GGML_TYPE_BF16)) || !rows_of(x, GGML_TYPE_F32) ||
        x->ne[0] != w->ne[0] || x->ne[1] < kMinColumns || x->ne[2] != w->ne[2])
        return nullptr;
    if (!fits_row_bias(bias, w->ne[1])) return nullptr;
    ggml_tensor* args[] = {w, x, bias};
    ggml_tensor* y =
        ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], 1, args, bias != nullptr ? 3 : 2,
                       &pooled_node<&product_node>, GGML_N_TASKS_MAX, nullptr);
    ggml_format_name(y, "f32 product");
    return y;
}

#else

ggml_tensor* blocked_f32_product(ggml_context*, ggml_tensor*, ggml_tensor*, ggml_tensor*) {
    return nullptr;
}

#endif  // KELO_PRODUCT_X86

}  // namespace transcribe
