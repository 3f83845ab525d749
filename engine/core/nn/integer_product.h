// Q5_K weights times many columns in integer arithmetic, on AVX2: the
// columns are quantised to 8 bits per block of 32 values, and the weights'
// own 5-bit quants (laid out at load: engine/core/runtime/integer_weights.h)
// are multiplied with them by vpmaddubsw, four k-steps of 16-bit pair sums
// added before vpmaddwd widens them with the rows' 6-bit scales. F32 takes
// over for each half block's sum, its column scale, and each super-block's
// factor and minimum. Per AVX2 core this does some 1.5 times the multiply-adds
// of the blocked F32 product.
//
// Q8_0 weights the same way in 16 bits: the quants widened at load, the
// columns quantised to 16 bits per block of 32 (a step of the block's
// largest magnitude over 32767, far below the weights' own rounding), and
// vpmaddwd's 32-bit sums per block scaled in F32: some 1.4 times the blocked
// F32 product's rate on one AVX2 core.
#pragma once

#include <cstdint>

#include "engine/core/nn/blocked_product.h"
#include "ggml.h"

namespace transcribe {

// w [K, OC] Q5_K or Q8_0 with its integer layout, x [K, T] F32 with contiguous rows
// (T at least 32) -> [OC, T] F32, plus bias [OC] (F32, contiguous) when
// given; null when they do not fit (no layout, other shapes, or not the AVX2
// kernels), for another product to take them. A column's value of block b is
// q·s with s = max|x|/127 over the block and q = round(x/s) in -127..127; an
// output is, over K in order,
//   Σ_super d·(Σ_half s_b·(sc_b·Σ q_w·q_x)) + Σ_b (−dmin·m_b)·(s_b·Σ q_x),
// the integer sums exact and the rest in F32 in a fixed order, so a column's
// result does not depend on T, its place or the thread count. For Q8_0 the
// columns' values are q·s with s = max|x|/32767 and q in -32767..32767, and
// an output is Σ_b d_b·(s_b·Σ q_w·q_x) over the blocks in order.
ggml_tensor* integer_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias = nullptr);

// residual + product, as ggml's addition would give it, in the product's own
// last pass: product a node integer_product made, residual F32 and
// contiguous, of its shape. Null when they do not fit.
ggml_tensor* integer_product_plus(ggml_context* ctx, ggml_tensor* product, ggml_tensor* residual);

// gelu_erf(product) or ggml_silu(product) with their own bits, in the
// product's last pass: product as for integer_product_plus, or a reshape of
// one. Null when it does not fit.
ggml_tensor* integer_product_then(ggml_context* ctx, ggml_tensor* product, Activation activation);

// The node of x's quantised columns that integer_product reads (src[2] of
// its node): per column K bytes of q, then K/32 F32 scales s, then K/32 F32
// s·Σq, a column IntegerColumns{K}.bytes() after the one before.
struct IntegerColumns {
    int64_t k = 0;
    size_t scales() const { return static_cast<size_t>(k); }
    size_t sums() const { return scales() + static_cast<size_t>(k) / 8; }
    size_t bytes() const { return sums() + static_cast<size_t>(k) / 8; }
};

// The 16-bit columns a Q8_0 product reads (src[2] of its node): per column
// K 16-bit q, then K/32 F32 scales s.
struct WideColumns {
    int64_t k = 0;
    size_t scales() const { return 2 * static_cast<size_t>(k); }
    size_t bytes() const { return scales() + static_cast<size_t>(k) / 8; }
};

}  // namespace transcribe
