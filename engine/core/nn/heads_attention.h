// Plain scaled dot-product attention over heads-first queries, keys and
// values, the self-attention core of the encoders that take no relative
// positions (GigaAM's and MedASR's rotary blocks, SAN-M). Only adds nodes to
// the caller's context.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// x [H·hd, T, B] -> [hd, T, H, B], contiguous.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* x, int64_t heads);

// softmax(k·q / sqrt(hd) + mask)·v over q [hd, T_q, H, B] and k, v
// [hd, T_k, H, B] -> [H·hd, T_q, B]. With use_flash and no mask through
// ggml's fused node at F32 precision, else the explicit soft-max; mask
// [T_k, T_q, ...] is added to the scores and may be null.
ggml_tensor* heads_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                             ggml_tensor* mask, bool use_flash);

}  // namespace transcribe
