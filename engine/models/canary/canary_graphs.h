// The twins' compute graphs: the FastConformer encoder with its projection,
// the cross-attention cache fill (one utterance or a batch), the decoder over
// several tokens that also writes the self cache, the reusable one-token step
// and its batched form.
//
// Builders only describe a graph in the caller's metadata-only context; the
// caller allocates it, fills the named inputs, computes and reads outputs. A
// builder that fails logs why (the batched ones stay quiet) and returns a
// record without graph.
#pragma once

#include <array>
#include <cstdint>

#include "engine/models/canary/canary_hparams.h"
#include "engine/models/canary/canary_model.h"
#include "ggml.h"

namespace transcribe::canary {

struct EncoderGraph {
    ggml_tensor* mel_in = nullptr;      // "mel.in" F32 [T, 128]
    ggml_tensor* pos_emb_in = nullptr;  // "pos_emb.in" F32 [d, 2·T_enc − 1], with blocks only
    ggml_tensor* out = nullptr;         // [D or d, T_enc]
    ggml_tensor* pre_encode_out = nullptr;
    ggml_tensor* block0_out = nullptr;
    ggml_tensor* block_mid_out = nullptr;
    ggml_tensor* block_last_out = nullptr;
    int32_t mid_index = -1;
    int32_t last_index = -1;
    ggml_tensor* native_out = nullptr;  // before the projection
    ggml_tensor* final = nullptr;       // "enc.final"
    ggml_tensor* proj_out = nullptr;    // cohere: "enc_dec_proj.out"
    ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" [D, T_enc] or [D, T_enc, B]
    ggml_cgraph* graph = nullptr;
};

constexpr int32_t kMaxDumpLayers = 64;

struct DecoderPromptGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [W]
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [W]
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + W, W], W ≥ 2 only
    ggml_tensor* logits = nullptr;       // "dec.logits" [V, W]
    ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1], when asked for
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_norm = nullptr;
    // canary: self-attention, cross-attention and feed-forward outputs of the
    // dumped layers; cohere: every layer's output (first 64).
    std::array<ggml_tensor*, kMaxDumpLayers> self_attn_out{};
    std::array<ggml_tensor*, kMaxDumpLayers> cross_attn_out{};
    std::array<ggml_tensor*, kMaxDumpLayers> ffn_out{};
    std::array<ggml_tensor*, kMaxDumpLayers> block_out{};
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor* mask = nullptr;      // "step.mask" F16 [n_kv, 1]
    ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
    int32_t n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [B]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [B]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]
    ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [n_kv, 1, 1, B]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_enc, 1, 1, B]
    ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [B]
    int32_t n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph* graph = nullptr;
};

// attn_type: the flash K/V cast type handed to the conformer blocks (0 F32,
// 1 F16, conformer::kFlashKvAuto automatic).
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 int32_t attn_type, bool flash, const char* backend_name);

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                  const EncDecKvCache& cache, int32_t t_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const EncDecKvCache& cache, int32_t t_enc, int32_t n_batch);

// W tokens at positions n_past … n_past + W − 1 of a single-sequence cache.
// Without want_argmax the logits are log-probabilities (cohere: when its head
// asks for them); with it the raw logits and the argmax of the last row.
DecoderPromptGraph build_decoder_graph_kv(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const EncDecKvCache& cache, int32_t n_tokens, int32_t n_past,
                                          int32_t t_enc, bool want_argmax, bool flash);

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const EncDecKvCache& cache,
                           int32_t n_kv, int32_t t_enc, bool flash);

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const EncDecKvCache& cache, int32_t n_kv, int32_t t_enc,
                                          int32_t n_batch, bool flash);

}  // namespace transcribe::canary
