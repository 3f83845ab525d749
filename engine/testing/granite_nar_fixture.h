// Tiny random-weight Granite Speech NAR model files for tests: every key and
// tensor the granite_speech_nar family reads, 16 mel bins stacked in pairs,
// four encoder blocks (self-conditioning after the second), attention blocks
// of 4 rows, projector windows of 6 rows with 3 queries, a 20-class BPE head
// with the blank at class 0 and a byte-level vocabulary of 258 pieces, and
// knobs to break one thing at a time. A BPE head rigged to one class gives
// every pooled window that class.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct GraniteNarTokens {
    static constexpr int32_t kEndOfText = 256;
    static constexpr int32_t kPad = 257;
    static constexpr int32_t kVocab = 258;
};

struct GraniteNarFixtureConfig {
    int32_t enc_layers = 4;
    int32_t hidden = 32;
    int32_t n_mels = 16;
    int32_t ctc_dim = 10;
    int32_t bpe_dim = 20;
    int32_t bpe_pool = 2;
    int32_t bpe_blank = 0;
    int32_t context = 4;
    int32_t max_pos = 6;
    std::vector<int32_t> layer_indices = {2, -1};  // empty leaves the key out
    int32_t prj_layers = 2;
    int32_t block = 6;
    int32_t downsample = 2;
    int32_t dec_layers = 2;
    int32_t max_positions = 4096;
    uint32_t seed = 5;
    int32_t rig_bpe_class = -1;  // >= 0: the BPE head always picks this class
    std::set<std::string> omit;
};

void fill_granite_nar_fixture(transcribe_test::GgufFixture& f, const GraniteNarFixtureConfig& config);
std::string write_granite_nar_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                      const GraniteNarFixtureConfig& config);

}  // namespace engine_test
