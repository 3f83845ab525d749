// Tiny random-weight streaming moonshine models for tests: every key and
// tensor such a GGUF file holds, with small dimensions, a sentencepiece
// vocabulary whose first ids are the special tokens, and knobs to change one
// thing at a time. A "rig" variant replaces the weights by hand-set ones so
// that what the decoder emits is known in advance (see StreamingRig).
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

struct StreamingTokens : MoonshineVocabulary {
    static constexpr int32_t kA = 5;  // "a"
};

// The inherited overrides leave tensors out or change their shape, type or
// values.
struct StreamingFixtureConfig : TensorOverrides {
    int32_t enc_layers = 2;
    int32_t dec_layers = 2;
    int32_t enc_d_model = 32;
    int32_t enc_n_heads = 2;
    int32_t enc_head_dim = 12;  // n_heads · head_dim below d_model
    int32_t enc_ffn_dim = 48;
    int32_t dec_d_model = 32;
    int32_t dec_n_heads = 2;
    int32_t dec_ffn_dim = 40;
    int32_t frame_len = 16;
    int32_t max_positions = 96;
    // (left, right) per encoder layer: each frame sees two before and one
    // after in the first layer, one before and one after in the second.
    std::vector<int32_t> sliding_windows = {3, 2, 2, 2};
    float partial_rotary_factor = 0.8f;
    int32_t pad_head_dim = 0;  // 0: key absent
    bool adapter_has_proj = false;
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 1;
};

// Sets every key and adds every tensor to f (which the caller may still
// change before writing).
void fill_streaming_fixture(transcribe_test::GgufFixture& f, const StreamingFixtureConfig& config);

// A model whose text depends only on whether the audio is silent. Silence
// normalises to zero frames, and the decoder then passes only the token
// embedding, which chains start → "▁h" → "i" → end: " hi". Any sound gives
// frames with a large first component, which the last decoder layer's cross
// attention turns into a large boost of `sound_token` at every step.
struct StreamingRig {
    StreamingFixtureConfig config;
    int32_t sound_token = StreamingTokens::kA;

    void fill(transcribe_test::GgufFixture& f) const;
    std::string write(const transcribe_test::TempDir& dir, const std::string& name) const;
};

}  // namespace engine_test
