// The random tensors of a Whisper-layout audio encoder layer
// ("enc.blocks.<i>.*") for the model fixtures whose encoders share it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine_test {

// put(name, shape, stddev, mean) adds one tensor of normal values.
using PutTensor = std::function<void(const std::string&, std::vector<int64_t>, float, float)>;

// Layer i of width d_model and feed-forward width d_ffn, in the files' order:
// norms around 1, biases of 0.1, matrices scaled by their fan-in; the key
// bias only when key_bias.
void put_audio_encoder_layer(const PutTensor& put, int32_t i, int64_t d_model, int64_t d_ffn, bool key_bias);

}  // namespace engine_test
