// Binding of the Whisper-layout audio encoder layer.
#include "engine/core/nn/audio_encoder_layer.h"

namespace transcribe {

void bind_audio_encoder_layer(TensorTable& b, AudioEncoderLayer& l, int32_t i, int64_t E, int64_t F,
                              bool key_bias) {
    using weight_types::kMatrix;
    using weight_types::kVector;
    b.bind_layer(l.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i, kVector, {E});
    b.bind_layer(l.norm_attn_b, "enc.blocks.%d.norm_attn.bias", i, kVector, {E});
    b.bind_layer(l.q_w, "enc.blocks.%d.attn.q.weight", i, kMatrix, {E, E});
    b.bind_layer(l.q_b, "enc.blocks.%d.attn.q.bias", i, kVector, {E});
    b.bind_layer(l.k_w, "enc.blocks.%d.attn.k.weight", i, kMatrix, {E, E});
    if (key_bias) b.bind_layer(l.k_b, "enc.blocks.%d.attn.k.bias", i, kVector, {E});
    b.bind_layer(l.v_w, "enc.blocks.%d.attn.v.weight", i, kMatrix, {E, E});
    b.bind_layer(l.v_b, "enc.blocks.%d.attn.v.bias", i, kVector, {E});
    b.bind_layer(l.out_w, "enc.blocks.%d.attn.out.weight", i, kMatrix, {E, E});
    b.bind_layer(l.out_b, "enc.blocks.%d.attn.out.bias", i, kVector, {E});
    b.bind_layer(l.norm_ffn_w, "enc.blocks.%d.norm_ffn.weight", i, kVector, {E});
    b.bind_layer(l.norm_ffn_b, "enc.blocks.%d.norm_ffn.bias", i, kVector, {E});
    b.bind_layer(l.fc1_w, "enc.blocks.%d.ffn.fc1.weight", i, kMatrix, {E, F});
    b.bind_layer(l.fc1_b, "enc.blocks.%d.ffn.fc1.bias", i, kVector, {F});
    b.bind_layer(l.fc2_w, "enc.blocks.%d.ffn.fc2.weight", i, kMatrix, {F, E});
    b.bind_layer(l.fc2_b, "enc.blocks.%d.ffn.fc2.bias", i, kVector, {E});
}

void bind_audio_encoder_stack(TensorTable& binder, std::vector<AudioEncoderLayer>& layers, int32_t n,
                              int64_t d_model, int64_t d_ffn, bool key_bias) {
    layers.clear();
    if (!binder.count_fits(n, "encoder n_layers")) return;
    layers.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n && !binder.failed(); ++i)
        bind_audio_encoder_layer(binder, layers[static_cast<size_t>(i)], i, d_model, d_ffn, key_bias);
}

}  // namespace transcribe
