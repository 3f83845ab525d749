// What the blocked product's files share: the extents of its packed weights
// and laid-out tiles, where a tile's sums go (TileSums) and what they take on
// the way, and the kernel sets each instruction set's file defines
// (blocked_product_avx512.cpp, blocked_product_avx2.cpp) for the nodes in
// blocked_product.cpp to call through. Internal to the folder. Its inline
// helpers are shared by the three files, which so build with the same
// flags: a file of them given its own target flags would need them static.
#pragma once

#include <array>
#include <cstdint>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/gelu.h"
#include "ggml.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELO_PRODUCT_X86 1
#endif

// The CPU back end's own SiLU over n floats, which its SiLU node runs on each
// row: taken here for the same bits.
extern "C" void ggml_vec_silu_f32(int n, float* y, const float* x);

namespace transcribe::blocked_kernels {

#ifdef KELO_PRODUCT_X86

constexpr int64_t kRows = 32;    // weight rows per item: two vectors
constexpr int kColumns = 12;     // columns per tile: 24 sums in registers
constexpr int64_t kSlice = 256;  // k per packed slice: 32 KB, kept in the first-level cache
static_assert(kSlice % kRows == 0, "a block of rows lies within one slice");

// Where a tile's sums go: partial sums between slices stay in the item's own
// compact buffer (12 x 32, in whole vectors); the last slice's go to the
// output, whose columns lie a row of the output apart and would otherwise be
// read and written again on every slice. On the way they take, each when
// asked for, bias[r] and column_bias[j], max(·, 0), the scale, the residual
// and, once stored, the activation.
struct TileSums {
    float* partial;  // 12 x 32 floats
    bool first, last;
    float* c;  // sum (r, j) at c[r·row_step + j·column_step]
    int64_t column_step, row_step;
    __mmask16 low, high;  // the rows of the output that exist, for the AVX-512 kernel
    int64_t rows;         // how many exist (1 .. 32)
    const float* bias;
    const float* column_bias;
    bool relu;
    const float* scale;     // null for none
    const float* residual;  // at the same place as c, or null
    Activation activation;  // on the stored output (not turned)
};

// The activation in place on n sums of one column, the first at a row that
// starts a run of sixteen.
inline void activate_rows(Activation activation, float* sums, int64_t n) {
    if (activation == Activation::gelu)
        gelu_erf_rows(sums, sums, n);
    else if (activation == Activation::silu)
        ggml_vec_silu_f32(static_cast<int>(n), sums, sums);
}

// The activation on the first n stored columns of a tile, over the rows
// that exist.
inline void activate(const TileSums& s, int n) {
    if (s.activation == Activation::none) return;
    for (int j = 0; j < n; ++j) activate_rows(s.activation, s.c + j * s.column_step, s.rows);
}

// A weight's value as F32, which holds each F16 and BF16 value exactly.
inline float widened(float v) {
    return v;
}
inline float widened(ggml_bf16_t v) {
    return ggml_bf16_to_fp32(v);
}
inline float widened(ggml_fp16_t v) {
    return ggml_fp16_to_fp32(v);
}

// Where the slice of K from k0 (kc long) of a tile starts among a batch
// entry's tiles (ProductColumns::slice_of_tile).
inline int64_t slice_of_tile(int64_t tile, int64_t k0, int64_t kc, int64_t tiles) {
    return ProductColumns::slice_of_tile(tile, k0, kc, tiles);
}
static_assert(ProductColumns::kTile == kColumns && ProductColumns::kSlice == kSlice,
              "the layout others write is the one the layout node writes");

// A tile's sums over one packed slice, or over one part of its rows where a
// kernel set sweeps its tiles part by part (see KernelSet::parts).
using Tile = void (*)(const float*, int64_t, const float*, const TileSums&, int64_t part);

// (weights, ld, rows, k0, kc, packed): a block of up to 32 weight rows over
// k0 .. k0 + kc, widened to F32 and packed in the layout its set's tiles read,
// zero past `rows` (pack_slice and its AVX2 form); for `across`, weights
// whose k lie ld apart, already F32 (pack_slice_across and its AVX2 form).
using Pack = void (*)(const void*, int64_t, int64_t, int64_t, int64_t, float*);
// (xs, ldx, n, k_all, tile, tiles, entry): a tile of n columns (up to 12, ldx
// apart) into a batch entry's tiles as ProductColumns lays them out
// (lay_out_tile and its AVX2 form).
using LayOut = void (*)(const float*, int64_t, int64_t, int64_t, int64_t, int64_t, float*);

// parts: how many parts of the 32 rows the tiles are swept past one packed
// slice in, one after the other. Eight lanes sweep 16 rows at a time, and
// sweeping all of a run's tiles past one half keeps that half (16 KB) in the
// first-level cache beside the tile streaming through, where the whole
// slice and a tile would not fit.
struct KernelSet {
    std::array<Tile, kColumns> tiles;
    Pack f32, f16, bf16, across;
    LayOut lay_out;
    int64_t parts;
};

// Each instruction set's kernels (blocked_product_avx512.cpp,
// blocked_product_avx2.cpp), giving the same bits.
extern const KernelSet kAvx512;
extern const KernelSet kAvx2;

#endif  // KELO_PRODUCT_X86

}  // namespace transcribe::blocked_kernels
