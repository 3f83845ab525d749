// The whole audio encoder in Whisper's layout: two GELU convolutions over the
// mel frames (the second of stride 2), learned positions, the pre-norm layers
// (AudioEncoderLayer) and a final layer norm; its binding and the graph of its
// convolution stem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/nn/audio_encoder_layer.h"
#include "engine/core/runtime/tensor_table.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe {

struct AudioEncoderWeights {
    ggml_tensor* conv0_w = nullptr;  // [3, n_mels, d_model]
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;  // [3, d_model, d_model]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* pos_emb = nullptr;  // [d_model, max_positions]
    std::vector<AudioEncoderLayer> enc_layers;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
};

// The widths an encoder's weights are checked against.
struct AudioEncoderShape {
    int32_t n_layers = 0;
    int64_t n_mels = 0;
    int64_t d_model = 0;
    int64_t d_ffn = 0;
    int64_t max_positions = 0;
};

// Binds, in the files' order, "enc.conv.0.weight" and its bias,
// "enc.conv.1.*", "enc.pos_emb.weight", final_norm + ".weight" and ".bias",
// then the layers without a key bias (bind_audio_encoder_stack).
void bind_audio_encoder(TensorTable& binder, AudioEncoderWeights& w, const AudioEncoderShape& shape,
                        const std::string& final_norm);

// The two convolutions, each with its bias and GELU (erf), over mel [frames,
// n_mels] or [frames, n_mels, B]: [frames / 2, d_model] (or [.., B]).
ggml_tensor* audio_conv_stem(ggml_context* ctx, const AudioEncoderWeights& w, ggml_tensor* mel);

}  // namespace transcribe
