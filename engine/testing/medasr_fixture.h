// Tiny random-weight MedASR model files for tests: every key and tensor the
// medasr family reads, a 12-token SentencePiece vocabulary whose ids 1 to 3
// are the sentence and unknown marks, and knobs to break one thing at a
// time. A rigged projection has weight 0 and a bias that peaks at one chosen
// id, so every encoder frame's argmax is that id.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct MedAsrTokens {
    static constexpr int32_t kBlank = 0;
    static constexpr int32_t kThe = 4;    // "▁the"
    static constexpr int32_t kPa = 5;     // "▁pa"
    static constexpr int32_t kTient = 6;  // "tient"
    static constexpr int32_t kVocab = 12;
};

struct MedAsrFixtureConfig {
    int32_t n_layers = 2;
    int32_t hidden = 16;
    int32_t n_heads = 2;
    int32_t intermediate = 32;
    int32_t conv_kernel = 5;
    int32_t sub_kernel = 3;
    int32_t sub_channels = 12;
    int32_t num_mels = 8;
    int32_t max_pos_emb = 5000;
    float conv_residual_w0 = 1.0f;
    float ff_residual_w1 = 0.5f;
    uint32_t seed = 5;
    // Block 0's batch norm gets the statistics 2, 1, 0.5 and 3.99999 on every channel.
    bool plain_batch_norm = false;
    int32_t rig_token = -1;      // rigged projection: every frame's argmax (-1: random)
    std::set<std::string> omit;  // tensors left out
};

std::vector<std::string> medasr_vocabulary();
void fill_medasr_fixture(transcribe_test::GgufFixture& f, const MedAsrFixtureConfig& config);
std::string write_medasr_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                 const MedAsrFixtureConfig& config);
// Samples that give exactly n mel frames (400-sample windows, hop 160).
size_t medasr_samples_for_frames(int32_t n);

}  // namespace engine_test
