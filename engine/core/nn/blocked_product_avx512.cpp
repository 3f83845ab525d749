// The blocked product's AVX-512 kernels: a tile's 32 x 12 sums in 24
// registers of sixteen lanes, the packing of 32 weight rows a slice (16 x 16
// blocks transposed in registers) and the columns' layout in tiles.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "engine/core/nn/blocked_product_kernels.h"

namespace transcribe::blocked_kernels {

#ifdef KELO_PRODUCT_X86
namespace {

// GCC 12's AVX-512 intrinsics seed their undefined vectors from themselves,
// which its flow analysis takes for an uninitialised read once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define KELO_AVX512 __attribute__((target("avx512f,fma")))

// sums[j][r] (+)= Σ_k packed[32·k + r] · x[12·k + j] for r < 32 and j < N.
// The whole tile is one part.
template <int N>
KELO_AVX512 void tile(const float* packed, int64_t kc, const float* x, const TileSums& s, int64_t) {
    __m512 lo[N], hi[N];
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        lo[j] = s.first ? _mm512_setzero_ps() : _mm512_load_ps(s.partial + kRows * j);
        hi[j] = s.first ? _mm512_setzero_ps() : _mm512_load_ps(s.partial + kRows * j + 16);
    }
#pragma GCC unroll 4
    for (int64_t k = 0; k < kc; ++k) {
        const __m512 w0 = _mm512_load_ps(packed + kRows * k);
        const __m512 w1 = _mm512_load_ps(packed + kRows * k + 16);
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            const __m512 xj = _mm512_set1_ps(x[kColumns * k + j]);
            lo[j] = _mm512_fmadd_ps(w0, xj, lo[j]);
            hi[j] = _mm512_fmadd_ps(w1, xj, hi[j]);
        }
    }
    if (!s.last) {
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            _mm512_store_ps(s.partial + kRows * j, lo[j]);
            _mm512_store_ps(s.partial + kRows * j + 16, hi[j]);
        }
        return;
    }
    if (s.bias != nullptr) {
        const __m512 b0 = _mm512_maskz_loadu_ps(s.low, s.bias),
                     b1 = _mm512_maskz_loadu_ps(s.high, s.bias + 16);
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            lo[j] = _mm512_add_ps(lo[j], b0);
            hi[j] = _mm512_add_ps(hi[j], b1);
        }
    }
    if (s.column_bias != nullptr) {
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            const __m512 b = _mm512_set1_ps(s.column_bias[j]);
            lo[j] = _mm512_add_ps(lo[j], b);
            hi[j] = _mm512_add_ps(hi[j], b);
        }
    }
    if (s.relu) {
        // vmaxps gives its second operand for a NaN or a zero of either
        // sign, as ggml's (x > 0 ? x : 0) does.
        const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            lo[j] = _mm512_max_ps(lo[j], zero);
            hi[j] = _mm512_max_ps(hi[j], zero);
        }
    }
    if (s.scale != nullptr) {
        // Rounded on its own, as ggml's scale is: a multiply written with its
        // rounding is never fused into the residual's addition.
        constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        const __m512 f = _mm512_set1_ps(*s.scale);
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            lo[j] = _mm512_mul_round_ps(lo[j], f, kNearest);
            hi[j] = _mm512_mul_round_ps(hi[j], f, kNearest);
        }
    }
    if (s.residual != nullptr) {
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            lo[j] = _mm512_add_ps(_mm512_maskz_loadu_ps(s.low, s.residual + j * s.column_step), lo[j]);
            hi[j] = _mm512_add_ps(_mm512_maskz_loadu_ps(s.high, s.residual + j * s.column_step + 16), hi[j]);
        }
    }
    if (s.row_step == 1) {
#pragma GCC unroll 12
        for (int j = 0; j < N; ++j) {
            _mm512_mask_storeu_ps(s.c + j * s.column_step, s.low, lo[j]);
            _mm512_mask_storeu_ps(s.c + j * s.column_step + 16, s.high, hi[j]);
        }
        activate(s, N);
        return;
    }
    if (s.activation != Activation::none) {
        // Laid out as columns: the activation on each column's sums first.
        alignas(64) float sums[kRows];
        for (int j = 0; j < N; ++j) {
            _mm512_store_ps(sums, lo[j]);
            _mm512_store_ps(sums + 16, hi[j]);
            activate_rows(s.activation, sums, s.rows);
            float* c = s.c + j * s.column_step;
            for (int64_t r = 0; r < s.rows; ++r) c[r * s.row_step] = sums[r];
        }
        return;
    }
    // A turned output: each vector's sixteen rows lie row_step apart.
    const __m512i rows =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(static_cast<int32_t>(s.row_step)));
#pragma GCC unroll 12
    for (int j = 0; j < N; ++j) {
        _mm512_mask_i32scatter_ps(s.c + j * s.column_step, s.low, rows, lo[j], 4);
        _mm512_mask_i32scatter_ps(s.c + j * s.column_step + 16 * s.row_step, s.high, rows, hi[j], 4);
    }
}

// Sixteen values from p as F32; F16 and BF16 are widened exactly.
KELO_AVX512 __m512 load_16(const float* p) {
    return _mm512_loadu_ps(p);
}
KELO_AVX512 __m512 load_16(const ggml_fp16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
KELO_AVX512 __m512 load_16(const ggml_bf16_t* p) {
    const __m512i halves = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_slli_epi32(halves, 16));
}

// out[ldo·k + r] = src[r·lds + k] for r < rows (zero for the others up to
// 16) and k < 16, stored where the mask allows: a 16 x 16 block transposed in
// registers.
template <class S>
KELO_AVX512 void transpose_16(const S* src, int64_t lds, int64_t rows, float* out, int64_t ldo,
                              __mmask16 mask) {
    __m512 r[16], t[16], u[16];
    for (int i = 0; i < 16; ++i) r[i] = i < rows ? load_16(src + i * lds) : _mm512_setzero_ps();
    for (int i = 0; i < 8; ++i) {  // pairs of rows interleaved within each 128-bit lane
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i) {  // u[4i + m], lane L: k = 4L + m of rows 4i .. 4i + 3
        u[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        u[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
        u[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        u[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    for (int m = 0; m < 4; ++m) {  // lane L of the four row groups side by side
        const __m512 even01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);
        const __m512 odd01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);
        const __m512 even23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
        const __m512 odd23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);
        _mm512_mask_storeu_ps(out + ldo * m, mask, _mm512_shuffle_f32x4(even01, even23, 0x88));
        _mm512_mask_storeu_ps(out + ldo * (4 + m), mask, _mm512_shuffle_f32x4(odd01, odd23, 0x88));
        _mm512_mask_storeu_ps(out + ldo * (8 + m), mask, _mm512_shuffle_f32x4(even01, even23, 0xDD));
        _mm512_mask_storeu_ps(out + ldo * (12 + m), mask, _mm512_shuffle_f32x4(odd01, odd23, 0xDD));
    }
}

#pragma GCC diagnostic pop

template <int... N>
constexpr auto tiles(std::integer_sequence<int, N...>) {
    return std::array<Tile, sizeof...(N)>{&tile<N + 1>...};
}
constexpr auto kTiles = tiles(std::make_integer_sequence<int, kColumns>{});

// packed[32·k + r] = w[r·ldw + k0 + k] for k < kc, zero for the rows past
// `rows`; F16 and BF16 weights are widened to F32, which holds each exactly.
template <class W>
void pack_slice(const void* weights, int64_t ldw, int64_t rows, int64_t k0, int64_t kc, float* packed) {
    const auto* w = static_cast<const W*>(weights);
    int64_t k = 0;
    if (rows == kRows)
        for (; k + 16 <= kc; k += 16) {
            transpose_16(w + k0 + k, ldw, 16, packed + kRows * k, kRows, 0xFFFF);
            transpose_16(w + 16 * ldw + k0 + k, ldw, 16, packed + kRows * k + 16, kRows, 0xFFFF);
        }
    for (; k < kc; ++k) {
        float* out = packed + kRows * k;
        for (int64_t r = 0; r < kRows; ++r) out[r] = r < rows ? widened(w[r * ldw + k0 + k]) : 0.0f;
    }
}

// packed[32·k + r] = w[(k0 + k)·ldk + r], zero for the rows past `rows`:
// weights whose rows lie side by side and whose k lie ldk apart, as a
// channels-major image read as pixels by channels.
void pack_slice_across(const void* weights, int64_t ldk, int64_t rows, int64_t k0, int64_t kc,
                       float* packed) {
    const auto* w = static_cast<const float*>(weights);
    for (int64_t k = 0; k < kc; ++k) {
        const float* src = w + (k0 + k) * ldk;
        float* out = packed + kRows * k;
        for (int64_t r = 0; r < kRows; ++r) out[r] = r < rows ? src[r] : 0.0f;
    }
}

// Tile i of a batch entry's columns (n of them, the first at xs, ldx apart)
// into entry, the entry's tiles: x[12i + j][k] at slice_of_tile(i, k0, kc) +
// 12·(k - k0) + j, zero for the columns past n.
void lay_out_tile(const float* xs, int64_t ldx, int64_t n, int64_t k_all, int64_t i, int64_t tiles,
                  float* entry) {
    for (int64_t k0 = 0; k0 < k_all; k0 += kSlice) {
        const int64_t kc = std::min(kSlice, k_all - k0);
        float* out = entry + slice_of_tile(i, k0, kc, tiles);
        int64_t k = 0;
        for (; k + 16 <= kc; k += 16) transpose_16(xs + k0 + k, ldx, n, out + kColumns * k, kColumns, 0x0FFF);
        for (; k < kc; ++k)
            for (int64_t j = 0; j < kColumns; ++j)
                out[kColumns * k + j] = j < n ? xs[j * ldx + k0 + k] : 0.0f;
    }
}

}  // namespace

constexpr KernelSet kAvx512{kTiles,
                            &pack_slice<float>,
                            &pack_slice<ggml_fp16_t>,
                            &pack_slice<ggml_bf16_t>,
                            &pack_slice_across,
                            &lay_out_tile,
                            1};

#endif  // KELO_PRODUCT_X86

}  // namespace transcribe::blocked_kernels
