// Tiny random-weight whisper models for tests: every key and tensor a whisper
// GGUF file holds, with small dimensions, a byte-level vocabulary whose last
// ids are the special tokens, and knobs to break one thing at a time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/fixture_tensors.h"
#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

// The inherited overrides leave tensors out or change their shape, type or
// values.
struct WhisperFixtureConfig : TensorOverrides {
    int32_t enc_layers = 2;
    int32_t dec_layers = 2;
    int32_t d_model = 64;
    int32_t n_heads = 4;
    int32_t ffn_dim = 128;
    int32_t n_mels = 80;
    int32_t max_source_positions = 60;
    int32_t max_target_positions = 48;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type conv_type = GGML_TYPE_F32;
    uint32_t seed = 1;
    bool multilingual = true;
};

// Token ids of the fixture vocabulary.
struct WhisperFixtureTokens {
    static constexpr int32_t kEot = 50;
    static constexpr int32_t kSot = 51;
    static constexpr int32_t kEn = 52;
    static constexpr int32_t kDe = 53;
    static constexpr int32_t kTranslate = 54;
    static constexpr int32_t kTranscribe = 55;
    static constexpr int32_t kStartOfLm = 56;
    static constexpr int32_t kStartOfPrev = 57;
    static constexpr int32_t kNoSpeech = 58;
    static constexpr int32_t kNoTimestamps = 59;
    static constexpr int32_t kTimestampBegin = 60;
    static constexpr int32_t kVocab = 96;
};

// Sets every key and adds every tensor of the model to f (which the caller may
// still change before writing).
void fill_whisper_fixture(transcribe_test::GgufFixture& f, const WhisperFixtureConfig& config);

}  // namespace engine_test
