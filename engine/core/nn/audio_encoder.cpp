// Binding and convolution stem of the Whisper-layout audio encoder.
#include "engine/core/nn/audio_encoder.h"

#include "engine/core/nn/graph_helpers.h"
#include "ggml.h"

namespace transcribe {

// Ties the encoder's weights to their names and expected shapes, and builds the graph of its two
// convolutions. Binding comes first, since the stem takes its width from a bound bias. The stem
// applies neither positions nor layers.
void bind_audio_encoder(TensorTable& b, AudioEncoderWeights& w, const AudioEncoderShape& shape,
                        const std::string& final_norm) {
    using weight_types::kConv;
    using weight_types::kVector;
    const int64_t E = shape.d_model;
    b.bind(w.conv0_w, "enc.conv.0.weight", kConv, {3, shape.n_mels, E});
    b.bind(w.conv0_b, "enc.conv.0.bias", kVector, {E});
    b.bind(w.conv1_w, "enc.conv.1.weight", kConv, {3, E, E});
    b.bind(w.conv1_b, "enc.conv.1.bias", kVector, {E});
    b.bind(w.pos_emb, "enc.pos_emb.weight", kVector, {E, shape.max_positions});
    b.bind(w.final_norm_w, final_norm + ".weight", kVector, {E});
    b.bind(w.final_norm_b, final_norm + ".bias", kVector, {E});
    bind_audio_encoder_stack(b, w.enc_layers, shape.n_layers, E, shape.d_ffn, false);
}

ggml_tensor* audio_conv_stem(ggml_context* ctx, const AudioEncoderWeights& w, ggml_tensor* mel) {
    const int64_t E = w.conv0_b->ne[0];
    ggml_tensor* x = conv1d_im2col(ctx, w.conv0_w, mel, 1, 1, 1);
    // x is [frames, E], so the bias becomes [1, E] to repeat along the frames; left as [E] it
    // would line up with them.
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv0_b, 1, E)));
    // Stride 2 halves the frames: 3000 give (3000 + 2 - 3) / 2 + 1 = 1500.
    x = conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1);
    return ggml_gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, w.conv1_b, 1, E)));
}

}  // namespace transcribe
