// Layer normalisation with its weight and bias as one CPU graph node instead
// of ggml's three (normalise, multiply, add), each a pass over the whole
// input; the same bits as those three.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// (x - mean) / sqrt(variance + eps) over each row of x, times weight and plus
// bias (either may be null), with the sums and roundings of ggml_norm,
// ggml_mul and ggml_add in that order. x F32 with contiguous rows, weight and
// bias F32 and contiguous with one value per element of a row; null when they
// do not fit, for ggml's nodes to take them. The node runs on the CPU back
// end.
ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                              float eps);

// The node's own work on `count` rows of n (rows[i] each), into out, its rows
// ldo apart: the same bits, for a node that lays the normalised rows out
// otherwise.
void normalise_rows(const float* const* rows, int count, int64_t n, const float* weight, const float* bias,
                    float eps, float* out, int64_t ldo);

// Rows r0 .. r0 + count of a layer norm's input, counted over all of its
// dimensions as the norm node takes them, normalised with that node's bits
// into this thread's buffer, each row's n values after the one before; the
// thread's next call reuses the buffer. node: one whose sources are the
// norm's input, weight and bias (either null), for a node that takes the
// normalised rows on elsewhere.
const float* normalised_rows(const ggml_tensor* node, float eps, int64_t r0, int64_t count);

// True for a node fused_layer_norm made, with its eps.
bool is_fused_layer_norm(const ggml_tensor* t, float* eps);

}  // namespace transcribe
