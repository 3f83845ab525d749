// The blocked product's AVX2 kernels, the same sums with eight lanes: a tile
// is swept as four quarters of 16 rows by 6 columns, each quarter's 12 sums
// in vector registers. Where the packed slice does not fit in the first-level
// cache beside a tile but a run's tiles fit in the second-level one, all of a
// run's tiles are swept past the first 16 packed rows and then past the other
// 16; otherwise each tile past both halves in turn. Each sum takes its
// products over K in the same order and with the same roundings as the
// AVX-512 kernel's, so the two give the same bits. The packing of the weights
// and the columns' layout in tiles transpose 8 x 8 blocks in registers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "engine/core/nn/blocked_product_kernels.h"

namespace transcribe::blocked_kernels {

#ifdef KELO_PRODUCT_X86
namespace {

#define KELO_AVX2 __attribute__((target("avx2,fma,f16c")))

// A mask of the first n (0 .. 8) of eight lanes.
KELO_AVX2 __m256i first_lanes(int64_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(n)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
KELO_AVX2 __m256 load_first(const float* p, int64_t n, __m256i mask) {
    return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
}
KELO_AVX2 void store_first(float* p, __m256 v, int64_t n, __m256i mask) {
    if (n >= 8)
        _mm256_storeu_ps(p, v);
    else if (n > 0)
        _mm256_maskstore_ps(p, mask, v);
}

// r[i] lane k to r[k] lane i: an 8 x 8 block transposed in registers.
KELO_AVX2 inline void transpose_8_in_registers(__m256 r[8]) {
    __m256 t[8], u[8];
    for (int i = 0; i < 4; ++i) {  // pairs of rows interleaved within each 128-bit lane
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {  // u[4i + m]: k = m (low lane) and 4 + m (high) of rows 4i .. 4i + 3
        u[4 * i] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
        u[4 * i + 1] = _mm256_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
        u[4 * i + 2] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
        u[4 * i + 3] = _mm256_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
    }
    for (int m = 0; m < 4; ++m) {
        r[m] = _mm256_permute2f128_ps(u[m], u[4 + m], 0x20);
        r[4 + m] = _mm256_permute2f128_ps(u[m], u[4 + m], 0x31);
    }
}

// The first n (up to 8) rows of M columns' sums, column j's in v[j], at
// c + r·row_step, each row's M sums side by side.
template <int M>
KELO_AVX2 void store_turned(const __m256* v, int64_t n, float* c, int64_t row_step) {
    __m256 r[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = j < M ? v[j] : _mm256_setzero_ps();
    transpose_8_in_registers(r);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        if (i >= n) break;
        float* p = c + i * row_step;
        if constexpr (M == 6) {
            _mm_storeu_ps(p, _mm256_castps256_ps128(r[i]));
            _mm_storel_pi(reinterpret_cast<__m64*>(p + 4), _mm256_extractf128_ps(r[i], 1));
        } else {
            _mm256_maskstore_ps(p, first_lanes(M), r[i]);
        }
    }
}

// Rows 16·half .. 16·half + 15 by the M columns from c0 of a tile's sums.
template <int M>
KELO_AVX2 void quarter_tile(const float* packed, int64_t kc, const float* x, const TileSums& s, int64_t half,
                            int c0) {
    __m256 lo[M], hi[M];
    float* partial = s.partial + kRows * c0 + 16 * half;
#pragma GCC unroll 6
    for (int j = 0; j < M; ++j) {
        lo[j] = s.first ? _mm256_setzero_ps() : _mm256_load_ps(partial + kRows * j);
        hi[j] = s.first ? _mm256_setzero_ps() : _mm256_load_ps(partial + kRows * j + 8);
    }
    const float* w = packed + 16 * kc * half;
    const float* xc = x + c0;
#pragma GCC unroll 4
    for (int64_t k = 0; k < kc; ++k) {
        const __m256 w0 = _mm256_load_ps(w + 16 * k);
        const __m256 w1 = _mm256_load_ps(w + 16 * k + 8);
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            const __m256 xj = _mm256_broadcast_ss(xc + kColumns * k + j);
            lo[j] = _mm256_fmadd_ps(w0, xj, lo[j]);
            hi[j] = _mm256_fmadd_ps(w1, xj, hi[j]);
        }
    }
    if (!s.last) {
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            _mm256_store_ps(partial + kRows * j, lo[j]);
            _mm256_store_ps(partial + kRows * j + 8, hi[j]);
        }
        return;
    }
    const int64_t rows = std::min<int64_t>(s.rows - 16 * half, 16);
    const int64_t n0 = std::min<int64_t>(rows, 8), n1 = rows - n0;
    const __m256i m0 = first_lanes(n0), m1 = first_lanes(n1);
    if (s.bias != nullptr) {
        const __m256 b0 = load_first(s.bias + 16 * half, n0, m0),
                     b1 = load_first(s.bias + 16 * half + 8, n1, m1);
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            lo[j] = _mm256_add_ps(lo[j], b0);
            hi[j] = _mm256_add_ps(hi[j], b1);
        }
    }
    if (s.column_bias != nullptr) {
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            const __m256 b = _mm256_broadcast_ss(s.column_bias + c0 + j);
            lo[j] = _mm256_add_ps(lo[j], b);
            hi[j] = _mm256_add_ps(hi[j], b);
        }
    }
    if (s.relu) {
        // vmaxps gives its second operand for a NaN or a zero of either sign.
        const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            lo[j] = _mm256_max_ps(lo[j], zero);
            hi[j] = _mm256_max_ps(hi[j], zero);
        }
    }
    if (s.scale != nullptr) {
        // Rounded on its own: the empty statements keep the compiler from
        // fusing the multiply into the residual's addition.
        const __m256 f = _mm256_broadcast_ss(s.scale);
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            __m256 a = _mm256_mul_ps(lo[j], f), b = _mm256_mul_ps(hi[j], f);
            __asm__("" : "+x"(a), "+x"(b));
            lo[j] = a;
            hi[j] = b;
        }
    }
    if (s.residual != nullptr) {
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            const float* r = s.residual + (c0 + j) * s.column_step + 16 * half;
            lo[j] = _mm256_add_ps(load_first(r, n0, m0), lo[j]);
            hi[j] = _mm256_add_ps(load_first(r + 8, n1, m1), hi[j]);
        }
    }
    if (s.row_step == 1) {
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            float* c = s.c + (c0 + j) * s.column_step + 16 * half;
            store_first(c, lo[j], n0, m0);
            store_first(c + 8, hi[j], n1, m1);
        }
        return;
    }
    // A turned output, or one laid out as columns: a row's columns lie side
    // by side (column_step 1) and the rows row_step apart.
    if (s.activation != Activation::none) {
        alignas(32) float sums[16];
#pragma GCC unroll 6
        for (int j = 0; j < M; ++j) {
            _mm256_store_ps(sums, lo[j]);
            _mm256_store_ps(sums + 8, hi[j]);
            activate_rows(s.activation, sums, rows);
            lo[j] = _mm256_load_ps(sums);
            hi[j] = _mm256_load_ps(sums + 8);
        }
    }
    float* c = s.c + c0 + 16 * half * s.row_step;
    store_turned<M>(lo, n0, c, s.row_step);
    if (n1 > 0) store_turned<M>(hi, n1, c + 8 * s.row_step, s.row_step);
}

// The tile kernel's work for N columns over rows 16·half .. 16·half + 15;
// the activation once the last half that exists is stored.
template <int N>
KELO_AVX2 void tile_avx2(const float* packed, int64_t kc, const float* x, const TileSums& s, int64_t half) {
    quarter_tile<(N < 6 ? N : 6)>(packed, kc, x, s, half, 0);
    if constexpr (N > 6) quarter_tile<N - 6>(packed, kc, x, s, half, 6);
    if (s.last && s.row_step == 1 && 16 * (half + 1) >= s.rows) activate(s, N);
}

template <int... N>
constexpr auto tiles_avx2(std::integer_sequence<int, N...>) {
    return std::array<Tile, sizeof...(N)>{&tile_avx2<N + 1>...};
}

KELO_AVX2 __m256 load_8(const float* p) {
    return _mm256_loadu_ps(p);
}
KELO_AVX2 __m256 load_8(const ggml_fp16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
KELO_AVX2 __m256 load_8(const ggml_bf16_t* p) {
    const __m256i halves = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(halves, 16));
}

// out[ldo·k + r] = src[r·lds + k] for r < rows (zero for the others up to
// 8) and k < 8, the first `lanes` (8, or 4) of each k stored: an 8 x 8 block
// transposed in registers.
template <class S>
KELO_AVX2 void transpose_8(const S* src, int64_t lds, int64_t rows, float* out, int64_t ldo, int lanes) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = i < rows ? load_8(src + i * lds) : _mm256_setzero_ps();
    transpose_8_in_registers(r);
    for (int k = 0; k < 8; ++k) {
        if (lanes == 8)
            _mm256_storeu_ps(out + ldo * k, r[k]);
        else
            _mm_storeu_ps(out + ldo * k, _mm256_castps256_ps128(r[k]));
    }
}

// Where the AVX2 kernels find row r at k in a packed slice kc long: the two
// halves of 16 rows one after the other, each a contiguous 16·kc floats, so
// that a half swept alone fills every set of the first-level cache alike
// (interleaved, a half would take every other line and crowd half the sets).
inline int64_t split_at(int64_t k, int64_t r, int64_t kc) {
    return 16 * kc * (r / 16) + 16 * k + r % 16;
}

// pack_slice with eight-lane transposes, in the split layout. Each group of
// eight rows is transposed 16 k at a time, so that an F32 row's cache line
// (where k0 and the row's start keep it on a 64-byte boundary) is read whole
// before the next group's: rows a power of two apart fall in the same set of
// the first-level cache, and 32 of them evicted each line between the reads
// of its two halves, which came from the second-level cache twice. Of an F16
// or BF16 row, 16 k are half a line.
template <class W>
KELO_AVX2 void pack_slice_avx2(const void* weights, int64_t ldw, int64_t rows, int64_t k0, int64_t kc,
                               float* packed) {
    const auto* w = static_cast<const W*>(weights);
    int64_t k = 0;
    while (k + 8 <= kc) {
        const int64_t step = k + 16 <= kc ? 16 : 8;
        for (int64_t q = 0; q < kRows / 8; ++q)
            for (int64_t h = 0; h < step; h += 8)
                transpose_8(w + 8 * q * ldw + k0 + k + h, ldw, std::clamp<int64_t>(rows - 8 * q, 0, 8),
                            packed + split_at(k + h, 8 * q, kc), 16, 8);
        k += step;
    }
    for (; k < kc; ++k)
        for (int64_t r = 0; r < kRows; ++r)
            packed[split_at(k, r, kc)] = r < rows ? widened(w[r * ldw + k0 + k]) : 0.0f;
}

// pack_slice_across in the split layout: each k's rows are already side by
// side, so each half of them is two vector copies (masked past `rows`).
KELO_AVX2 void pack_slice_across_split(const void* weights, int64_t ldk, int64_t rows, int64_t k0, int64_t kc,
                                       float* packed) {
    const auto* w = static_cast<const float*>(weights);
    int64_t lanes[kRows / 8];
    __m256i masks[kRows / 8];
    for (int64_t q = 0; q < kRows / 8; ++q) {
        lanes[q] = std::clamp<int64_t>(rows - 8 * q, 0, 8);
        masks[q] = first_lanes(lanes[q]);
    }
    for (int64_t k = 0; k < kc; ++k) {
        const float* src = w + (k0 + k) * ldk;
        for (int64_t q = 0; q < kRows / 8; ++q) {
            // A lane past `rows` is never read: it may lie past the weights.
            const __m256 v =
                lanes[q] == 0 ? _mm256_setzero_ps() : load_first(src + 8 * q, lanes[q], masks[q]);
            _mm256_store_ps(packed + split_at(k, 8 * q, kc), v);
        }
    }
}

// lay_out_tile with eight-lane transposes: columns 0 .. 7, then 8 .. 11.
KELO_AVX2 void lay_out_tile_avx2(const float* xs, int64_t ldx, int64_t n, int64_t k_all, int64_t i,
                                 int64_t tiles, float* entry) {
    for (int64_t k0 = 0; k0 < k_all; k0 += kSlice) {
        const int64_t kc = std::min(kSlice, k_all - k0);
        float* out = entry + slice_of_tile(i, k0, kc, tiles);
        // 16 k at a time where they remain, each column's cache line read
        // whole where it starts on one (as in pack_slice_avx2).
        int64_t k = 0;
        while (k + 8 <= kc) {
            const int64_t step = k + 16 <= kc ? 16 : 8;
            for (int64_t h = 0; h < step; h += 8)
                transpose_8(xs + k0 + k + h, ldx, std::min<int64_t>(n, 8), out + kColumns * (k + h), kColumns,
                            8);
            for (int64_t h = 0; h < step; h += 8)
                transpose_8(xs + std::min<int64_t>(n, 8) * ldx + k0 + k + h, ldx,
                            std::clamp<int64_t>(n - 8, 0, 4), out + kColumns * (k + h) + 8, kColumns, 4);
            k += step;
        }
        for (; k < kc; ++k)
            for (int64_t j = 0; j < kColumns; ++j)
                out[kColumns * k + j] = j < n ? xs[j * ldx + k0 + k] : 0.0f;
    }
}

}  // namespace

constexpr KernelSet kAvx2{tiles_avx2(std::make_integer_sequence<int, kColumns>{}),
                          &pack_slice_avx2<float>,
                          &pack_slice_avx2<ggml_fp16_t>,
                          &pack_slice_avx2<ggml_bf16_t>,
                          &pack_slice_across_split,
                          &lay_out_tile_avx2,
                          2};

#endif  // KELO_PRODUCT_X86

}  // namespace transcribe::blocked_kernels
