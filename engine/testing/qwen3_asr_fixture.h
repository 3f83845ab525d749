// Tiny random-weight Qwen3-ASR model files for tests: every key and tensor
// the qwen3_asr family reads, a 40-token byte-level vocabulary with merges
// and the chat pieces, and knobs to break one thing at a time. A rigged
// model makes every decoder block the identity (zero attention output and
// down projections) and lets the output norm weigh only component 0 of the
// embeddings, where every token holds a positive value: each step's argmax
// is then the token with the largest such value.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

struct Qwen3Tokens {
    static constexpr int32_t kEndOfText = 30;
    static constexpr int32_t kImStart = 31;
    static constexpr int32_t kImEnd = 32;  // also the end-of-sequence token
    static constexpr int32_t kSystem = 33;
    static constexpr int32_t kUser = 34;
    static constexpr int32_t kAssistant = 35;
    static constexpr int32_t kAudioStart = 36;
    static constexpr int32_t kAudioEnd = 37;
    static constexpr int32_t kAudioPad = 38;
    static constexpr int32_t kAsrText = 39;
    static constexpr int32_t kVocab = 40;
};

struct Qwen3FixtureConfig {
    int32_t enc_layers = 2;
    int32_t d_model = 32;
    int32_t enc_heads = 4;
    int32_t ffn_dim = 48;
    int32_t n_mels = 128;
    int32_t downsample_hidden = 4;
    int32_t n_window = 8;  // chunks of 16 frames, 2 tokens each
    int32_t dec_layers = 2;
    int32_t hidden = 32;
    int32_t intermediate = 48;
    int32_t dec_heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 16;
    int32_t max_positions = 4096;
    uint32_t seed = 7;
    // Rigged decoder: every step yields rig_token.
    bool rigged = false;
    int32_t rig_token = 0;
    std::set<std::string> omit;                      // tensors left out
    std::map<std::string, ggml_type> type_override;  // tensors written as F16 or quantised
    std::vector<std::string> tokens;                 // replaces the vocabulary when not empty
};

// The fixture vocabulary (index = id).
std::vector<std::string> qwen3_vocabulary();
// Id of a piece of the fixture vocabulary, or -1.
int32_t qwen3_token(const std::string& piece);

// Sets every key and adds every tensor to f (the caller may still change keys).
void fill_qwen3_fixture(transcribe_test::GgufFixture& f, const Qwen3FixtureConfig& config);
// Fills and writes dir/name; returns the path.
std::string write_qwen3_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                const Qwen3FixtureConfig& config);

// A deterministic test signal of n samples.
std::vector<float> qwen3_test_audio(size_t n, uint32_t seed);

}  // namespace engine_test
