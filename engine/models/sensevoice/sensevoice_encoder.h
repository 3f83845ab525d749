// The SenseVoice encoder graph: four query embeddings in front of the
// filter-bank frames, scaled and position-coded, two SAN-M stacks and the
// CTC head's log-probabilities.
#pragma once

#include <cstdint>

#include "engine/models/sensevoice/sensevoice_model.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::sensevoice {

struct EncoderGraph {
    ggml_tensor* features = nullptr;   // F32 [d_input, T, n]
    ggml_tensor* attn_mask = nullptr;  // F32 [T + 4, 1, 1, n], batches with masks only
    ggml_tensor* conv_mask = nullptr;  // F32 [1, T + 4, n]
    ggml_tensor* lid = nullptr;        // I32 [1]
    ggml_tensor* event_emo = nullptr;  // I32 [2]
    ggml_tensor* textnorm = nullptr;   // I32 [1]
    ggml_tensor* positions = nullptr;  // F32 [d_input, T + 4]
    ggml_tensor* log_probs = nullptr;  // F32 [vocabulary, T + 4, n], the output
    // Stage outputs kept for dumps.
    ggml_tensor* with_prefix = nullptr;
    ggml_tensor* embed_out = nullptr;
    ggml_tensor* encoders0_out = nullptr;
    ggml_tensor* encoders_first = nullptr;
    ggml_tensor* encoders_mid = nullptr;
    ggml_tensor* encoders_last = nullptr;
    ggml_tensor* after_norm = nullptr;
    ggml_tensor* tp_first = nullptr;
    ggml_tensor* tp_mid = nullptr;
    ggml_tensor* tp_last = nullptr;
    ggml_tensor* tp_norm = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

// T low-frame-rate frames for n utterances; masks are made only when wanted
// and n > 1. An empty result after a message for a null context, T < 1 or n < 1.
EncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                 int32_t n_frames, int32_t n_batch, bool masks);

}  // namespace transcribe::sensevoice
