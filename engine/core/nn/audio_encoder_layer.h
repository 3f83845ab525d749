// The pre-norm transformer layer of the audio encoders that follow Whisper's
// layout ("enc.blocks.<i>.*": layer-normed attention with biased q, v and
// output, an optional key bias, and a two-layer feed-forward), its binding and
// its graph.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/runtime/weights.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe {

struct AudioEncoderLayer {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* norm_attn_b = nullptr;
    ggml_tensor* q_w = nullptr;
    ggml_tensor* q_b = nullptr;
    ggml_tensor* k_w = nullptr;
    ggml_tensor* k_b = nullptr;  // null in encoders whose keys carry no bias
    ggml_tensor* v_w = nullptr;
    ggml_tensor* v_b = nullptr;
    ggml_tensor* out_w = nullptr;
    ggml_tensor* out_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

// Binds the block whose tensors are named "<block>.norm_attn.weight" and so
// on, of width d_model and feed-forward width d_ffn, in the files' order; the
// key bias only when key_bias.
void bind_audio_encoder_block(TensorTable& binder, AudioEncoderLayer& layer, const std::string& block,
                              int64_t d_model, int64_t d_ffn, bool key_bias);

// Binds layer i ("enc.blocks.<i>") of width d_model and feed-forward width
// d_ffn; the key bias only when key_bias.
void bind_audio_encoder_layer(TensorTable& binder, AudioEncoderLayer& layer, int32_t i, int64_t d_model,
                              int64_t d_ffn, bool key_bias);

// The encoder's n layers (bind_audio_encoder_layer each), the count checked
// against the file before the layers are sized from it.
void bind_audio_encoder_stack(TensorTable& binder, std::vector<AudioEncoderLayer>& layers, int32_t n,
                              int64_t d_model, int64_t d_ffn, bool key_bias);

// Layer l over x [d_model, T] or [d_model, T, B], each of the B windows
// attending only to itself: n_heads heads of unmasked attention (fused when
// use_flash) and the GELU (erf) feed-forward, each after its layer norm and
// added back to its input.
ggml_tensor* audio_encoder_block(ggml_context* ctx, ggml_tensor* x, const AudioEncoderLayer& l,
                                 int64_t n_heads, bool use_flash);

}  // namespace transcribe
