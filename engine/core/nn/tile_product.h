// BF16 weights times many columns on the CPU's matrix tiles (Intel AMX),
// where the CPU has them and the kernel lets this process use them.
#pragma once

#include "ggml.h"

namespace transcribe {

// w [K, OC] BF16 with contiguous rows, x [K, T] F32 contiguous, K a multiple
// of 32 and T at least 32 -> [OC, T] F32, plus bias [OC] (F32, contiguous)
// when given, added to each finished sum. The columns are rounded to BF16
// first (as ggml's own BF16 product rounds them) and every product of two
// BF16 values is summed in F32 by the tiles. Null when the shapes do not fit
// or the CPU has no usable tiles, for the other products to take it. A sum
// does not depend on the thread count or on the column's place.
ggml_tensor* tile_bf16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x,
                               ggml_tensor* bias = nullptr);

// Whether this process may compute on the matrix tiles (asked of the kernel
// once).
bool tile_product_available();

}  // namespace transcribe
