// Tiny random-weight Fun-ASR-Nano model files for tests: every key and tensor
// the funasr_nano family reads (8 filter-bank channels stacked 7 at a time,
// SAN-M layers of width 32, one adaptor block), a byte-level vocabulary of
// about fifty tokens with merges that spell the instruction prompt, and knobs
// to break one thing at a time. A rigged model makes every decoder block the
// identity (zero attention output and down projections) and lets the output
// norm weigh only component 0 of the tied embeddings, where every token holds
// a positive value that peaks at the rigged token: each step's argmax is it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct FunAsrTokens {
    static constexpr int32_t kEndOfText = 0;  // the end-of-sequence token
    static constexpr int32_t kImStart = 1;
    static constexpr int32_t kImEnd = 2;
    static constexpr int32_t kNewline = 3;  // "Ċ"
    static constexpr int32_t kSystem = 4;
    static constexpr int32_t kUser = 5;
    static constexpr int32_t kAssistant = 6;
};

struct FunAsrFixtureConfig {
    int32_t n_blocks = 2;
    int32_t tp_blocks = 1;
    int32_t d_model = 32;
    int32_t enc_heads = 4;
    int32_t d_ff = 48;
    int32_t kernel = 5;
    int32_t num_mels = 8;
    int32_t lfr_m = 7;
    int32_t lfr_n = 6;
    int32_t adaptor_blocks = 1;
    int32_t dec_layers = 2;
    int32_t max_positions = 2048;
    bool low_frame_rate = true;
    uint32_t seed = 9;
    bool rigged = false;
    int32_t rig_token = 0;
    std::set<std::string> omit;       // tensors left out
    std::vector<std::string> tokens;  // replaces the vocabulary when not empty
};

std::vector<std::string> funasr_vocabulary();
int32_t funasr_token(const std::string& piece);

void fill_funasr_fixture(transcribe_test::GgufFixture& f, const FunAsrFixtureConfig& config);
std::string write_funasr_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                 const FunAsrFixtureConfig& config);

}  // namespace engine_test
