// Scaled dot-product attention over heads laid out for ggml's products, the
// block whisper, moonshine and canary attend with in their encoders and
// decoders alike.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// Which nodes head_attention builds: ggml's products with a soft-max between
// them, the flash node (flash_attention), or the tiled node for an encoder's
// long self-attention (encoder_attention).
enum class HeadAttentionPath { plain, flash, tiled };

// q [P, n_q, H, B] over k and v [P, n_k, H, B] (views allowed; 3-D without a
// batch), mask F16 or null -> [width·H, n_q·B], scaled by 1/sqrt(width). Each
// head keeps its first `width` values: a family that pads its heads to P for
// the kernels passes the unpadded width, any other P. f32_scores asks the
// plain path's score product for F32 precision.
ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int64_t width, HeadAttentionPath path,
                            bool f32_scores = false);

}  // namespace transcribe
