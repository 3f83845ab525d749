// Tiny random-weight GigaAM model files for tests: every key and tensor the
// gigaam family reads for either head, a 10-token SentencePiece vocabulary
// whose last token is the blank, and knobs to break one thing at a time. A
// rigged head has output weight 0 and a bias that peaks at one chosen class,
// so every frame (CTC) or every joint step (RNN-T) answers that class.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct GigaamTokens {
    static constexpr int32_t kA = 1;      // "▁a"
    static constexpr int32_t kBe = 4;     // "be"
    static constexpr int32_t kBlank = 9;  // the last class
    static constexpr int32_t kVocab = 10;
};

struct GigaamFixtureConfig {
    bool ctc = false;
    int32_t n_layers = 2;
    int32_t d_model = 16;
    int32_t n_heads = 2;
    int32_t d_ff = 32;
    int32_t conv_kernel = 5;
    int32_t subs_kernel = 3;
    int32_t num_mels = 8;
    int32_t pred_hidden = 8;
    int32_t pred_layers = 1;
    int32_t joint_hidden = 12;
    uint32_t seed = 9;
    int32_t rig_class = -1;  // rigged head (-1: random)
    std::set<std::string> omit;
};

std::vector<std::string> gigaam_vocabulary();
void fill_gigaam_fixture(transcribe_test::GgufFixture& f, const GigaamFixtureConfig& config);
std::string write_gigaam_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                 const GigaamFixtureConfig& config);
// Samples that give exactly n feature frames (400-sample windows, hop 160).
size_t gigaam_samples_for_frames(int32_t n);

}  // namespace engine_test
