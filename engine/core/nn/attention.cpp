// Tiled attention with an online soft-max on the CPU.
//
// A first node packs each head's keys transposed, a block at a time, so that a
// vector holds 16 keys, and beside each block of keys its values, row after
// row. The attention node then deals out (batch, head, block of query rows)
// items one at a time. For an item a thread keeps the block's
// scaled queries, running maxima and sums and an output accumulator in its
// scratch, and walks the keys a block at a time: scores S = Q·Kᵀ with the
// mask added while they are still in registers, the soft-max update (scores
// in base 2, the queries carrying scale·log2 e, the mask multiplied by
// log2 e), then O = O·α + P·V (a vector holds 16 output dimensions).
#include "engine/core/nn/attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/rel_pos_layout.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml-cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_ATTENTION_X86 1
#endif

namespace transcribe {
namespace {

constexpr int kRows = 60;      // query rows per item: ten tiles of six
constexpr int kCols = 256;     // keys per block at most
constexpr int kTileCols = 64;  // keys per score tile (four vectors)
constexpr int kTileRows = 6;   // rows per register tile
constexpr float kLog2e = 1.4426950408889634f;
constexpr float kHeadroom = 32.0f;  // see attention_node

// A block's mask rows for the soft-max: F32 values converted from the mask,
// or the mask's own F16 halves where the kernel reads them (Kernels::half_mask),
// ld apart; none when both are null.
struct MaskRows {
    const float* f32 = nullptr;
    const ggml_fp16_t* f16 = nullptr;
    int64_t ld = 0;
};

// The inner loops of one kernel flavour.
struct Kernels {
    // s[r][j] = Σ_d qs[r][d]·kt[d][j] (plus mask[r][j]·log2 e where a mask
    // is given) for r < rows, j < cols, and top[r] = max_{j < cols} s[r][j],
    // both while the sums are still in registers; what lies past `cols` in
    // the rows of s is left undefined.
    void (*scores)(const float* qs, int ldq, const float* kt, int ldk, float* s, int lds, int rows, int cols,
                   int depth, MaskRows mask, float* top);
    // Online soft-max over the first `cols` scores of each row, top holding
    // each row's maximum score: the row's maximum m and sum l are updated,
    // alpha gets the factor for what was accumulated before and the scores
    // become the weights exp2(s - m).
    void (*softmax)(float* s, int lds, const float* top, int rows, int cols, float* m, float* l,
                    float* alpha);
    // o[r][:] = o[r][:]·alpha[r] + Σ_{j < cols} p[r][j]·v[j][:] over `depth`
    // output dimensions, v the block's values as packed for `panel`.
    void (*accumulate)(const float* p, int ldp, const float* v, int64_t ldv, float* o, int ldo,
                       const float* alpha, int rows, int cols, int depth);
    // 0: a block of keys packed as kt[d][j], a row of kCols keys for each d
    // (ldk = kCols), and its values as rows ldv apart. Otherwise the block in
    // panels of this many keys one after the other, each panel's kt[d][j] with
    // a row of `panel` keys for each d: a score tile then reads one contiguous
    // run instead of a line every kCols keys, which would all fall in a few
    // sets of the first-level cache; and the values likewise in slices of
    // `panel` dimensions, each slice's kCols rows one run.
    int panel;
    // Whether scores and weights read the mask's halves (MaskRows::f16) rather
    // than F32 rows.
    bool half_mask;
    // With panels: lays out one panel, kt[d][j] = keys[j][d] for d < depth
    // and j < `panel`, from the panel's key rows, 0 for j >= valid.
    void (*pack_panel)(const float* const* keys, int valid, int64_t depth, float* kt);
    // Where given, the scores (with the mask as for scores) and their
    // weights in one pass, for a block whose rows have a reference already:
    // s[r][j] = exp2(score - ref[r]) for j < cols, sums[r] their sum and
    // top[r] the row's highest score.
    void (*weights)(const float* qs, int ldq, const float* kt, float* s, int lds, int rows, int cols,
                    int depth, MaskRows mask, const float* ref, float* sums, float* top);
};

// ---- plain C++ --------------------------------------------------------------

__attribute__((target_clones("avx2", "default"))) void scores_portable(const float* qs, int ldq,
                                                                       const float* kt, int ldk, float* s,
                                                                       int lds, int rows, int cols, int depth,
                                                                       MaskRows mask, float* top) {
    const int tiled = (cols + kTileCols - 1) / kTileCols * kTileCols;
    for (int r = 0; r < rows; ++r) {
        float* row = s + static_cast<int64_t>(r) * lds;
        std::fill(row, row + tiled, 0.0f);
        const float* q = qs + static_cast<int64_t>(r) * ldq;
        for (int d = 0; d < depth; ++d) {
            const float a = q[d];
            const float* k = kt + static_cast<int64_t>(d) * ldk;
            for (int j = 0; j < tiled; ++j) row[j] += a * k[j];
        }
        if (mask.f32 != nullptr) {
            const float* mr = mask.f32 + r * mask.ld;
            for (int j = 0; j < cols; ++j) row[j] += mr[j] * kLog2e;
        }
        top[r] = *std::max_element(row, row + cols);
    }
}

void softmax_portable(float* s, int lds, const float* top, int rows, int cols, float* m, float* l,
                      float* alpha) {
    for (int r = 0; r < rows; ++r) {
        float* row = s + static_cast<int64_t>(r) * lds;
        const float m_new = std::max(m[r], top[r]);
        if (m_new == -std::numeric_limits<float>::infinity()) {
            alpha[r] = 1.0f;
            std::fill(row, row + cols, 0.0f);
            continue;
        }
        alpha[r] = std::exp2(m[r] - m_new);
        m[r] = m_new;
        float sum = 0.0f;
        for (int j = 0; j < cols; ++j) {
            row[j] = std::exp2(row[j] - m_new);
            sum += row[j];
        }
        l[r] = l[r] * alpha[r] + sum;
    }
}

__attribute__((target_clones("avx2", "default"))) void accumulate_portable(const float* p, int ldp,
                                                                           const float* v, int64_t ldv,
                                                                           float* o, int ldo,
                                                                           const float* alpha, int rows,
                                                                           int cols, int depth) {
    for (int r = 0; r < rows; ++r) {
        float* out = o + static_cast<int64_t>(r) * ldo;
        const float a = alpha[r];
        for (int d = 0; d < depth; ++d) out[d] *= a;
        const float* pr = p + static_cast<int64_t>(r) * ldp;
        for (int j = 0; j < cols; ++j) {
            const float w = pr[j];
            const float* vr = v + j * ldv;
            for (int d = 0; d < depth; ++d) out[d] += w * vr[d];
        }
    }
}

constexpr Kernels kPortable{&scores_portable, &softmax_portable, &accumulate_portable, 0, false, nullptr,
                            nullptr};

// ---- AVX-512 ----------------------------------------------------------------

#ifdef KELO_ATTENTION_X86

// GCC 12's AVX-512 intrinsics seed their undefined vectors from themselves,
// which its flow analysis takes for an uninitialised read once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define KELO_AVX512 __attribute__((target("avx512f,fma")))
#define KELO_AVX512_INLINE __attribute__((target("avx512f,fma"), always_inline)) inline

// 2^x for x <= 0: x = n + f with |f| <= 1/2, 2^f from a degree-6 fit (relative
// error about 1e-7), 2^n by vscalefps. Below -126 the result is 0, also for
// x = -inf.
KELO_AVX512_INLINE __m512 exp2_avx512(__m512 x) {
    const __mmask16 keep = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-126.0f), _CMP_GE_OQ);
    x = _mm512_max_ps(x, _mm512_set1_ps(-127.0f));
    const __m512 n = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(x, n);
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
    __m512 acc[R][4];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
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
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) _mm512_storeu_ps(s + static_cast<int64_t>(r) * lds + 16 * c, acc[r][c]);
    const __m512 none = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        const __m512 a = _mm512_max_ps(_mm512_mask_mov_ps(none, valid[0], acc[r][0]),
                                       _mm512_mask_mov_ps(none, valid[1], acc[r][1]));
        const __m512 b = _mm512_max_ps(_mm512_mask_mov_ps(none, valid[2], acc[r][2]),
                                       _mm512_mask_mov_ps(none, valid[3], acc[r][3]));
        top[r] = std::max(top[r], _mm512_reduce_max_ps(_mm512_max_ps(a, b)));
    }
}

KELO_AVX512 void scores_avx512(const float* qs, int ldq, const float* kt, int ldk, float* s, int lds,
                               int rows, int cols, int depth, MaskRows mask, float* top) {
    std::fill(top, top + rows, -std::numeric_limits<float>::infinity());
    for (int c0 = 0; c0 < cols; c0 += kTileCols) {
        __mmask16 valid[4];
        for (int c = 0; c < 4; ++c) {
            const int n = std::clamp(cols - c0 - 16 * c, 0, 16);
            valid[c] = static_cast<__mmask16>((1u << n) - 1u);
        }
        const auto mask_at = [&](int r) {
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
    const auto tail = static_cast<__mmask16>((1u << (cols - full)) - 1u);
    for (int r = 0; r < rows; ++r) {
        float* row = s + static_cast<int64_t>(r) * lds;
        const float m_new = std::max(m[r], top[r]);
        if (m_new == -std::numeric_limits<float>::infinity()) {
            alpha[r] = 1.0f;
            std::fill(row, row + cols, 0.0f);
            continue;
        }
        alpha[r] = std::exp2(m[r] - m_new);
        m[r] = m_new;
        const __m512 vm = _mm512_set1_ps(m_new);
        __m512 sum = _mm512_setzero_ps();
        for (int j = 0; j < full; j += 16) {
            const __m512 p = exp2_avx512(_mm512_sub_ps(_mm512_loadu_ps(row + j), vm));
            _mm512_storeu_ps(row + j, p);
            sum = _mm512_add_ps(sum, p);
        }
        if (tail != 0) {
            const __m512 p = exp2_avx512(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, row + full), vm));
            _mm512_mask_storeu_ps(row + full, tail, p);
            sum = _mm512_mask_add_ps(sum, tail, sum, p);
        }
        l[r] = l[r] * alpha[r] + _mm512_reduce_add_ps(sum);
    }
}

// R rows by up to 64 output dimensions (the masks cut the last vectors).
template <int R, bool kFull>
KELO_AVX512_INLINE void accumulate_tile(const float* p, int ldp, const float* v, int64_t ldv, float* o,
                                        int ldo, const float* alpha, int cols, const __mmask16* mk) {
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
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c)
            _mm512_mask_storeu_ps(o + static_cast<int64_t>(r) * ldo + 16 * c, mk[c], acc[r][c]);
}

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

constexpr Kernels kAvx512{&scores_avx512, &softmax_avx512, &accumulate_avx512, 0, false, nullptr, nullptr};

// ---- AVX2 -------------------------------------------------------------------
// The same loops with eight lanes: a register tile is six rows by 16 keys (or
// output dimensions), twelve sums.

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
        const float m_new = std::max(m[r], top[r]);
        if (m_new == -std::numeric_limits<float>::infinity()) {
            alpha[r] = 1.0f;
            std::fill(row, row + cols, 0.0f);
            continue;
        }
        alpha[r] = std::exp2(m[r] - m_new);
        m[r] = m_new;
        const __m256 vm = _mm256_set1_ps(m_new);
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

constexpr Kernels kAvx2{&scores_avx2, &softmax_avx2,    &accumulate_avx2, 16,
                        true,         &pack_panel_avx2, &weights_avx2};

#pragma GCC diagnostic pop

#endif  // KELO_ATTENTION_X86

const Kernels* best_kernels() {
#ifdef KELO_ATTENTION_X86
    switch (cpu_kernels()) {
        case CpuKernels::avx512:
            return &kAvx512;
        case CpuKernels::avx2:
            return &kAvx2;
        case CpuKernels::portable:
            break;
    }
#endif
    return &kPortable;
}

// ---- the node ---------------------------------------------------------------

struct NodeParams {
    const Kernels* kernels;
    float scale;
    int64_t block_rows;  // query rows per item of the attention node (rows_per_item)
    // Where the node reads a shifted position mask from its scores (F32
    // sources from the fourth on, its bands): ShiftedScores' band_rows, lead
    // and scale.
    int64_t band_rows;
    int64_t lead;
    float mask_scale;
};

// A node's userdata must outlive its graph: the few parameter sets in use
// are kept for the process.
const NodeParams* node_params(const NodeParams& wanted) {
    static std::mutex mutex;
    static std::deque<NodeParams> all;
    std::lock_guard<std::mutex> lock(mutex);
    for (const NodeParams& p : all)
        if (p.kernels == wanted.kernels && std::memcmp(&p.scale, &wanted.scale, sizeof p.scale) == 0 &&
            p.block_rows == wanted.block_rows && p.band_rows == wanted.band_rows && p.lead == wanted.lead &&
            std::memcmp(&p.mask_scale, &wanted.mask_scale, sizeof p.mask_scale) == 0)
            return &p;
    all.push_back(wanted);
    return &all.back();
}

// A block's rows of a shifted position mask from its scores (`rows` rows,
// `cols` entries each from row[r] + j0) as halves, kCols apart in out, each
// entry times scale and rounded as the mask's node rounds it.
void block_halves_of(const float* const* score_rows, int64_t j0, int rows, int cols, float scale, bool vector,
                     ggml_fp16_t* out) {
    for (int r = 0; r < rows; ++r)
        scaled_halves(score_rows[r] + j0, scale, out + static_cast<int64_t>(r) * kCols, cols, vector);
}

// Per-thread scratch, grown when a larger node comes and kept for the next.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(data_); }

    float* floats(size_t n) {
        if (n > size_) {
            std::free(data_);
            const size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
            data_ = static_cast<float*>(std::aligned_alloc(64, bytes));
            size_ = data_ != nullptr ? n : 0;
        }
        return data_;
    }

private:
    float* data_ = nullptr;
    size_t size_ = 0;
};

size_t round_up(size_t n, size_t m) {
    return (n + m - 1) / m * m;
}

const char* at(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Keys per block: n_k shared out evenly among as few blocks of at most kCols
// as hold them, in whole vectors of 16, so that no block is left with a few
// keys and the whole cost of a block (qwen3-asr's 390 frames take 208 and 182).
// The blocks depend on n_k alone, and so the sums' order.
int64_t keys_per_block(int64_t n_k) {
    const int64_t blocks = (n_k + kCols - 1) / kCols;
    return std::min<int64_t>(kCols, (n_k + blocks - 1) / blocks + 15) / 16 * 16;
}

// A packed block's values: kCols rows of packed_value_width(dv) floats.
int64_t packed_value_width(int64_t dv) {
    return static_cast<int64_t>(round_up(static_cast<size_t>(dv), 16));
}

// Keys per item of the packing node: whole AVX2 panels, few enough that the
// items of a short run of keys still share out evenly among the threads.
constexpr int64_t kPackKeys = 32;

// dst [kCols·(dk + packed_value_width(dv)), key blocks, H_kv, B] from k and v:
// for each block of keys_per_block(n_k) keys of a head, first the keys transposed,
// kt[d][j] for the block's keys j, so that a vector holds 16 keys, in panels
// where the kernels read them so (Kernels::panel), then the block's value
// rows side by side. The kernels read no further than the block's last key
// (panels: its panel; without: its tile of 64 keys), the keys missing there
// and each value row's padding being 0; beyond, the block is left unwritten.
// An item is a run of kPackKeys keys of a block.
void pack_keys_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Kernels& kernels = *static_cast<const NodeParams*>(userdata)->kernels;
    const int64_t panel = kernels.panel;
    const ggml_tensor* k = dst->src[0];
    const ggml_tensor* v = dst->src[1];
    const int64_t dk = k->ne[0], n_k = k->ne[1], dv = v->ne[0], ldv = packed_value_width(dv);
    const int64_t block_keys = keys_per_block(n_k);
    constexpr int64_t runs = kCols / kPackKeys;
    const int64_t blocks = dst->ne[1], items = runs * blocks * dst->ne[2] * dst->ne[3];
    for (int64_t item = ith; item < items; item += nth) {
        const int64_t run = item % runs, block = item / runs % blocks,
                      kh = item / (runs * blocks) % dst->ne[2], b = item / (runs * blocks * dst->ne[2]);
        const int64_t j0 = block * block_keys, used = std::min<int64_t>(block_keys, n_k - j0);
        const int64_t first = run * kPackKeys, last = std::min(used, first + kPackKeys);
        if (first >= used) continue;
        float* kt = reinterpret_cast<float*>(static_cast<char*>(dst->data) + block * dst->nb[1] +
                                             kh * dst->nb[2] + b * dst->nb[3]);
        float* vt = kt + kCols * dk;
        for (int64_t j = first; j < last; ++j) {
            const auto* src = reinterpret_cast<const float*>(at(v, j0 + j, kh, b));
            if (panel == 0) {
                float* out = vt + j * ldv;
                std::memcpy(out, src, static_cast<size_t>(dv) * sizeof(float));
                std::fill(out + dv, out + ldv, 0.0f);
                continue;
            }
            for (int64_t d0 = 0; d0 < ldv; d0 += panel) {
                float* out = vt + d0 * kCols + j * panel;
                const int64_t n = std::clamp<int64_t>(dv - d0, 0, panel);
                // A whole slice of the AVX2 kernels' panels as a copy of fixed size.
                if (n == 16 && panel == 16) {
                    std::memcpy(out, src + d0, 16 * sizeof(float));
                    continue;
                }
                std::memcpy(out, src + d0, static_cast<size_t>(n) * sizeof(float));
                std::fill(out + n, out + panel, 0.0f);
            }
        }
        if (panel == 0) {
            for (int64_t j = first; j < last; ++j) {
                const auto* src = reinterpret_cast<const float*>(at(k, j0 + j, kh, b));
                for (int64_t d = 0; d < dk; ++d) kt[d * kCols + j] = src[d];
            }
            if (last == used && used < kCols)
                for (int64_t d = 0; d < dk; ++d) std::fill(kt + d * kCols + used, kt + (d + 1) * kCols, 0.0f);
            continue;
        }
        const float* rows[16];  // a panel's key rows: the AVX2 kernels' panels are 16 keys wide
        for (int64_t p0 = first; p0 < last; p0 += panel) {
            const int valid = static_cast<int>(std::min<int64_t>(last - p0, panel));
            for (int j = 0; j < valid; ++j)
                rows[j] = reinterpret_cast<const float*>(at(k, j0 + p0 + j, kh, b));
            kernels.pack_panel(rows, valid, dk, kt + p0 * dk);
        }
    }
}

// How evenly the items of `slices` runs of row blocks (`blocks` a run, of
// `rows` rows but the last, of `last`) share out among `threads` threads that
// take them in order, each thread the next item when it is free: the time
// were they shared exactly over the last thread's finish, an item costing its
// rows and a register tile more for what it sets up.
double share(int64_t slices, int64_t blocks, int64_t rows, int64_t last, int threads) {
    double finish[8] = {};
    double total = 0.0;
    for (int64_t s = 0; s < slices; ++s)
        for (int64_t blk = 0; blk < blocks; ++blk) {
            const double cost = static_cast<double>((blk + 1 < blocks ? rows : last) + kTileRows);
            *std::min_element(finish, finish + threads) += cost;
            total += cost;
        }
    return total / threads / *std::max_element(finish, finish + threads);
}

// Query rows per item over n_q rows of `slices` (heads times batch), whole
// register tiles up to kRows. For a count of row blocks their rows are shared
// out evenly, so that the last block is not left a few rows; of the counts
// from the fewest kRows allows, the first whose items share out clearly
// better among 4, 6 and 8 threads than those of fewer blocks is taken
// (parakeet's 376 frames over 8 heads take nine blocks of 42, 72 items, where
// seven of 54 gave 56, which kept two of six threads busy through a last
// round). The count depends on the shape alone: the rows of an item are
// taken again in two passes together when one of them needs it, so rows
// grouped by the thread count would give other bits.
int64_t rows_per_item(int64_t n_q, int64_t slices) {
    constexpr int64_t kFewestRows = 6 * kTileRows;  // smaller items read the keys too often
    constexpr double kClearly = 0.02;
    int64_t best_rows = 0, tried = 0;
    double best = 0.0;
    for (int64_t blocks = (n_q + kRows - 1) / kRows;; ++blocks) {
        const int64_t even = (n_q + blocks - 1) / blocks;
        const int64_t rows = std::min<int64_t>(kRows, (even + kTileRows - 1) / kTileRows * kTileRows);
        if (best_rows != 0 && rows < kFewestRows) break;
        if (rows == tried) continue;
        tried = rows;
        const int64_t used = (n_q + rows - 1) / rows;
        // Many items share out well whatever their size.
        if (slices * used > 1024) {
            if (best_rows == 0) best_rows = rows;
            break;
        }
        const int64_t last = n_q - (used - 1) * rows;
        double worst = 1.0;
        for (int threads : {4, 6, 8}) worst = std::min(worst, share(slices, used, rows, last, threads));
        if (best_rows == 0 || worst > best + kClearly) {
            best_rows = rows;
            best = worst;
        }
    }
    return best_rows;
}

// src: q, the keys and values packed by pack_keys_node, v and the mask (or none).
// With kAsColumns, dst is [12·H·D, tiles, 1] instead of [D, H, n_q, B]: the
// output laid out as the columns of a blocked product over it (ProductColumns
// of H·D by n_q·B, query row i of batch entry b its column b·n_q + i).
template <bool kAsColumns>
void attention_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const NodeParams& params = *static_cast<const NodeParams*>(userdata);
    const Kernels& kern = *params.kernels;
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* kt = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const int dk = static_cast<int>(q->ne[0]);
    const int dv = static_cast<int>(v->ne[0]);
    const int64_t n_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    const int64_t n_k = v->ne[1];
    const int64_t block_keys = keys_per_block(n_k);
    const int64_t heads_per_kv = heads / v->ne[2];

    const int64_t block_rows = params.block_rows;
    const int64_t row_blocks = (n_q + block_rows - 1) / block_rows;
    const int64_t items = batch * heads * row_blocks;
    // Items go one at a time to whichever thread asks next, so a thread the
    // system holds back delays the node by one item at most. Each thread
    // first takes the item of its index; the node's counter is reset by the
    // last thread to leave.
    RunCounter counter(dst, nth);
    // On the helper pool the node's calls outnumber its threads, and a
    // thread runs its later calls only once the counter's items are gone: an
    // item kept for each call would wait for them. There every call claims
    // from the counter, from the first item on.
    const int64_t kept = node_thread(ith, nth).on_pool ? 0 : nth;
    const auto claim = [&] { return counter.next() - (nth - kept); };
    const int64_t first = kept != 0 ? ith : claim();
    if (first >= items) return;

    // A mask of F32 is the scores of a shifted position mask (ShiftedScores):
    // each block's rows are rounded to halves in the thread's scratch as the
    // mask's node would have stored them, and read from there.
    const bool scored = mask != nullptr && mask->type == GGML_TYPE_F32;

    // Scratch: the block's queries, scores (then weights), mask, output sums,
    // the per-row m, l, alpha, block maxima and block sums, and for a mask
    // read from its scores the block's halves.
    const size_t ldo = round_up(static_cast<size_t>(dv), 16);
    const size_t qs_size = round_up(static_cast<size_t>(kRows) * dk, 16);
    const size_t s_size = static_cast<size_t>(kRows) * kCols;
    const size_t mask_size = mask != nullptr && !kern.half_mask ? s_size : 0;
    const size_t o_size = kRows * ldo;
    const size_t row_size = round_up(kRows, 16);
    const size_t halves_size = scored ? round_up(s_size * sizeof(ggml_fp16_t), 64) / sizeof(float) : 0;
    thread_local Scratch scratch;
    float* qs = scratch.floats(qs_size + s_size + mask_size + o_size + 5 * row_size + halves_size);
    if (qs == nullptr) return;
    float* s = qs + qs_size;
    float* mk = s + s_size;
    float* o = mk + mask_size;
    float* m = o + o_size;
    float* l = m + row_size;
    float* alpha = l + row_size;
    float* top = alpha + row_size;
    float* sums = top + row_size;
    auto* block_halves = reinterpret_cast<ggml_fp16_t*>(sums + row_size);

    const float q_scale = params.scale * kLog2e;
    const int64_t ldv = packed_value_width(dv);
    const int64_t ldm =
        mask != nullptr && !scored ? static_cast<int64_t>(mask->nb[1] / sizeof(ggml_fp16_t)) : 0;
    const float* score_rows[kRows];
    const bool vector_halves = cpu_kernels() != CpuKernels::portable;
    for (int64_t item = first; item < items; item = claim()) {
        const int64_t b = item / (heads * row_blocks);
        const int64_t h = item / row_blocks % heads;
        const int64_t q0 = item % row_blocks * block_rows;
        const int rows = static_cast<int>(std::min<int64_t>(block_rows, n_q - q0));
        const int64_t kh = h / heads_per_kv;
        const auto* kth = reinterpret_cast<const float*>(at(kt, 0, kh, b));

        for (int r = 0; r < rows; ++r) {
            const auto* src = reinterpret_cast<const float*>(at(q, q0 + r, h, b));
            float* row = qs + static_cast<int64_t>(r) * dk;
            for (int d = 0; d < dk; ++d) row[d] = src[d] * q_scale;
        }
        std::fill(m, m + rows, -std::numeric_limits<float>::infinity());
        std::fill(l, l + rows, 0.0f);
        std::fill(o, o + o_size, 0.0f);

        const auto* mask_rows =
            mask != nullptr && !scored
                ? reinterpret_cast<const ggml_fp16_t*>(at(mask, q0, h % mask->ne[2], b % mask->ne[3]))
                : nullptr;
        // Row r of the mask: local row i of its band (ShiftedScores).
        for (int r = 0; scored && r < rows; ++r) {
            const int64_t band = (q0 + r) / params.band_rows, i = (q0 + r) % params.band_rows;
            const ggml_tensor* s = dst->src[3 + band];
            score_rows[r] = shifted_score_row(s, params.lead, i, h % s->ne[2], b % s->ne[3]);
        }
        for (int64_t j0 = 0, blk = 0; j0 < n_k; j0 += block_keys, ++blk) {
            const int cols = static_cast<int>(std::min<int64_t>(block_keys, n_k - j0));
            const float* block = kth + blk * kCols * (dk + ldv);
            MaskRows block_mask;
            const ggml_fp16_t* halves = mask_rows != nullptr ? mask_rows + j0 : nullptr;
            int64_t ldh = ldm;
            if (scored) {
                block_halves_of(score_rows, j0, rows, cols, params.mask_scale, vector_halves, block_halves);
                halves = block_halves;
                ldh = kCols;
            }
            if (halves != nullptr && kern.half_mask) {
                block_mask = {nullptr, halves, ldh};
            } else if (halves != nullptr) {
                // The CPU back end's vector conversion: ggml's own row
                // conversion takes one half at a time.
                for (int r = 0; r < rows; ++r)
                    ggml_cpu_fp16_to_fp32(halves + r * ldh, mk + static_cast<int64_t>(r) * kCols, cols);
                block_mask = {mk, nullptr, kCols};
            }
            // Once each row has a maximum from the blocks before, the
            // weights come with the scores, taken against that maximum,
            // which is kept while the block's scores stay within kHeadroom
            // above it (the weights then reach 2^kHeadroom at most): the
            // block's sums join the row's as they are. A block that rises
            // further, or a row with no maximum yet (all its keys so far
            // masked out), is taken again in two passes; a block with such a
            // row (a padded query row stays so to the end) goes to them at once.
            bool maxima = kern.weights != nullptr && j0 > 0;
            for (int r = 0; maxima && r < rows; ++r) maxima = m[r] > -std::numeric_limits<float>::infinity();
            if (maxima) {
                kern.weights(qs, dk, block, s, kCols, rows, cols, dk, block_mask, m, sums, top);
                bool kept = true;
                for (int r = 0; r < rows; ++r) kept = kept && top[r] - m[r] <= kHeadroom;
                if (kept) {
                    for (int r = 0; r < rows; ++r) l[r] += sums[r];
                    std::fill(alpha, alpha + rows, 1.0f);
                    kern.accumulate(s, kCols, block + kCols * dk, ldv, o, static_cast<int>(ldo), alpha, rows,
                                    cols, dv);
                    continue;
                }
            }
            kern.scores(qs, dk, block, kCols, s, kCols, rows, cols, dk, block_mask, top);
            kern.softmax(s, kCols, top, rows, cols, m, l, alpha);
            kern.accumulate(s, kCols, block + kCols * dk, ldv, o, static_cast<int>(ldo), alpha, rows, cols,
                            dv);
        }

        for (int r = 0; r < rows; ++r) {
            // A row whose keys were all masked out gives zeros, as ggml's node does.
            const float inv = l[r] > 0.0f ? 1.0f / l[r] : 0.0f;
            const float* acc = o + static_cast<int64_t>(r) * ldo;
            if constexpr (kAsColumns) {
                // A head's values lie in one slice of the layout where the
                // slice holds whole heads, twelve floats apart; the tile's
                // other rows sit beside them.
                const ProductColumns layout{heads * dv, n_q * batch};
                const int64_t column = b * n_q + q0 + r, k0 = h * dv;
                auto* out = static_cast<float*>(dst->data);
                if (ProductColumns::kSlice % dv == 0) {
                    float* first = out + layout.at(k0, column);
                    for (int d = 0; d < dv; ++d) first[ProductColumns::kTile * d] = acc[d] * inv;
                } else {
                    for (int d = 0; d < dv; ++d) out[layout.at(k0 + d, column)] = acc[d] * inv;
                }
            } else {
                float* out = static_cast<float*>(dst->data) + ((b * n_q + q0 + r) * heads + h) * dv;
                for (int d = 0; d < dv; ++d) out[d] = acc[d] * inv;
            }
        }
    }
}

bool rows_contiguous_f32(const ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0 &&
           t->nb[2] % sizeof(float) == 0 && t->nb[3] % sizeof(float) == 0;
}

bool custom_node_applies(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                         const ggml_tensor* mask) {
    if (!rows_contiguous_f32(q) || !rows_contiguous_f32(k) || !rows_contiguous_f32(v)) return false;
    if (k->ne[0] != q->ne[0] || k->ne[1] < 1 || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2] ||
        v->ne[3] != k->ne[3])
        return false;
    if (q->ne[2] % k->ne[2] != 0 || q->ne[3] != k->ne[3]) return false;
    if (mask == nullptr) return true;
    return mask->type == GGML_TYPE_F16 && mask->nb[0] == sizeof(ggml_fp16_t) && mask->ne[0] >= k->ne[1] &&
           mask->ne[1] >= q->ne[1] && q->ne[2] % mask->ne[2] == 0 && q->ne[3] % mask->ne[3] == 0;
}

// Scores and weighted values: (d_q + d_v) multiply-adds for each query row
// and key.
double attention_flops(const ggml_tensor* t) {
    const ggml_tensor* q = t->src[0];
    const ggml_tensor* v = t->src[2];
    return 2.0 * static_cast<double>(q->ne[0] + v->ne[0]) * static_cast<double>(v->ne[1]) *
           static_cast<double>(ggml_nrows(q));
}

}  // namespace

ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               ggml_tensor* mask, float scale, AttentionKernel kernel) {
    // Without the vector kernels ggml's node is the quicker of the two.
    const Kernels* kernels = kernel == AttentionKernel::portable ? &kPortable : best_kernels();
    if (!custom_node_applies(q, k, v, mask) || (kernel == AttentionKernel::best && kernels == &kPortable))
        return flash_attention(ctx, q, k, v, mask, scale);
    op_profile::declare_custom(&pooled_node<&pack_keys_node>, "attention keys and values", nullptr);
    op_profile::declare_custom(&pooled_node<&attention_node<false>>, "attention", &attention_flops);
    const int64_t key_blocks = (k->ne[1] + keys_per_block(k->ne[1]) - 1) / keys_per_block(k->ne[1]);
    // A shifted position mask is read from its scores as the attention goes:
    // its own node, a pass over them that wrote the halves for this node to
    // read back, then runs only where something else reads it.
    const ShiftedScores shifted = mask != nullptr ? shifted_scores_of(mask) : ShiftedScores{};
    auto* params =
        const_cast<NodeParams*>(node_params({kernels, scale, rows_per_item(q->ne[1], q->ne[2] * q->ne[3]),
                                             shifted.band_rows, shifted.lead, shifted.scale}));
    ggml_tensor* kv[2] = {k, v};
    ggml_tensor* kt =
        ggml_custom_4d(ctx, GGML_TYPE_F32, kCols * (k->ne[0] + packed_value_width(v->ne[0])), key_blocks,
                       k->ne[2], k->ne[3], kv, 2, &pooled_node<&pack_keys_node>, GGML_N_TASKS_MAX, params);
    ggml_format_name(kt, "attention.keys");
    // ggml's custom node takes fewer than GGML_MAX_SRC sources.
    static_assert(3 + kMaxScoreBands < GGML_MAX_SRC);
    ggml_tensor* args[3 + kMaxScoreBands] = {q, kt, v, mask};
    int n_args = mask != nullptr ? 4 : 3;
    for (int i = 0; i < shifted.bands; ++i) args[3 + i] = shifted.band[i];
    if (shifted.bands > 0) n_args = 3 + shifted.bands;
    ggml_tensor* out = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3], args,
                                      n_args, &pooled_node<&attention_node<false>>, GGML_N_TASKS_MAX, params);
    ggml_format_name(out, "attention");
    return out;
}

ggml_tensor* encoder_attention_columns(ggml_context* ctx, ggml_tensor* attention) {
    const CustomOp op = custom_op_of(attention);
    if (op.fun != &pooled_node<&attention_node<false>>) return nullptr;
    const ProductColumns layout{attention->ne[0] * attention->ne[1], attention->ne[2] * attention->ne[3]};
    ggml_tensor* args[GGML_MAX_SRC] = {};
    int n_args = 0;
    for (int i = 0; i < GGML_MAX_SRC; ++i)
        if ((args[i] = attention->src[i]) != nullptr) n_args = i + 1;
    op_profile::declare_custom(&pooled_node<&attention_node<true>>, "attention", &attention_flops);
    ggml_tensor* out =
        ggml_custom_4d(ctx, GGML_TYPE_F32, ProductColumns::kTile * layout.k_all, layout.tiles(), 1, 1, args,
                       n_args, &pooled_node<&attention_node<true>>, GGML_N_TASKS_MAX, op.userdata);
    ggml_format_name(out, "attention as columns");
    return out;
}

}  // namespace transcribe
