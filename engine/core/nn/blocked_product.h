// F32 (or F16 or BF16) weights times many columns, blocked for the CPU's caches.
// ggml's own kernel for these forms each tile from whole rows of both
// operands, which leave the first-level cache long before the sums are done;
// here the columns are first laid out twelve by twelve, and a thread packs 32
// weight rows over a slice of the inner dimension once and sweeps the columns
// past them, the 32 x 12 sums staying in vector registers until the last
// slice.
#pragma once

#include <cstdint>
#include <span>

#include "ggml.h"

namespace transcribe {

// The fewest columns (x's T) the kernel takes; fewer are left to ggml's own
// product.
inline constexpr int64_t kBlockedProductMinColumns = 32;

// w [K, OC, B] F32, F16 or BF16 (widened to F32 as it is packed), or F32 [K, OC]
// whose rows lie side by side (the transpose of a contiguous [OC, K]), x [K, T, B] F32
// with contiguous rows -> [OC, T, B] F32, one product per batch entry, plus
// bias [OC] (F32, contiguous) when given, added to each finished sum as
// ggml's addition would; null when the product does not fit the kernel
// (other types, batches that differ or broadcast, too few columns, a bias of
// another shape, or neither AVX-512 nor AVX2 with FMA and F16C on this
// CPU: cpu_kernels()), for ggml's own product to take
// it. Each sum runs over K in order, so a column's result does not depend on
// T, the column's place or the thread count.
//
// finish adds a bias of each column's own to its finished sums and then, with
// relu, takes max(·, 0), as ggml's addition of the bias repeated down the rows
// and its ReLU would: a convolution whose output channels are the columns
// takes its bias and activation in the product's last pass. turned writes the
// output as [T, OC, B], each column's sums side by side: the channels of a
// convolution whose patches are the rows come out innermost.
struct ColumnFinish {
    ggml_tensor* bias = nullptr;  // F32 [T], contiguous
    bool relu = false;
    bool turned = false;
};
ggml_tensor* blocked_f32_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x,
                                 ggml_tensor* bias = nullptr, ColumnFinish finish = {});

// Several products over the same x in one node: each weight (2-D, as
// blocked_f32_product takes it, with its bias or null; up to three) over
// x [K, T] -> [Σ OC, T], the rows of the first weight first, each row the
// bits blocked_f32_product gives it alone. A layer's query, key and value
// projections take one pass over the shared columns and one wait for the
// threads in place of three. Null when any of them does not fit, or is BF16
// where the matrix tiles would take it alone.
struct WeightAndBias {
    ggml_tensor* w;
    ggml_tensor* bias;
};
ggml_tensor* blocked_f32_products(ggml_context* ctx, std::span<const WeightAndBias> weights, ggml_tensor* x);

// residual + scale·product as ggml's scale (skipped for 1) and addition would
// give them, in the product's own last pass: product a node that
// blocked_f32_product made, not turned, and residual F32 and contiguous, of
// its shape. Null when they do not fit; product itself is left as it was.
ggml_tensor* blocked_product_plus(ggml_context* ctx, ggml_tensor* product, ggml_tensor* residual,
                                  float scale = 1.0f);

// gelu_erf(product) or ggml_silu(product) with their own bits, in the
// product's last pass: product as for blocked_product_plus, or a reshape of
// one. Null when it does not fit. A blocked product over the result (not
// reshaped) takes its columns from a node of the same product that writes
// them laid out for it; the result's own node then runs only where something
// else reads it.
enum class Activation : int32_t { none, gelu, silu };
ggml_tensor* blocked_product_then(ggml_context* ctx, ggml_tensor* product, Activation activation);

// The layout in which a blocked product reads its columns x [K, T] (one batch
// entry), for a node that writes another product's columns itself as it makes
// them: tiles of twelve columns, k by k within slices of 256 along K, a tile
// zero past T never read. at(k, t) is the float where x[t][k] goes.
struct ProductColumns {
    static constexpr int64_t kTile = 12;
    static constexpr int64_t kSlice = 256;
    int64_t k_all = 0;
    int64_t t_all = 0;
    int64_t tiles() const { return (t_all + kTile - 1) / kTile; }
    int64_t floats() const { return kTile * k_all * tiles(); }  // one batch entry
    // Where the slice of K from k0 (kc long) of a tile starts among a batch
    // entry's tiles: slice by slice, so that a sweep of the tiles past one
    // slice of the weights reads one stream.
    static int64_t slice_of_tile(int64_t tile, int64_t k0, int64_t kc, int64_t tiles) {
        return kTile * (k0 * tiles + tile * kc);
    }
    int64_t at(int64_t k, int64_t t) const {
        const int64_t k0 = k / kSlice * kSlice, kc = k_all - k0 < kSlice ? k_all - k0 : kSlice;
        return slice_of_tile(t / kTile, k0, kc, tiles()) + kTile * (k - k0) + t % kTile;
    }
};

// product (a node blocked_f32_product, blocked_product_plus or
// blocked_product_then made, over x [K, T, B]) again, reading its columns from
// columns: F32 [12·K, tiles, B] as ProductColumns lays out each batch entry
// (entries side by side, a view of a larger node's output as well), written by
// another node. The columns' layout node of product then runs only where
// something else reads it. Null when product is no such node or columns is
// not of that shape.
ggml_tensor* blocked_product_over(ggml_context* ctx, ggml_tensor* product, ggml_tensor* columns);

}  // namespace transcribe
