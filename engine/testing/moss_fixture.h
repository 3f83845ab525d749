// Tiny random-weight MOSS model files for tests: every key and tensor the
// moss family reads, windows of 2560 samples (16 mel frames, 8 encoder
// frames, 4 audio tokens of 640 samples), a byte-level vocabulary of more
// than 32 tokens holding the digits, the markup characters and the prompt
// tokens, and knobs to break one thing at a time. A rigged model makes every
// decoder block the identity (zero attention output and down projections)
// and lets the output norm weigh only component 0, where every embedding is
// positive and peaks at the rigged token: each step's argmax is that token.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct MossTokens {
    static constexpr int32_t kStart = 1;
    static constexpr int32_t kEos = 2;
    static constexpr int32_t kAudio = 3;
    static constexpr int32_t kUser = 4;
    static constexpr int32_t kAssistant = 5;
    static constexpr int32_t kDigit0 = 6;  // "0" .. "9" follow
};

struct MossFixtureConfig {
    int32_t enc_layers = 2;
    int32_t d_model = 32;  // also the decoder width
    int32_t enc_heads = 4;
    int32_t ffn_dim = 48;
    int32_t n_mels = 40;
    int32_t positions = 8;  // encoder frames per window
    int32_t merge = 2;
    int32_t dec_layers = 2;
    int32_t intermediate = 48;
    int32_t dec_heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 16;
    int32_t max_positions = 4096;
    float tokens_per_second = 2.0f;
    uint32_t seed = 5;
    bool rigged = false;
    int32_t rig_token = 0;
    std::set<std::string> omit;
};

std::vector<std::string> moss_vocabulary();
int32_t moss_token(const std::string& piece);

// Sets every key and adds every tensor to f (the caller may still change keys).
void fill_moss_fixture(transcribe_test::GgufFixture& f, const MossFixtureConfig& config);
std::string write_moss_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                               const MossFixtureConfig& config);

}  // namespace engine_test
