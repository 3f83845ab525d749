// Block-local self-attention with Shaw relative position embeddings, as the
// granite encoders use it: time is cut into blocks of `block` frames and each
// block attends only to itself.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace granite_conformer {

struct ShawAttnWeights {
    ggml_tensor* norm_w = nullptr;   // [d]
    ggml_tensor* norm_b = nullptr;   // [d]
    ggml_tensor* q_w = nullptr;      // [d, h]
    ggml_tensor* kv_w = nullptr;     // [d, 2h]: keys in the first h outputs, values in the next
    ggml_tensor* rel_emb = nullptr;  // [d_head, n_rel]
    ggml_tensor* out_w = nullptr;    // [h, d]
    ggml_tensor* out_b = nullptr;    // [d]
};

// x [d, T_enc, B] -> [d, T_enc, B]. zero_pad [d, T_pad - T_enc, B] is needed
// when T_enc < block·n_blocks; rel_idx (I32, block² entries, query-major) picks
// the table row of each (query, key) pair; block_mask [block, block,
// n_blocks·B] is additive. Null (with a level-3 log line) when padding is needed
// and no zero_pad is given.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int n_heads, int d_head,
                             float eps, int block, int n_blocks, int t_enc);

}  // namespace granite_conformer
