// Tiny random-weight Voxtral model files for tests: every key and tensor the
// voxtral family reads, windows of 2560 samples (16 mel frames, 8 encoder
// positions, 2 audio tokens), a 32-token byte-level vocabulary with merges
// and the control tokens, and knobs to break one thing at a time. A rigged
// model makes every decoder block the identity (zero attention output and
// down projections) and lets the output norm weigh only component 0, where
// every embedding is positive and the output matrix holds a profile that
// peaks at the rigged token: each step's argmax is that token.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct VoxtralTokens {
    static constexpr int32_t kBos = 1;
    static constexpr int32_t kEos = 2;
    static constexpr int32_t kInst = 3;
    static constexpr int32_t kInstEnd = 4;
    static constexpr int32_t kBeginAudio = 5;
    static constexpr int32_t kTranscribe = 6;
    static constexpr int32_t kAudio = 7;
    static constexpr int32_t kVocab = 32;
};

struct VoxtralFixtureConfig {
    int32_t enc_layers = 2;
    int32_t d_model = 32;
    int32_t enc_heads = 4;
    int32_t ffn_dim = 48;
    int32_t n_mels = 128;
    int32_t positions = 8;  // encoder positions per window
    int32_t downsample = 4;
    int32_t dec_layers = 2;
    int32_t hidden = 32;
    int32_t intermediate = 48;
    int32_t dec_heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 16;
    int32_t max_positions = 4096;
    uint32_t seed = 11;
    bool rigged = false;
    int32_t rig_token = 0;
    std::set<std::string> omit;
    std::vector<std::string> tokens;  // replaces the vocabulary when not empty
};

std::vector<std::string> voxtral_vocabulary();
int32_t voxtral_token(const std::string& piece);

// Sets every key and adds every tensor to f (the caller may still change keys).
void fill_voxtral_fixture(transcribe_test::GgufFixture& f, const VoxtralFixtureConfig& config);
std::string write_voxtral_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                  const VoxtralFixtureConfig& config);

}  // namespace engine_test
