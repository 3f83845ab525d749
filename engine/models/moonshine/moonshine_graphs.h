// The moonshine compute graphs: the encoder over raw samples, the projection
// of its output into the cross-attention cache, the decoder over new tokens,
// the reusable one-token step, and the batched forms of the projection and
// the step.
//
// Builders only describe a graph in the caller's metadata-only context; the
// caller allocates it, fills the named inputs, computes and reads the
// outputs. A builder that fails logs why and returns a record whose graph (or
// output) is null.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/nn/decoder_taps.h"
#include "engine/models/moonshine/moonshine_cache.h"
#include "engine/models/moonshine/moonshine_hparams.h"
#include "ggml.h"

namespace transcribe::moonshine {

struct MoonshineEncoderGraph {
    ggml_tensor* audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
    ggml_tensor* pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc], 0 … T_enc−1
    ggml_tensor* out = nullptr;       // [d, T_enc]
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* groupnorm_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* conv3_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* final = nullptr;  // "enc.final", same as out
    ggml_cgraph* graph = nullptr;
    int32_t t_enc = 0;
};

struct MoonshineCrossKvGraph {
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [d, t_enc] or [d, t_enc_max, n_batch]
    ggml_cgraph* graph = nullptr;
};

// The taps for the dumps, kept only when n_past is 0, come from the base.
struct MoonshineDecoderGraph : DecoderTaps {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n_tokens]
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n_tokens], n_tokens ≥ 2 only
    ggml_tensor* logits_out = nullptr;   // log-probabilities, or raw logits with argmax_only
    ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1], argmax_only only
    ggml_cgraph* graph = nullptr;
};

struct MoonshineStepGraph {
    ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
    ggml_tensor* logits = nullptr;    // "step.logits" [vocab, 1], the argmax's source
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct MoonshineBatchedStepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [n_batch]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [n_batch]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, n_batch]
    ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [max_n_kv, 1, 1, n_batch]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [t_enc_max, 1, 1, n_batch]
    ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [n_batch]
    ggml_tensor* logits = nullptr;      // "step.logits" [vocab, n_batch]
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph* graph = nullptr;
};

// Encoder frames left by the three valid convolutions of the stem, or 0 when
// the input is too short for them.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples);

MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                          const MoonshineHParams& hp, int32_t n_samples, bool use_flash);

MoonshineCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                           const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                           int32_t t_enc);

// The decoder over n_tokens new tokens at positions n_past …, writing their
// keys and values into the self cache. Without argmax_only the output is the
// log-probabilities [vocab, n_tokens]; with it the raw logits and the argmax
// of the last token's row.
MoonshineDecoderGraph build_decoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                          const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                          int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax_only,
                                          bool use_flash);

MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc,
                                    bool use_flash);

MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t t_enc_max, int32_t n_batch);

MoonshineBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHParams& hp, const MoonshineKvCache& cache,
                                                   int32_t max_n_kv, int32_t t_enc_max, int32_t n_batch,
                                                   bool use_flash);

// Layer l's cross attention of h [d, n] over t_enc cached frames.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const MoonshineKvCache& cache,
                             ggml_tensor* cross_q_w, ggml_tensor* cross_out_w, const MoonshineHParams& hp,
                             int32_t n_heads, int32_t d, int32_t layer, int32_t t_enc, bool use_flash);

// fc2 · (SiLU(gate) × value) + b2, where fc1·h + b1 holds value then gate.
ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* h, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                       ggml_tensor* fc2_w, ggml_tensor* fc2_b, int32_t ffn_dim);

}  // namespace transcribe::moonshine
