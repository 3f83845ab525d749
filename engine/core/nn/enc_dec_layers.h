// The weights of one layer of an encoder-decoder transformer's encoder and of
// its decoder, under the names whisper, moonshine and canary give them:
// handles into a model's weight context that own nothing, null where a
// family's layer has no such tensor (moonshine's norms and most of its
// projections carry no bias, whisper's key projections none).
#pragma once

#include "engine/core/nn/audio_encoder_layer.h"

struct ggml_tensor;

namespace transcribe {

// Self-attention, then the feed-forward, each behind its norm: the layer of
// the Whisper-layout audio encoders.
using EncDecEncoderLayer = AudioEncoderLayer;

// Self-attention, cross-attention over the encoder's output, then the
// feed-forward, each behind its norm.
struct EncDecDecoderLayer {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* norm_self_b = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_q_b = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_k_b = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_v_b = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* self_out_b = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* norm_cross_b = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_q_b = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_k_b = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_v_b = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* cross_out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

}  // namespace transcribe
