// What the encoder attention's files share: the sizes of its blocks and
// register tiles, the table of inner loops its nodes call through, one table
// for each instruction set (attention_portable.cpp, attention_avx512.cpp,
// attention_avx2.cpp), and the soft-max's step for one row that each
// table's soft-max takes. Internal to the folder; its inline step is shared by
// the three kernel files, which so build with the same flags.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ggml.h"

#if defined(__x86_64__) || defined(__i386__)
#define KELO_ATTENTION_X86 1
#endif

namespace transcribe::tiled_attention {

constexpr int kRows = 60;      // query rows per item: ten tiles of six
constexpr int kCols = 256;     // keys per block at most
constexpr int kTileCols = 64;  // keys per score tile (four vectors)
constexpr int kTileRows = 6;   // rows per register tile
constexpr float kLog2e = 1.4426950408889634f;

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

// The plain C++ loops every processor runs.
extern const Kernels kPortable;
#ifdef KELO_ATTENTION_X86
// Eight lanes of AVX2 with FMA and F16C, the keys and values in panels of 16.
extern const Kernels kAvx2;
// Sixteen lanes of AVX-512F with FMA over whole blocks of keys.
extern const Kernels kAvx512;
#endif

// The online soft-max's step for a row of `cols` scores before its weights:
// the row's new maximum from its running one m and its block's top. Where
// both are -inf (no key of the row kept so far) the row's weights are zeros,
// alpha is 1 and the result false; otherwise alpha = exp2(m - maximum), m
// takes the new maximum, and the caller turns the scores into weights
// against it and updates l as l·alpha + their sum.
__attribute__((always_inline)) inline bool rescale_row(float* row, int cols, float top, float& m,
                                                       float& alpha) {
    const float m_new = std::max(m, top);
    if (m_new == -std::numeric_limits<float>::infinity()) {
        alpha = 1.0f;
        std::fill(row, row + cols, 0.0f);
        return false;
    }
    alpha = std::exp2(m - m_new);
    m = m_new;
    return true;
}

}  // namespace transcribe::tiled_attention
