// Stride-2 3x3 convolutions with padding 1, bias and exact GELU, the
// subsampling front of mel encoders, kept channel-innermost on the CPU: the
// product's output is already the next layer's input, so no permute, no
// separate bias pass and no scattered im2col.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// The first layer, one input channel, as one node: x F32 [W, H, 1, N], kernel
// F32 or F16 [3, 3, 1, C], bias F32 [C] -> GELU(conv + bias) as
// [C, (W+1)/2, (H+1)/2, N] of out_type (F32 or F16).
ggml_tensor* conv_s2_first(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                           ggml_type out_type);

// A C -> O layer on channel-innermost x [C, W, H, N] (F32 or F16): columns of
// x's type, one product with the kernel, then bias and GELU ->
// [O, (W+1)/2, (H+1)/2, N] of out_type (F32 or F16). The kernel is either the
// file's [3, 3, C, O], rearranged and cast in the graph on every run, or one
// arranged once by arrange_conv_s2_kernels: F16 [9C, O], or F32 for the
// row-pair form, which takes each 2 x 2 block of outputs from F32 columns of
// x's differences and three products, the block's four outputs sharing part
// of their work (25 taps in place of 36). The row-pair kernel is [C, 25O], or
// [12C, tiles, 25] already laid out as the CPU's blocked products read it
// (their output channels O, bias's extent, in tiles of twelve).
ggml_tensor* conv_s2(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                     ggml_type out_type);

// conv_s2 with an F32 output grouped by channel for a projection over
// channels and rows: [H' x O, W', N], each (w', n) listing the H' rows of
// channel 0, then those of channel 1, and so on.
ggml_tensor* conv_s2_by_channel(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias);

// The parts of conv_s2, for tests. Columns: x [C, W, H, N] -> [9C, W', H', N]
// of x's type; each row holds the nine taps (row-major over kernel row, then
// column), C values each, zeros where a tap falls in the padding.
ggml_tensor* conv_s2_columns(ggml_context* ctx, ggml_tensor* x);

// conv_s2_columns(x) with the same values, written by the node that makes x
// where that is conv_s2_first's or bias_gelu_rows': each row it makes goes
// straight into the taps that read it, never written whole and read back.
// x's own node then runs only where something else reads it. conv_s2 takes
// its columns so.
ggml_tensor* conv_s2_columns_of(ggml_context* ctx, ggml_tensor* x);

// The row-pair form's columns of x [C, W, H, N] (F32 or F16), for tests:
// F32 [C, 25P] over the P places of the output's 2 x 2 blocks, as
// conv_s2_pairs.cpp's made_pair_columns lays them out.
ggml_tensor* conv_s2_pair_columns(ggml_context* ctx, ggml_tensor* x);

// conv_s2_pair_columns(x) with the same bits, written by the node that makes
// x as conv_s2_columns_of's are. The row-pair form takes its columns so.
ggml_tensor* conv_s2_pair_columns_of(ggml_context* ctx, ggml_tensor* x);

// GELU(x + bias) over the rows of a contiguous F32 x [C, ...], of out_type.
ggml_tensor* bias_gelu_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias, ggml_type out_type);

// Kernels rearranged once for conv_s2, in a weights buffer of their own.
struct ConvS2KernelPack {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    // Releases buffer and context; safe to call twice.
    void reset();
};

// The type to arrange kernels in for conv_s2 over activations of the given
// type on backend: F32, and so the row-pair form, where the CPU's blocked
// product takes the products (it reads the kernel as F32, and no cast runs
// on every run); the activations' type elsewhere.
ggml_type conv_s2_kernel_type(ggml_backend_t backend, ggml_type activations);

// Replaces each slot's [3, 3, C, O] kernel (F32 or F16, any back end) by a
// copy of the given type on backend: F16 as [9C, O] in the columns' order,
// F32 for the row-pair form (see conv_s2), laid out for the blocked
// products where they take it (a CPU back end, O at least their fewest
// columns, this CPU's kernels not the portable ones), else as [C, 25O]. A
// graph built once the kernels are held to the portable ones turns the tiles
// back into [C, 25O] for ggml's product. False after
// a level-3 message beginning with who; the slots then keep their kernels and
// what was made stays in pack for the caller's reset.
bool arrange_conv_s2_kernels(ggml_backend_t backend, ggml_type type, const std::vector<ggml_tensor**>& slots,
                             ConvS2KernelPack& pack, const char* who);

}  // namespace transcribe
