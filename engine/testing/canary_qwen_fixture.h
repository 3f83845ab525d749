// Tiny random-weight Canary-Qwen model files for tests: every key and tensor
// the canary_qwen family reads (128 mels, 8x subsampling, 1-2 conformer blocks
// of width 32), a 48-token byte-level vocabulary with merges, the chat pieces
// and the audio locator, and knobs to break one thing at a time. A rigged
// model makes every decoder block the identity (zero attention output and
// down projections) and lets the output norm weigh only component 0 of the
// tied embeddings, where every token holds a positive value that peaks at the
// rigged token: each step's argmax is that token.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

struct CanaryQwenTokens {
    static constexpr int32_t kEndOfText = 0;  // the end-of-sequence token
    static constexpr int32_t kImStart = 1;
    static constexpr int32_t kImEnd = 2;
    static constexpr int32_t kAudio = 3;  // the audio locator
    static constexpr int32_t kUser = 4;
    static constexpr int32_t kAssistant = 5;
};

struct CanaryQwenFixtureConfig {
    int32_t enc_layers = 2;
    int32_t d_model = 32;
    int32_t enc_heads = 4;
    int32_t d_ff = 48;
    int32_t conv_kernel = 5;
    int32_t channels = 4;
    int32_t dec_layers = 2;
    int32_t dec_heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 8;
    int32_t intermediate = 48;
    int32_t max_positions = 4096;
    uint32_t seed = 5;
    // Every value rounded through BF16, whatever type it is written as.
    bool bf16_values = false;
    bool rigged = false;
    int32_t rig_token = 0;
    std::set<std::string> omit;                      // tensors left out
    std::map<std::string, ggml_type> type_override;  // tensors written as F16 or BF16
    std::vector<std::string> tokens;                 // replaces the vocabulary when not empty
};

std::vector<std::string> canary_qwen_vocabulary();
int32_t canary_qwen_token(const std::string& piece);

void fill_canary_qwen_fixture(transcribe_test::GgufFixture& f, const CanaryQwenFixtureConfig& config);
std::string write_canary_qwen_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                      const CanaryQwenFixtureConfig& config);

}  // namespace engine_test
