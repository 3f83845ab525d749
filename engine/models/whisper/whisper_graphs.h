// The whisper compute graphs: encoder, decoder over a whole sequence, the
// cross-attention precomputation, the decoder over a prompt with the self
// cache, the one-token step, and batched forms of the last two.
//
// Builders only describe a graph in the caller's metadata-only context; the
// caller allocates it on its scheduler, fills the named inputs, computes and
// reads the outputs. A builder that fails returns a record whose graph is null.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/nn/decoder_taps.h"
#include "engine/models/whisper/whisper_cache.h"
#include "engine/models/whisper/whisper_hparams.h"
#include "ggml.h"

namespace transcribe::whisper {

struct WhisperEncoderGraph {
    ggml_tensor* mel_in = nullptr;  // "enc.mel.in" [num_mel_bins, n_mel_frames]
    ggml_tensor* out = nullptr;     // same as final
    ggml_tensor* mel_tap = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* first_block_out = nullptr;
    ggml_tensor* last_block_out = nullptr;
    ggml_tensor* final = nullptr;  // "enc.final" [d, n_mel_frames/2]
    std::vector<ggml_tensor*> block_outs;
    ggml_cgraph* graph = nullptr;
};

// The taps for the dumps come from the base.
struct WhisperDecoderGraph : DecoderTaps {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids"
    ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" (cache-based pass only)
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out", input or view
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32
    ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32
    ggml_tensor* out = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_id" [1] / "step.token_ids" [B]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_id" / "step.pos_ids"
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64
    ggml_tensor* self_mask = nullptr;   // "step.mask" / "step.self_mask" F16
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16
    ggml_tensor* logits = nullptr;      // raw logits [V, 1] / [V, B]
    int32_t max_n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph* graph = nullptr;
};

// Multi-head attention of x [d, Tq] over kv_src [d, Tk] (null: x itself), with
// an optional additive F16 mask [Tk, Tq] -> [d, Tq].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kv_src, ggml_tensor* mask,
                       ggml_tensor* wq, ggml_tensor* bq, ggml_tensor* wk, ggml_tensor* wv, ggml_tensor* bv,
                       ggml_tensor* wo, ggml_tensor* bo, int32_t n_heads, int32_t d, bool flash);

// Attention of x [d, Tq] over layer l's cached cross keys and values.
ggml_tensor* cross_attention_cached(ggml_context* ctx, ggml_tensor* x, const WhisperKvCache& cache,
                                    ggml_tensor* mask, ggml_tensor* wq, ggml_tensor* bq, ggml_tensor* wo,
                                    ggml_tensor* bo, int32_t n_heads, int32_t d, int32_t layer, int32_t t_enc,
                                    bool flash);

// The encoder's output length for n_mel_frames, half of them (its second
// convolution strides by two); 0, the reason logged, for a count it refuses:
// not positive, odd, or giving more positions than the model has. The
// builder keeps to it, and a caller that keeps the output asks it first.
int32_t encoder_output_length(const WhisperHParams& hp, int32_t n_mel_frames);

// into: F32 [d, n_mel_frames / 2] that outlives the graph, where the output
// goes (written by the graph's last node itself where it can); null leaves
// the output in the graph's memory.
WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t n_mel_frames, bool flash, ggml_tensor* into = nullptr);

WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        int32_t seq_len, int32_t t_enc, bool flash);

WhisperDecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& cache, ggml_tensor* encoder_out,
                                         int32_t t_enc);

WhisperDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w,
                                           const WhisperHParams& hp, const WhisperKvCache& cache,
                                           int32_t n_tokens, int32_t n_past, int32_t t_enc, int32_t kv_pad,
                                           bool raw_logits, bool flash);

WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash);

WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                                 const WhisperHParams& hp, const WhisperKvCache& cache,
                                                 int32_t t_enc, int32_t n_batch);

WhisperStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                          const WhisperHParams& hp, const WhisperKvCache& cache,
                                          int32_t max_n_kv, int32_t t_enc, int32_t n_batch, bool flash);

// The attended key length of the cache-based prompt pass.
int32_t decoder_kv_attended_length(int32_t n_kv, int32_t kv_pad, int32_t n_ctx);

}  // namespace transcribe::whisper
