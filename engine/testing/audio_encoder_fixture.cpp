// The Whisper-layout audio encoder layer of the model fixtures.
#include "engine/testing/audio_encoder_fixture.h"

#include <cmath>

namespace engine_test {

// Shapes put the input width first, so fc1 is {E, F} and takes its scale from E, while fc2 is {F,
// E} and takes it from F.
void put_audio_encoder_layer(const PutTensor& put, int32_t i, int64_t E, int64_t F, bool key_bias) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // A deviation of one over the square root of the fan-in keeps a product's values about as
    // large as its inputs: 64 inputs give 0.125. Without it, activations would grow with the
    // width.
    auto scale = [](int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); };
    put(p + "norm_attn.weight", {E}, 0.1f, 1.0f);
    put(p + "norm_attn.bias", {E}, 0.1f, 0.0f);
    put(p + "attn.q.weight", {E, E}, scale(E), 0.0f);
    put(p + "attn.q.bias", {E}, 0.1f, 0.0f);
    put(p + "attn.k.weight", {E, E}, scale(E), 0.0f);
    if (key_bias) put(p + "attn.k.bias", {E}, 0.1f, 0.0f);
    put(p + "attn.v.weight", {E, E}, scale(E), 0.0f);
    put(p + "attn.v.bias", {E}, 0.1f, 0.0f);
    put(p + "attn.out.weight", {E, E}, scale(E), 0.0f);
    put(p + "attn.out.bias", {E}, 0.1f, 0.0f);
    put(p + "norm_ffn.weight", {E}, 0.1f, 1.0f);
    put(p + "norm_ffn.bias", {E}, 0.1f, 0.0f);
    put(p + "ffn.fc1.weight", {E, F}, scale(E), 0.0f);
    put(p + "ffn.fc1.bias", {F}, 0.1f, 0.0f);
    put(p + "ffn.fc2.weight", {F, E}, scale(F), 0.0f);
    put(p + "ffn.fc2.bias", {E}, 0.1f, 0.0f);
}

}  // namespace engine_test
