// Q5_K and Q8_0 weights laid out once at load for the integer product over
// many columns (engine/core/nn/integer_product.h), rows in groups of eight.
// Q5_K: each 5-bit quant as a byte, four k of a row in one 32-bit lane, so
// that one AVX2 vector holds four k of eight rows, and beside them each
// group's scales and factors in the forms the kernel applies them. Q8_0:
// each quant widened to 16 bits, two k of a row in one 32-bit lane (eight
// rows by two k a vector), and each block's scale in F32. The weight itself
// stays as it is for every other product (a decoder step's few columns); its
// `extra` points at the layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml.h"

namespace transcribe {

// Where each part of a group of eight rows lies, in bytes from the group's
// start, for rows of k values (a whole number of 256-value super-blocks):
// the quants [k/4][8][4] (u8, 0..31), the 6-bit scales per block of 32 as
// 16-bit pairs [k/32][8][2] (one pair per row, for vpmaddwd), each
// super-block's factor d [k/256][8] and each block's −dmin·m [k/32][8] (F32).
struct IntegerGroupLayout {
    int64_t k = 0;
    size_t quants() const { return 0; }
    size_t scales() const { return 8 * static_cast<size_t>(k); }
    size_t factors() const { return scales() + static_cast<size_t>(k); }
    size_t minima() const { return factors() + static_cast<size_t>(k) / 8; }
    size_t bytes() const { return minima() + static_cast<size_t>(k); }
};

// Where each part of a group of eight Q8_0 rows lies: the quants
// [k/2][8][2] (s16, -127..127), then each block's scale [k/32][8] (F32).
struct WideGroupLayout {
    int64_t k = 0;
    size_t quants() const { return 0; }
    size_t scales() const { return 16 * static_cast<size_t>(k); }
    size_t bytes() const { return scales() + static_cast<size_t>(k); }
};

// Whether weights of this shape and type take the integer layout on this
// CPU: Q5_K (rows of whole super-blocks) or Q8_0 (unless
// TRANSCRIBE_BATCHED_COPIES_Q8_0 keeps Q8_0 as it is), 2-D and contiguous, rows a whole number of eights,
// with the engine's AVX2 kernels (an AVX-512 machine keeps its F32 product unless
// TRANSCRIBE_CPU_KERNELS=avx2), and TRANSCRIBE_NO_INTEGER_PRODUCTS unset.
bool takes_integer_layout(const ggml_tensor* w);

// The bytes of one group of eight rows of w's layout (IntegerGroupLayout or
// WideGroupLayout by w's type), and of the whole layout.
size_t integer_group_bytes(const ggml_tensor* w);
size_t integer_layout_bytes(const ggml_tensor* w);

// Lays out rows first_row .. first_row + rows - 1 of w (first_row and rows
// whole groups of eight): data holds those rows' bytes, w->nb[1] a row, and
// layout receives their groups, rows / 8 · integer_group_bytes(w).
void lay_out_integer_rows(const ggml_tensor* w, const void* data, int64_t first_row, int64_t rows,
                          uint8_t* layout);

// Marks packed (a tensor of integer_layout_bytes(w) bytes holding w's layout)
// as w's, through w->extra.
void attach_integer_layout(ggml_tensor* w, ggml_tensor* packed);

// w's layout as attach_integer_layout left it, null when it has none.
const ggml_tensor* integer_layout_of(const ggml_tensor* w);

}  // namespace transcribe
