// Scaled dot-product attention over heads laid out for ggml's products, the
// block the families' encoders and decoders attend with: whisper, moonshine,
// canary, Qwen3-ASR's encoder and the Whisper-layout audio encoder through
// head_attention, the encoders without relative positions (GigaAM's and
// MedASR's rotary blocks, SAN-M, Fun-ASR-Nano's adaptor) through
// heads_attention.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// Which nodes head_attention builds: ggml's products with a soft-max between
// them, the flash node (flash_attention), the tiled node for an encoder's
// long self-attention (encoder_attention), or ggml's own flash node (at F32
// precision where f32_scores asks for it).
enum class HeadAttentionPath { plain, flash, tiled, ggml_flash };

// Where the plain path's mask meets the scores: soft_max_ext adds it after
// the scale, or it is added to the raw scores and scaled with them.
enum class ScoreMask { after_scale, before_scale };

// q [P, n_q, H, B] over k and v [P, n_k, H, B] (views allowed; 3-D without a
// batch), mask or null -> [width·H, n_q·B], scaled by 1/sqrt(width). Each
// head keeps its first `width` values: a family that pads its heads to P for
// the kernels passes the unpadded width, any other P. f32_scores asks the
// plain path's score product, and ggml's flash node, for F32 precision. The
// flash and tiled paths take an F16 mask; the plain path an F16 or F32 one.
ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int64_t width, HeadAttentionPath path, bool f32_scores = false,
                            ScoreMask mask_at = ScoreMask::after_scale);

// x [H·hd, T, B] -> [hd, T, H, B], contiguous.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int64_t heads);

// softmax((k·q + mask) / sqrt(hd))·v over q [hd, T_q, H, B] and k, v
// [hd, T_k, H, B] -> [H·hd, T_q, B]. With use_flash and no mask through
// ggml's fused node at F32 precision, else the explicit soft-max; mask
// [T_k, T_q, ...] is added to the scores before the scale and may be null.
ggml_tensor* heads_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, bool use_flash);

}  // namespace transcribe
