// Binding and graph of the Whisper-layout audio encoder layer.
#include "engine/core/nn/audio_encoder_layer.h"

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/head_attention.h"
#include "ggml.h"

namespace transcribe {

// Binds encoder layers to named tensors and builds the graph of one layer. The stack sizes the
// layer list and binds each entry through its index, which becomes a name prefix for the block.
// The graph function then reads those tensors, so binding must have succeeded before it is called.
void bind_audio_encoder_block(TensorTable& b, AudioEncoderLayer& l, const std::string& p, int64_t E,
                              int64_t F, bool key_bias) {
    using weight_types::kMatrix;
    using weight_types::kVector;
    b.bind(l.norm_attn_w, p + ".norm_attn.weight", kVector, {E});
    b.bind(l.norm_attn_b, p + ".norm_attn.bias", kVector, {E});
    b.bind(l.q_w, p + ".attn.q.weight", kMatrix, {E, E});
    b.bind(l.q_b, p + ".attn.q.bias", kVector, {E});
    b.bind(l.k_w, p + ".attn.k.weight", kMatrix, {E, E});
    // Without a key bias k_b is left as it was, which is null in a layer the stack has just
    // created.
    if (key_bias) b.bind(l.k_b, p + ".attn.k.bias", kVector, {E});
    b.bind(l.v_w, p + ".attn.v.weight", kMatrix, {E, E});
    b.bind(l.v_b, p + ".attn.v.bias", kVector, {E});
    b.bind(l.out_w, p + ".attn.out.weight", kMatrix, {E, E});
    b.bind(l.out_b, p + ".attn.out.bias", kVector, {E});
    b.bind(l.norm_ffn_w, p + ".norm_ffn.weight", kVector, {E});
    b.bind(l.norm_ffn_b, p + ".norm_ffn.bias", kVector, {E});
    // ggml puts the input width first, so {E, F} widens E to F and fc2's {F, E} brings it back.
    b.bind(l.fc1_w, p + ".ffn.fc1.weight", kMatrix, {E, F});
    b.bind(l.fc1_b, p + ".ffn.fc1.bias", kVector, {F});
    b.bind(l.fc2_w, p + ".ffn.fc2.weight", kMatrix, {F, E});
    b.bind(l.fc2_b, p + ".ffn.fc2.bias", kVector, {E});
}

void bind_audio_encoder_layer(TensorTable& b, AudioEncoderLayer& l, int32_t i, int64_t E, int64_t F,
                              bool key_bias) {
    bind_audio_encoder_block(b, l, "enc.blocks." + std::to_string(i), E, F, key_bias);
}

void bind_audio_encoder_stack(TensorTable& binder, std::vector<AudioEncoderLayer>& layers, int32_t n,
                              int64_t d_model, int64_t d_ffn, bool key_bias) {
    // Cleared before the check, so a refused count leaves no layers and accepted ones start with
    // null tensors.
    layers.clear();
    if (!binder.count_fits(n, "encoder n_layers")) return;
    layers.resize(static_cast<size_t>(n));
    // Stops after the first layer that fails; the later ones keep their null tensors.
    for (int32_t i = 0; i < n && !binder.failed(); ++i)
        bind_audio_encoder_layer(binder, layers[static_cast<size_t>(i)], i, d_model, d_ffn, key_bias);
}

ggml_tensor* audio_encoder_block(ggml_context* ctx, ggml_tensor* x, const AudioEncoderLayer& l,
                                 int64_t n_heads, bool use_flash) {
    // n_heads must divide E: 1280 over 20 heads gives hd = 64. A 2-D x has ne[2] = 1, so B is 1.
    const int64_t E = x->ne[0], hd = E / n_heads, T = x->ne[1], B = x->ne[2];
    ggml_tensor* h = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b);
    ggml_tensor* q = heads_first(ctx, linear(ctx, h, l.q_w, l.q_b), n_heads);
    ggml_tensor* k = heads_first(ctx, linear(ctx, h, l.k_w, l.k_b), n_heads);
    ggml_tensor* v = heads_first(ctx, linear(ctx, h, l.v_w, l.v_b), n_heads);
    ggml_tensor* a = head_attention(ctx, q, k, v, nullptr, hd,
                                    use_flash ? HeadAttentionPath::ggml_flash : HeadAttentionPath::plain);
    // Joins the heads again, hd · n_heads = E values per frame, for the output projection.
    a = ggml_reshape_3d(ctx, a, E, T, B);
    x = ggml_add(ctx, x, linear(ctx, a, l.out_w, l.out_b));
    // Normalises the sum that already holds the attention's output, so this step must follow the
    // first addition.
    h = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b);
    h = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, l.fc1_w, l.fc1_b)), l.fc2_w, l.fc2_b);
    return ggml_add(ctx, x, h);
}

}  // namespace transcribe
