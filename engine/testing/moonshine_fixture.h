// Tiny random-weight moonshine models for tests: every key and tensor a
// moonshine GGUF file holds, with small dimensions, a sentencepiece
// vocabulary whose first ids are the special tokens, and knobs to change one
// thing at a time. A "rig" variant replaces the weights by hand-set ones so
// that what the decoder emits is known in advance (see MoonshineRig).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/fixture_tensors.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/moonshine_decoder_fixture.h"
#include "ggml.h"

namespace engine_test {

using MoonshineTokens = MoonshineVocabulary;

// The inherited overrides leave tensors out or change their shape, type or
// values.
struct MoonshineFixtureConfig : TensorOverrides {
    int32_t enc_layers = 2;
    int32_t dec_layers = 2;
    int32_t d_model = 32;
    int32_t n_heads = 2;
    int32_t enc_ffn_dim = 64;
    int32_t dec_ffn_dim = 48;
    int32_t max_positions = 40;
    std::vector<int32_t> channels;  // empty: [d, 2d, d]
    std::vector<int32_t> kernel_sizes = {15, 5, 3};
    std::vector<int32_t> strides = {8, 3, 2};
    float partial_rotary_factor = 0.9f;
    int32_t pad_head_dim = 0;  // 0: key absent
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    uint32_t seed = 1;
};

// Sets every key and adds every tensor to f (which the caller may still
// change before writing).
void fill_moonshine_fixture(transcribe_test::GgufFixture& f, const MoonshineFixtureConfig& config);

// A model whose output is decided by the sign of the audio's level. Its
// encoder turns a constant positive input into one frame pattern and a
// constant negative input into another; its decoder passes only the token
// embedding and, in the last layer, one cross-attention feature that is zero
// for the negative pattern and large for the positive one. Token embeddings
// chain start → "▁h" → "i" → end, so negative audio reads " hi"; positive
// audio boosts `positive_token` at every step (the letter "▁h": the decoder
// never ends; the end token: nothing is emitted).
struct MoonshineRig {
    MoonshineFixtureConfig config;
    int32_t positive_token = MoonshineTokens::kH;

    MoonshineRig();
    void fill(transcribe_test::GgufFixture& f) const;
    std::string write(const transcribe_test::TempDir& dir, const std::string& name) const;
};

// Constant audio of the given sign and length.
std::vector<float> level_audio(float level, int32_t n);

}  // namespace engine_test
