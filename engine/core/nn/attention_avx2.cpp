// The encoder attention's inner loops on AVX2 with FMA and F16C, with eight
// lanes: a register tile is six rows by 16 keys (or output dimensions),
// twelve sums. The keys and values are read in the panels of 16 the keys
// node lays out with pack_panel_avx2, and the mask as its own halves.
#include "engine/core/nn/attention_kernels.h"

#ifdef KELO_ATTENTION_X86

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace transcribe::tiled_attention {
namespace {

#define KELO_AVX2 __attribute__((target("avx2,fma,f16c")))
#define KELO_AVX2_INLINE __attribute__((target("avx2,fma,f16c"), always_inline)) inline

// A mask of the first n (0 .. 8) of eight lanes.
KELO_AVX2_INLINE __m256i first_lanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

KELO_AVX2_INLINE float max_of(__m256 v) {
    __m128 x = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_max_ps(x, _mm_movehl_ps(x, x));
    x = _mm_max_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

KELO_AVX2_INLINE float sum_of(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

// 2^x for x <= 0 (-inf too) in few operations, the soft-max's cost beside the
// two products: x = n + f with |f| <= 1/2, n rounded by adding 1.5·2^23, so
// that it lands in the low bits, from where it is shifted into the exponent of
// a degree-5 fit of 2^f (relative error 2.4e-7). Below -125 the result is
// 2^-125·p(f), some 1e-38, which no sum of weights with a largest of one
// notices: a masked key weighs nothing to a float's precision.
KELO_AVX2_INLINE __m256 exp2_avx2(__m256 x) {
    const __m256 shift = _mm256_set1_ps(12582912.0f);  // 1.5·2^23
    x = _mm256_max_ps(x, _mm256_set1_ps(-125.0f));
    const __m256 t = _mm256_add_ps(x, shift);
    const __m256 f = _mm256_sub_ps(x, _mm256_sub_ps(t, shift));
    __m256 p = _mm256_set1_ps(1.327645499e-03f);
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.675540030e-03f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.550713465e-02f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.402212024e-01f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.931469440e-01f));
    p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.000000119e+00f));
    return _mm256_castsi256_ps(
        _mm256_add_epi32(_mm256_castps_si256(p), _mm256_slli_epi32(_mm256_castps_si256(t), 23)));
}

// What a score tile reads and writes beside its queries and keys: the
// block's mask rows (F16 halves, ldm apart) where there is a mask, each row's
// eight running maxima, and for weights each row's reference and eight
// running sums.
struct TileRows {
    const ggml_fp16_t* mask;
    int64_t ldm;
    __m256* row_max;
    __m256* row_sum;
    const float* ref;

    TileRows at(int r) const {
        return {mask != nullptr ? mask + r * ldm : nullptr, ldm, row_max + r,
                row_sum != nullptr ? row_sum + r : nullptr, ref != nullptr ? ref + r : nullptr};
    }
};

// R rows by 16 keys, of which the first `valid` count (all 16 unless
// kPartial). With kMask the mask's halves join the sums in registers; each
// row's eight running maxima then take the tile's valid keys. With kWeights
// the tile stores the weights exp2(s - ref[r]) in place of the scores and
// adds the valid ones to the row's eight running sums.
template <int R, bool kPartial, bool kWeights, bool kMask>
KELO_AVX2_INLINE void scores_tile_avx2(const float* qs, int ldq, const float* kt, float* s, int lds,
                                       int depth, TileRows t, int valid) {
    constexpr int ldk = 16;
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (int d = 0; d < depth; ++d) {
        const float* k = kt + static_cast<int64_t>(d) * ldk;
        const __m256 k0 = _mm256_loadu_ps(k), k1 = _mm256_loadu_ps(k + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 a = _mm256_broadcast_ss(qs + static_cast<int64_t>(r) * ldq + d);
            acc[r][0] = _mm256_fmadd_ps(a, k0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(a, k1, acc[r][1]);
        }
    }
    if constexpr (kMask) {
        const __m256 log2e = _mm256_set1_ps(kLog2e);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const ggml_fp16_t* mr = t.mask + r * t.ldm;
            __m128i h0, h1;
            if constexpr (kPartial) {
                // The row's last halves through a copy: a whole vector's load
                // could run past the mask's end.
                alignas(16) ggml_fp16_t last[16] = {};
                std::memcpy(last, mr, static_cast<size_t>(valid) * sizeof(ggml_fp16_t));
                h0 = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
                h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(last + 8));
            } else {
                h0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mr));
                h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mr + 8));
            }
            acc[r][0] = _mm256_fmadd_ps(_mm256_cvtph_ps(h0), log2e, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(_mm256_cvtph_ps(h1), log2e, acc[r][1]);
        }
    }
    __m256 valid0{}, valid1{};
    if constexpr (kPartial) {
        valid0 = _mm256_castsi256_ps(first_lanes(std::min(valid, 8)));
        valid1 = _mm256_castsi256_ps(first_lanes(std::max(valid - 8, 0)));
    }
    const __m256 none = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m256 a = kPartial ? _mm256_max_ps(_mm256_blendv_ps(none, acc[r][0], valid0),
                                                  _mm256_blendv_ps(none, acc[r][1], valid1))
                                  : _mm256_max_ps(acc[r][0], acc[r][1]);
        t.row_max[r] = _mm256_max_ps(t.row_max[r], a);
    }
    if constexpr (kWeights) {
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 m = _mm256_broadcast_ss(t.ref + r);
            __m256 p0 = exp2_avx2(_mm256_sub_ps(acc[r][0], m)), p1 = exp2_avx2(_mm256_sub_ps(acc[r][1], m));
            if constexpr (kPartial) p0 = _mm256_and_ps(p0, valid0), p1 = _mm256_and_ps(p1, valid1);
            _mm256_storeu_ps(s + static_cast<int64_t>(r) * lds, p0);
            _mm256_storeu_ps(s + static_cast<int64_t>(r) * lds + 8, p1);
            t.row_sum[r] = _mm256_add_ps(t.row_sum[r], _mm256_add_ps(p0, p1));
        }
    } else {
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            _mm256_storeu_ps(s + static_cast<int64_t>(r) * lds, acc[r][0]);
            _mm256_storeu_ps(s + static_cast<int64_t>(r) * lds + 8, acc[r][1]);
        }
    }
}

// A panel of 16 keys against all the block's rows, six at a time.
template <bool kPartial, bool kWeights, bool kMask>
KELO_AVX2_INLINE void scores_panel_avx2(const float* qs, int ldq, const float* kt, float* s, int lds,
                                        int rows, int depth, TileRows t, int valid) {
    int r0 = 0;
    for (; r0 + kTileRows <= rows; r0 += kTileRows)
        scores_tile_avx2<kTileRows, kPartial, kWeights, kMask>(qs + static_cast<int64_t>(r0) * ldq, ldq, kt,
                                                               s + static_cast<int64_t>(r0) * lds, lds, depth,
                                                               t.at(r0), valid);
    const float* q = qs + static_cast<int64_t>(r0) * ldq;
    float* out = s + static_cast<int64_t>(r0) * lds;
    const TileRows u = t.at(r0);
    switch (rows - r0) {
        case 5:
            scores_tile_avx2<5, kPartial, kWeights, kMask>(q, ldq, kt, out, lds, depth, u, valid);
            break;
        case 4:
            scores_tile_avx2<4, kPartial, kWeights, kMask>(q, ldq, kt, out, lds, depth, u, valid);
            break;
        case 3:
            scores_tile_avx2<3, kPartial, kWeights, kMask>(q, ldq, kt, out, lds, depth, u, valid);
            break;
        case 2:
            scores_tile_avx2<2, kPartial, kWeights, kMask>(q, ldq, kt, out, lds, depth, u, valid);
            break;
        case 1:
            scores_tile_avx2<1, kPartial, kWeights, kMask>(q, ldq, kt, out, lds, depth, u, valid);
            break;
        default:
            break;
    }
}

// The keys in panels of 16 (Kernels::panel): keys c0 .. c0 + 15 start at
// kt + c0·depth, a row of 16 for each d. The row maxima (and sums) are kept
// eight to a row across the panels and taken down to one at the end.
template <bool kWeights, bool kMask>
KELO_AVX2_INLINE void scores_block_avx2(const float* qs, int ldq, const float* keys, float* s, int lds,
                                        int rows, int cols, int depth, MaskRows mask, float* top,
                                        const float* ref, float* sums) {
    __m256 row_max[kRows];
    __m256 row_sum[kWeights ? kRows : 1];
    std::fill(row_max, row_max + rows, _mm256_set1_ps(-std::numeric_limits<float>::infinity()));
    if constexpr (kWeights) std::fill(row_sum, row_sum + rows, _mm256_setzero_ps());
    for (int c0 = 0; c0 < cols; c0 += 16) {
        const float* kt = keys + static_cast<int64_t>(c0) * depth;
        const TileRows t{kMask ? mask.f16 + c0 : nullptr, mask.ld, row_max, kWeights ? row_sum : nullptr,
                         ref};
        if (cols - c0 >= 16)
            scores_panel_avx2<false, kWeights, kMask>(qs, ldq, kt, s + c0, lds, rows, depth, t, 16);
        else
            scores_panel_avx2<true, kWeights, kMask>(qs, ldq, kt, s + c0, lds, rows, depth, t, cols - c0);
    }
    for (int r = 0; r < rows; ++r) top[r] = max_of(row_max[r]);
    if constexpr (kWeights)
        for (int r = 0; r < rows; ++r) sums[r] = sum_of(row_sum[r]);
}

KELO_AVX2 void scores_avx2(const float* qs, int ldq, const float* keys, int, float* s, int lds, int rows,
                           int cols, int depth, MaskRows mask, float* top) {
    if (mask.f16 != nullptr)
        scores_block_avx2<false, true>(qs, ldq, keys, s, lds, rows, cols, depth, mask, top, nullptr, nullptr);
    else
        scores_block_avx2<false, false>(qs, ldq, keys, s, lds, rows, cols, depth, mask, top, nullptr,
                                        nullptr);
}

KELO_AVX2 void weights_avx2(const float* qs, int ldq, const float* keys, float* s, int lds, int rows,
                            int cols, int depth, MaskRows mask, const float* ref, float* sums, float* top) {
    if (mask.f16 != nullptr)
        scores_block_avx2<true, true>(qs, ldq, keys, s, lds, rows, cols, depth, mask, top, ref, sums);
    else
        scores_block_avx2<true, false>(qs, ldq, keys, s, lds, rows, cols, depth, mask, top, ref, sums);
}

// The weights and their sum from the scores and their row maxima.
KELO_AVX2 void softmax_avx2(float* s, int lds, const float* top, int rows, int cols, float* m, float* l,
                            float* alpha) {
    const int full = cols & ~7;
    const __m256i tail = first_lanes(cols - full);
    for (int r = 0; r < rows; ++r) {
        float* row = s + static_cast<int64_t>(r) * lds;
        if (!rescale_row(row, cols, top[r], m[r], alpha[r])) continue;
        const __m256 vm = _mm256_set1_ps(m[r]);
        __m256 sum = _mm256_setzero_ps();
        for (int j = 0; j < full; j += 8) {
            const __m256 p = exp2_avx2(_mm256_sub_ps(_mm256_loadu_ps(row + j), vm));
            _mm256_storeu_ps(row + j, p);
            sum = _mm256_add_ps(sum, p);
        }
        if (full < cols) {
            const __m256 p =
                _mm256_and_ps(_mm256_castsi256_ps(tail),
                              exp2_avx2(_mm256_sub_ps(_mm256_maskload_ps(row + full, tail), vm)));
            _mm256_maskstore_ps(row + full, tail, p);
            sum = _mm256_add_ps(sum, p);
        }
        l[r] = l[r] * alpha[r] + sum_of(sum);
    }
}

// R rows by 16 output dimensions, the values' slice 16 floats a row.
template <int R>
KELO_AVX2_INLINE void accumulate_tile_avx2(const float* p, int ldp, const float* v, float* o, int ldo,
                                           const float* alpha, int cols) {
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m256 a = _mm256_broadcast_ss(alpha + r);
        // The accumulator's rows are padded to whole vectors.
        acc[r][0] = _mm256_mul_ps(_mm256_loadu_ps(o + static_cast<int64_t>(r) * ldo), a);
        acc[r][1] = _mm256_mul_ps(_mm256_loadu_ps(o + static_cast<int64_t>(r) * ldo + 8), a);
    }
    for (int j = 0; j < cols; ++j) {
        const __m256 v0 = _mm256_loadu_ps(v + 16 * j), v1 = _mm256_loadu_ps(v + 16 * j + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 w = _mm256_broadcast_ss(p + static_cast<int64_t>(r) * ldp + j);
            acc[r][0] = _mm256_fmadd_ps(w, v0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(w, v1, acc[r][1]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(o + static_cast<int64_t>(r) * ldo, acc[r][0]);
        _mm256_storeu_ps(o + static_cast<int64_t>(r) * ldo + 8, acc[r][1]);
    }
}

// The values as the keys node packed them (Kernels::panel): a block's 16
// output dimensions d0 .. d0 + 15 of all its rows in one run from
// values + d0·kCols, 16 floats a row, zeros past the values' width, as the
// accumulator's rows are padded. (A head's rows in the projection lie a
// whole row of all heads apart: read there, the 16 dimensions of one pass
// would fall in a few sets of the first-level cache and evict one another
// before the next row tile read them again.)
KELO_AVX2 void accumulate_avx2(const float* p, int ldp, const float* values, int64_t, float* o, int ldo,
                               const float* alpha, int rows, int cols, int depth) {
    for (int d0 = 0; d0 < depth; d0 += 16) {
        const float* v = values + static_cast<int64_t>(d0) * kCols;
        int r0 = 0;
        for (; r0 + kTileRows <= rows; r0 += kTileRows)
            accumulate_tile_avx2<kTileRows>(p + static_cast<int64_t>(r0) * ldp, ldp, v,
                                            o + static_cast<int64_t>(r0) * ldo + d0, ldo, alpha + r0, cols);
        const float* pr = p + static_cast<int64_t>(r0) * ldp;
        float* out = o + static_cast<int64_t>(r0) * ldo + d0;
        switch (rows - r0) {
            case 5:
                accumulate_tile_avx2<5>(pr, ldp, v, out, ldo, alpha + r0, cols);
                break;
            case 4:
                accumulate_tile_avx2<4>(pr, ldp, v, out, ldo, alpha + r0, cols);
                break;
            case 3:
                accumulate_tile_avx2<3>(pr, ldp, v, out, ldo, alpha + r0, cols);
                break;
            case 2:
                accumulate_tile_avx2<2>(pr, ldp, v, out, ldo, alpha + r0, cols);
                break;
            case 1:
                accumulate_tile_avx2<1>(pr, ldp, v, out, ldo, alpha + r0, cols);
                break;
            default:
                break;
        }
    }
}

// A panel of 16 keys, eight keys by eight dimensions at a time turned in
// registers: written a key at a time, every value of a key would go to a line
// of its own.
KELO_AVX2 void pack_panel_avx2(const float* const* keys, int valid, int64_t depth, float* kt) {
    constexpr int kPanel = 16;
    for (int j0 = 0; j0 < kPanel; j0 += 8) {
        int64_t d0 = 0;
        if (j0 + 8 <= valid) {
            for (; d0 + 8 <= depth; d0 += 8) {
                __m256 r[8];
#pragma GCC unroll 8
                for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(keys[j0 + j] + d0);
                __m256 t[8];
#pragma GCC unroll 4
                for (int j = 0; j < 8; j += 2) {
                    t[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
                    t[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
                }
                __m256 u[8];
#pragma GCC unroll 2
                for (int h = 0; h < 8; h += 4) {
                    u[h] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
                    u[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
                    u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
                    u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
                }
                float* out = kt + d0 * kPanel + j0;
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) {
                    _mm256_storeu_ps(out + i * kPanel, _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
                    _mm256_storeu_ps(out + (i + 4) * kPanel, _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
                }
            }
        }
        for (int j = j0; j < j0 + 8; ++j)
            for (int64_t d = d0; d < depth; ++d) kt[d * kPanel + j] = j < valid ? keys[j][d] : 0.0f;
    }
}

}  // namespace

constexpr Kernels kAvx2{&scores_avx2, &softmax_avx2,    &accumulate_avx2, 16,
                        true,         &pack_panel_avx2, &weights_avx2};

}  // namespace transcribe::tiled_attention

#endif  // KELO_ATTENTION_X86
