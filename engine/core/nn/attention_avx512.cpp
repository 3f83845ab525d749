// The encoder attention's inner loops on AVX-512F with FMA: score tiles of
// six rows by 64 keys over a block's keys transposed in rows of kCols, the
// soft-max with a vector exp2, and output tiles of six rows by 64 dimensions.
#include "engine/core/nn/attention_kernels.h"

#ifdef KELO_ATTENTION_X86

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace transcribe::tiled_attention {
namespace {

// GCC 12's AVX-512 intrinsics seed their undefined vectors from themselves,
// which its flow analysis takes for an uninitialised read once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define KELO_AVX512 __attribute__((target("avx512f,fma")))
// This carries the same target string as KELO_AVX512, because GCC refuses to inline an
// always_inline function into a caller whose target lacks its features. Extend both macros
// together.
#define KELO_AVX512_INLINE __attribute__((target("avx512f,fma"), always_inline)) inline

// 2^x for x <= 0: x = n + f with |f| <= 1/2, 2^f from a degree-6 fit (relative
// error about 1e-7), 2^n by vscalefps. Below -126 the result is 0, also for
// x = -inf.
KELO_AVX512_INLINE __m512 exp2_avx512(__m512 x) {
    // The lanes to keep are chosen before x is clamped. The comparison is ordered, so a NaN lane
    // fails it and comes out as 0 too.
    const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-126.0f), _CMP_GE_OQ);
    // Without the clamp, x = -inf would make n = -inf and x - n a NaN. Clamped lanes stay finite
    // and are zeroed at the end.
    x = _mm512_max_ps(x, _mm512_set1_ps(-127.0f));
    // For x = -2.7 this gives n = -3 and f = 0.3, so the result is 2^0.3 · 2^-3, about 1.231 / 8 =
    // 0.154.
    const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(x, n);
    // Horner's scheme runs from the highest power down. The last constant is exactly 1, so x = 0,
    // the score equal to the row's maximum, gives a weight of exactly 1.
    __m512 p = _mm512_set1_ps(1.533758477e-04f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.339987037e-03f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.618519805e-03f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.550329015e-02f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.402264625e-01f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.931471825e-01f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
    return _mm512_maskz_mov_ps(keep, _mm512_scalef_ps(p, n));
}

// One tile of R rows by 64 keys; the 4·R sums stay in registers, where the
// mask's rows (F32, ldm apart) join them.
template <int R>
KELO_AVX512_INLINE void scores_tile(const float* qs, int ldq, const float* kt, int ldk, float* s, int lds,
                                    int depth, const float* mask, int64_t ldm, float* top,
                                    const __mmask16* valid) {
    // With R = 6 there are 24 sums, and four key vectors and one broadcast query value bring it to
    // 29 of the 32 vector registers. A seventh row would need 33 and spill.
    __m512 acc[R][4];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
    // Row d of kt holds dimension d of 64 neighbouring keys, so each step adds one dimension to
    // all 64 dot products at once. The loads are unmasked: kt must be readable for the full tile
    // even where fewer keys are valid.
    for (int d = 0; d < depth; ++d) {
        const float* k = kt + static_cast<int64_t>(d) * ldk;
        const __m512 k0 = _mm512_loadu_ps(k), k1 = _mm512_loadu_ps(k + 16), k2 = _mm512_loadu_ps(k + 32),
                     k3 = _mm512_loadu_ps(k + 48);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512 a = _mm512_set1_ps(qs[static_cast<int64_t>(r) * ldq + d]);
            acc[r][0] = _mm512_fmadd_ps(a, k0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(a, k1, acc[r][1]);
            acc[r][2] = _mm512_fmadd_ps(a, k2, acc[r][2]);
            acc[r][3] = _mm512_fmadd_ps(a, k3, acc[r][3]);
        }
    }
    // The weights are taken as powers of two, so a mask value meant for e^x is multiplied by log2
    // e first: -1 becomes about -1.443, and 2^-1.443 = e^-1. A mask of -inf makes the score -inf
    // and its weight 0. The masked load reads nothing past the valid keys and adds 0 there.
    if (mask != nullptr) {
        const __m512 log2e = _mm512_set1_ps(kLog2e);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c)
                acc[r][c] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(valid[c], mask + r * ldm + 16 * c), log2e,
                                            acc[r][c]);
    }
#pragma GCC unroll 6
    // All 64 lanes are stored whatever the valid masks say, so the rows of s need room up to the
    // next multiple of 64: 100 keys write 128 columns.
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) _mm512_storeu_ps(s + static_cast<int64_t>(r) * lds + 16 * c, acc[r][c]);
    // Lanes past the last valid key hold sums of whatever lies in kt there. They are replaced by
    // -inf before the maximum so that they can't win it.
    const __m512 none = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_max_ps(_mm512_mask_mov_ps(none, valid[0], acc[r][0]),
                                       _mm512_mask_mov_ps(none, valid[1], acc[r][1]));
        const __m512 b = _mm512_max_ps(_mm512_mask_mov_ps(none, valid[2], acc[r][2]),
                                       _mm512_mask_mov_ps(none, valid[3], acc[r][3]));
        // The maximum is merged with top[r] because a row's keys are spread over several tiles,
        // each seeing only its own 64.
        top[r] = std::max(top[r], _mm512_reduce_max_ps(_mm512_max_ps(a, b)));
    }
}

// Tiles go down all rows before moving to the next 64 keys, so the same slice of kt serves every
// query row in turn. Since top gathers its maximum across these slices, it must start at -inf
// here.
KELO_AVX512 void scores_avx512(const float* qs, int ldq, const float* kt, int ldk, float* s, int lds,
                               int rows, int cols, int depth, MaskRows mask, float* top) {
    std::fill(top, top + rows, -std::numeric_limits<float>::infinity());
    for (int c0 = 0; c0 < cols; c0 += kTileCols) {
        __mmask16 valid[4];
        for (int c = 0; c < 4; ++c) {
            // For cols = 100 and c0 = 64, 36 keys remain: n is 16, 16, 4 and 0, and the masks are
            // 0xFFFF, 0xFFFF, 0x000F and 0. The clamp keeps the shift within 0 to 16, and the
            // shift is done in 32 bits, so n = 16 still yields a full mask.
            const int n = std::clamp(cols - c0 - 16 * c, 0, 16);
            valid[c] = static_cast<__mmask16>((1u << n) - 1u);
        }
        const auto mask_at = [&](int r) {
            // A null mask must stay null rather than gain an offset, since scores_tile tests the
            // pointer to decide whether to add a mask.
            return mask.f32 != nullptr ? mask.f32 + r * mask.ld + c0 : nullptr;
        };
        int r0 = 0;
        for (; r0 + kTileRows <= rows; r0 += kTileRows)
            scores_tile<kTileRows>(qs + static_cast<int64_t>(r0) * ldq, ldq, kt + c0, ldk,
                                   s + static_cast<int64_t>(r0) * lds + c0, lds, depth, mask_at(r0), mask.ld,
                                   top + r0, valid);
        const float* q = qs + static_cast<int64_t>(r0) * ldq;
        float* out = s + static_cast<int64_t>(r0) * lds + c0;
        float* t = top + r0;
        const float* mr = mask_at(r0);
        // The row count is a template argument so that the sums can live in registers, hence one
        // case for each remainder. With 15 rows, two tiles cover 12 and case 3 takes the rest; a
        // multiple of six leaves nothing to do.
        switch (rows - r0) {
            case 5:
                scores_tile<5>(q, ldq, kt + c0, ldk, out, lds, depth, mr, mask.ld, t, valid);
                break;
            case 4:
                scores_tile<4>(q, ldq, kt + c0, ldk, out, lds, depth, mr, mask.ld, t, valid);
                break;
            case 3:
                scores_tile<3>(q, ldq, kt + c0, ldk, out, lds, depth, mr, mask.ld, t, valid);
                break;
            case 2:
                scores_tile<2>(q, ldq, kt + c0, ldk, out, lds, depth, mr, mask.ld, t, valid);
                break;
            case 1:
                scores_tile<1>(q, ldq, kt + c0, ldk, out, lds, depth, mr, mask.ld, t, valid);
                break;
            default:
                break;
        }
    }
}

KELO_AVX512 void softmax_avx512(float* s, int lds, const float* top, int rows, int cols, float* m, float* l,
                                float* alpha) {
    const int full = cols & ~15;
    // For cols = 100, full is 96 and the tail mask 0x000F; for a multiple of 16 the mask is 0 and
    // the tail step is skipped.
    const auto tail = static_cast<__mmask16>((1u << (cols - full)) - 1u);
    for (int r = 0; r < rows; ++r) {
        float* row = s + static_cast<int64_t>(r) * lds;
        // A row with no key kept so far already has zero weights and alpha 1, so skipping it
        // leaves l unchanged.
        if (!rescale_row(row, cols, top[r], m[r], alpha[r])) continue;
        // rescale_row has already raised m[r] to cover this block's top. That makes every s - m at
        // most 0, the range exp2_avx512 is written for.
        const __m512 vm = _mm512_set1_ps(m[r]);
        __m512 sum = _mm512_setzero_ps();
        for (int j = 0; j < full; j += 16) {
            const __m512 p = exp2_avx512(_mm512_sub_ps(_mm512_loadu_ps(row + j), vm));
            _mm512_storeu_ps(row + j, p);
            sum = _mm512_add_ps(sum, p);
        }
        if (tail != 0) {
            // Lanes outside the tail compute exp2 of 0 - m, which means nothing, so both the store
            // and the sum are masked.
            const __m512 p = exp2_avx512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + full), vm));
            _mm512_mask_storeu_ps(row + full, tail, p);
            sum = _mm512_mask_add_ps(sum, tail, sum, p);
        }
        // The old sum is brought to the new maximum before the block's weights join it. If m rises
        // from 3 to 5, alpha is 2^-2 = 0.25 and an old l of 2 counts as 0.5. Where m was -inf,
        // alpha is 0 and the old sum drops out.
        l[r] = l[r] * alpha[r] + _mm512_reduce_add_ps(sum);
    }
}

// R rows by up to 64 output dimensions (the masks cut the last vectors).
template <int R, bool kFull>
KELO_AVX512_INLINE void accumulate_tile(const float* p, int ldp, const float* v, int64_t ldv, float* o,
                                        int ldo, const float* alpha, int cols, const __mmask16* mk) {
    // The earlier output is scaled by alpha while being loaded, once per block. It is read even
    // when alpha is 0, so o must hold finite numbers: 0 times NaN or infinity is NaN.
    __m512 acc[R][4];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_set1_ps(alpha[r]);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c)
            acc[r][c] =
                _mm512_mul_ps(_mm512_maskz_loadu_ps(mk[c], o + static_cast<int64_t>(r) * ldo + 16 * c), a);
    }
    for (int j = 0; j < cols; ++j) {
        const float* vr = v + j * ldv;
        __m512 v0, v1, v2, v3;
        // A full slice of 64 dimensions uses plain loads; a shorter one masks them so that nothing
        // past the end of a value row is read.
        if constexpr (kFull) {
            v0 = _mm512_loadu_ps(vr), v1 = _mm512_loadu_ps(vr + 16);
            v2 = _mm512_loadu_ps(vr + 32), v3 = _mm512_loadu_ps(vr + 48);
        } else {
            v0 = _mm512_maskz_loadu_ps(mk[0], vr), v1 = _mm512_maskz_loadu_ps(mk[1], vr + 16);
            v2 = _mm512_maskz_loadu_ps(mk[2], vr + 32), v3 = _mm512_maskz_loadu_ps(mk[3], vr + 48);
        }
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512 w = _mm512_set1_ps(p[static_cast<int64_t>(r) * ldp + j]);
            acc[r][0] = _mm512_fmadd_ps(w, v0, acc[r][0]);
            acc[r][1] = _mm512_fmadd_ps(w, v1, acc[r][1]);
            acc[r][2] = _mm512_fmadd_ps(w, v2, acc[r][2]);
            acc[r][3] = _mm512_fmadd_ps(w, v3, acc[r][3]);
        }
    }
#pragma GCC unroll 6
    // The masked store leaves whatever lies past the last dimension in o untouched.
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c)
            _mm512_mask_storeu_ps(o + static_cast<int64_t>(r) * ldo + 16 * c, mk[c], acc[r][c]);
}

// Only p, o and alpha advance with the rows; v stays put, as every query row sums over the same
// block of values.
template <bool kFull>
KELO_AVX512_INLINE void accumulate_rows(const float* p, int ldp, const float* v, int64_t ldv, float* o,
                                        int ldo, const float* alpha, int rows, int cols,
                                        const __mmask16* mk) {
    int r0 = 0;
    for (; r0 + kTileRows <= rows; r0 += kTileRows)
        accumulate_tile<kTileRows, kFull>(p + static_cast<int64_t>(r0) * ldp, ldp, v, ldv,
                                          o + static_cast<int64_t>(r0) * ldo, ldo, alpha + r0, cols, mk);
    const float* pr = p + static_cast<int64_t>(r0) * ldp;
    float* out = o + static_cast<int64_t>(r0) * ldo;
    switch (rows - r0) {
        case 5:
            accumulate_tile<5, kFull>(pr, ldp, v, ldv, out, ldo, alpha + r0, cols, mk);
            break;
        case 4:
            accumulate_tile<4, kFull>(pr, ldp, v, ldv, out, ldo, alpha + r0, cols, mk);
            break;
        case 3:
            accumulate_tile<3, kFull>(pr, ldp, v, ldv, out, ldo, alpha + r0, cols, mk);
            break;
        case 2:
            accumulate_tile<2, kFull>(pr, ldp, v, ldv, out, ldo, alpha + r0, cols, mk);
            break;
        case 1:
            accumulate_tile<1, kFull>(pr, ldp, v, ldv, out, ldo, alpha + r0, cols, mk);
            break;
        default:
            break;
    }
}

KELO_AVX512 void accumulate_avx512(const float* p, int ldp, const float* v, int64_t ldv, float* o, int ldo,
                                   const float* alpha, int rows, int cols, int depth) {
    // Slices of dimensions don't overlap, so each output element is scaled by alpha exactly once,
    // while the weights p are read again for each slice. With depth = 80 the second slice has 16
    // dimensions and masks 0xFFFF, 0, 0, 0.
    for (int d0 = 0; d0 < depth; d0 += 64) {
        __mmask16 mk[4];
        for (int c = 0; c < 4; ++c) {
            const int n = std::clamp(depth - d0 - 16 * c, 0, 16);
            mk[c] = static_cast<__mmask16>((1u << n) - 1u);
        }
        if (depth - d0 >= 64)
            accumulate_rows<true>(p, ldp, v + d0, ldv, o + d0, ldo, alpha, rows, cols, mk);
        else
            accumulate_rows<false>(p, ldp, v + d0, ldv, o + d0, ldo, alpha, rows, cols, mk);
    }
}

#pragma GCC diagnostic pop

}  // namespace

// The header's extern declaration gives this constexpr table external linkage. Its functions
// contain AVX-512F and FMA instructions whatever flags the file is built with, so it may be called
// only on a processor that has both. Panel 0 means keys and values in plain rows, and the mask is
// read as F32 only.
constexpr Kernels kAvx512{&scores_avx512, &softmax_avx512, &accumulate_avx512, 0, false, nullptr, nullptr};

}  // namespace transcribe::tiled_attention

#endif  // KELO_ATTENTION_X86
