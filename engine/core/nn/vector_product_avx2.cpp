// The few-column product's AVX2 row kernels: Q8_0 and Q5_K rows four at a
// time against one column, each row's sum in the bits of the CPU back end's
// own AVX2 dot product, with the rows of the groups ahead fetched as the
// blocks go.
#include <cstdint>
#include <cstring>

#include "engine/core/nn/vector_product_kernels.h"

#ifdef KELO_VECTOR_X86
#include <immintrin.h>

namespace transcribe::vector_kernels {
namespace {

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

// Four rows read side by side are four short streams, which the processor's
// own prefetching does not follow as it follows one row after another: the
// rows two groups on (from ahead) are fetched, a share of them with each of
// the blocks blocks.
struct RowsAhead {
    const char* ahead;
    int64_t share;
    KELO_VP_AVX2 RowsAhead(const char* rows, size_t row_bytes, int64_t blocks)
        : ahead(rows + 8 * row_bytes),
          share(((4 * static_cast<int64_t>(row_bytes) + blocks - 1) / blocks + 63) / 64 * 64) {}
    KELO_VP_AVX2 void fetch(int64_t block) const {
        for (int64_t at = block * share; at < (block + 1) * share; at += 64)
            _mm_prefetch(ahead + at, _MM_HINT_T0);
    }
};

// The bytes of a Q5_K block's 6-bit scales (first four words) and minimums
// (last four), as the CPU back end unpacks them.
inline void q5k_scales(const char* block, uint32_t out[4]) {
    constexpr uint32_t kLow6 = 0x3f3f3f3f, kLow4 = 0x0f0f0f0f, kLow2 = 0x03030303;
    std::memcpy(out, block + 4, 12);
    out[3] = ((out[2] >> 4) & kLow4) | (((out[1] >> 6) & kLow2) << 4);
    const uint32_t mins = out[1] & kLow6;
    out[1] = (out[2] & kLow4) | (((out[0] >> 6) & kLow2) << 4);
    out[2] = mins;
    out[0] &= kLow6;
}

// Sub-block sub's 16-bit scale spread over a whole register.
KELO_VP_AVX2 inline __m256i q5k_scale_of(__m256i scales, int sub) {
    return _mm256_shuffle_epi8(scales, _mm256_set1_epi16(static_cast<int16_t>((2 * sub + 1) << 8 | 2 * sub)));
}

// Bit 2j + kPair (kPair 0 or 1) of each of a block's fifth-bit bytes moved
// to bit 4, the bit that makes a weight's fifth, by one shift of 16-bit
// words: a shift of at most four places left or three right brings a byte's
// bit 4 from a bit of that same byte.
template <int kPair>
KELO_VP_AVX2 inline __m256i q5k_fifth_bits(__m256i hbits, int j) {
    const int up = 4 - 2 * j - kPair;
    const __m256i bit4 = _mm256_set1_epi8(0x10);
    if (up > 0) return _mm256_and_si256(_mm256_slli_epi16(hbits, up), bit4);
    if (up < 0) return _mm256_and_si256(_mm256_srli_epi16(hbits, -up), bit4);
    return _mm256_and_si256(hbits, bit4);
}

// One Q5_K block of a row against one Q8_K block of a column: the integer
// sum of scale times product over its eight sub-blocks, in eight lanes, and
// in mins the four partial sums of minimum times the column's sub-block sums
// (their total is the block's). Exact integers, lane for lane as the CPU
// back end's AVX2 dot product forms them.
KELO_VP_AVX2 inline __m256i q5k_block_sums(const char* xb, const char* yb, __m128i q8s, __m128i* mins) {
    uint32_t sc[4];
    q5k_scales(xb, sc);
    const __m256i mins_and_scales = _mm256_cvtepu8_epi16(_mm_set_epi32(
        static_cast<int>(sc[3]), static_cast<int>(sc[2]), static_cast<int>(sc[1]), static_cast<int>(sc[0])));
    *mins = _mm_madd_epi16(_mm256_extracti128_si256(mins_and_scales, 1), q8s);
    const __m128i sc128 = _mm256_extracti128_si256(mins_and_scales, 0);
    const __m256i scales = _mm256_set_m128i(sc128, sc128);

    const __m256i low4 = _mm256_set1_epi8(0x0f);
    const __m256i hbits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xb + 16));
    const char* q5 = xb + 48;
    const char* q8 = yb + 4;
    __m256i sumi = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m256i q5bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q5 + 32 * j));
        const __m256i q5_0 = _mm256_or_si256(_mm256_and_si256(q5bits, low4), q5k_fifth_bits<0>(hbits, j));
        const __m256i q5_1 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q5bits, 4), low4),
                                             q5k_fifth_bits<1>(hbits, j));
        const __m256i q8_0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8 + 64 * j));
        const __m256i q8_1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q8 + 64 * j + 32));
        const __m256i p_0 = _mm256_madd_epi16(q5k_scale_of(scales, 2 * j), _mm256_maddubs_epi16(q5_0, q8_0));
        const __m256i p_1 =
            _mm256_madd_epi16(q5k_scale_of(scales, 2 * j + 1), _mm256_maddubs_epi16(q5_1, q8_1));
        sumi = _mm256_add_epi32(sumi, _mm256_add_epi32(p_0, p_1));
    }
    return sumi;
}

}  // namespace

// out[i] = row i · y over blocks Q8_0 blocks, for four rows row_bytes apart:
// each row's sum as the CPU back end's AVX2 dot product takes it (one chain
// of multiply-adds over the blocks, then its lanes), the four chains side by
// side so that each block's loads overlap the others' arithmetic instead of
// waiting on one chain.
KELO_VP_AVX2 void q8_0_dot4(const char* rows, size_t row_bytes, const char* y, int64_t blocks, float* out) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    const RowsAhead next(rows, row_bytes, blocks);
    for (int64_t b = 0; b < blocks; ++b) {
        next.fetch(b);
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

// out[i] = row i · y over blocks Q5_K blocks, for four rows row_bytes apart,
// y a column in Q8_K: each row's sum as the CPU back end's AVX2 dot product
// takes it (per block a multiply-add of the scaled sums into eight lanes and a
// multiply-add of the minimums into one sum, then the lanes plus that sum),
// four rows side by side with the rows two groups on fetched ahead. The four
// rows' scales and minimum sums go through one register each: the same
// products and multiply-adds as one row at a time, in fewer instructions.
KELO_VP_AVX2 void q5_k_dot4(const char* rows, size_t row_bytes, const char* y, int64_t blocks, float* out) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m128 mins = _mm_setzero_ps();
    const RowsAhead next(rows, row_bytes, blocks);
    for (int64_t b = 0; b < blocks; ++b) {
        next.fetch(b);
        const char* yb = y + b * kQ8KBytes;
        float dy = 0.0f;
        std::memcpy(&dy, yb, sizeof dy);
        const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yb + 260));
        const __m128i q8s =
            _mm_hadd_epi16(_mm256_extracti128_si256(bsums, 0), _mm256_extracti128_si256(bsums, 1));
        // Each row's F16 scale and minimum scale, the first four bytes of its
        // block: (d, dmin) of rows 0..3 as eight floats, times (dy, -dy).
        int32_t scale_words[4];
        for (int i = 0; i < 4; ++i) std::memcpy(&scale_words[i], rows + i * row_bytes + b * kQ5KBytes, 4);
        const __m256 d_dmin =
            _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scale_words))),
                          _mm256_setr_ps(dy, -dy, dy, -dy, dy, -dy, dy, -dy));
        __m128i row_mins[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            const char* xb = rows + i * row_bytes + b * kQ5KBytes;
            const __m256i sumi = q5k_block_sums(xb, yb, q8s, &row_mins[i]);
            const __m256 d = _mm256_permutevar8x32_ps(d_dmin, _mm256_set1_epi32(2 * i));
            acc[i] = _mm256_fmadd_ps(d, _mm256_cvtepi32_ps(sumi), acc[i]);
        }
        const __m128i mins_sums = _mm_hadd_epi32(_mm_hadd_epi32(row_mins[0], row_mins[1]),
                                                 _mm_hadd_epi32(row_mins[2], row_mins[3]));
        const __m128 dmin = _mm256_castps256_ps128(
            _mm256_permutevar8x32_ps(d_dmin, _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7)));
        // One rounding, as the CPU back end's build contracts its multiply
        // and addition.
        mins = _mm_fmadd_ps(dmin, _mm_cvtepi32_ps(mins_sums), mins);
    }
    float row_min[4];
    _mm_storeu_ps(row_min, mins);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) out[i] = lanes_sum(acc[i]) + row_min[i];
}

}  // namespace transcribe::vector_kernels

#endif  // KELO_VECTOR_X86
