// Weights times a few columns (a decoder step's products), the rows cut into
// items of at least 20 KB, each thread reading its own contiguous share of
// them first and then taking what is left of the others', so that the
// product also runs on the helper pool of a busy machine, or, where ggml's
// threads would draw unequal shares of a few items, in one even run of rows
// for each thread. Each sum is the CPU back end's own dot product for the
// weight type, as ggml's product takes it for such shapes.
#pragma once

#include "ggml.h"

namespace transcribe {

// w [K, OC] of any type with a CPU dot product, x [K, N] F32 with contiguous
// rows and 1 <= N <= 8 -> [OC, N] F32, plus bias [OC] (F32, contiguous) when
// given, added to each finished sum as ggml's addition would; null when the
// shapes or types do not fit, for ggml's own product to take them. A sum
// does not depend on the thread count or on how the rows are dealt out.
ggml_tensor* vector_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias = nullptr);

// Products of up to three weights over the same columns (a step's query,
// key and value) in one node, which spares the threads a wait for each:
// [Σ rows of w[p], N], part p's rows after those of the parts before it, each
// sum and its bias (bias[p], may be null) as vector_product gives it. The
// weights share one type and row length. Null unless each would make a
// vector_product node; the node takes no finish below.
ggml_tensor* vector_products(ggml_context* ctx, ggml_tensor* const* w, ggml_tensor* const* bias, int n,
                             ggml_tensor* x);

// A step's small nodes done in the product's own pass, which spares the
// threads a wait for each: product + residual (F32 rows of the product's
// shape) as ggml's addition gives it, or the exact GELU of the product as
// gelu_erf's node gives it. Null unless product is a plain vector_product
// node (for the caller's own node to take it).
ggml_tensor* vector_product_plus(ggml_context* ctx, ggml_tensor* product, ggml_tensor* residual);
ggml_tensor* vector_product_gelu(ggml_context* ctx, ggml_tensor* product);

}  // namespace transcribe
