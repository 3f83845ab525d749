// Tiny random-weight SenseVoice model files for tests: every key and tensor
// the sensevoice family reads, a 24-token SentencePiece vocabulary with the
// language, event and normalisation tags as control tokens, and knobs to
// break one thing at a time. A rigged head has weight 0 and a bias that
// peaks at one chosen token, so every frame's argmax is that token.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

struct SenseVoiceTokens {
    static constexpr int32_t kBlank = 0;
    static constexpr int32_t kZh = 3;
    static constexpr int32_t kEn = 4;
    static constexpr int32_t kYue = 7;
    static constexpr int32_t kJa = 11;
    static constexpr int32_t kKo = 12;
    static constexpr int32_t kNospeech = 13;
    static constexpr int32_t kWithItn = 14;
    static constexpr int32_t kWoItn = 15;
    static constexpr int32_t kHappy = 16;  // a control tag that is no language
    static constexpr int32_t kHello = 17;  // "▁hello"
    static constexpr int32_t kWorld = 18;  // "▁world"
    static constexpr int32_t kA = 19;      // "a"
    static constexpr int32_t kSpace = 21;  // "▁", a lone space
    static constexpr int32_t kVocab = 24;
};

struct SenseVoiceFixtureConfig {
    int32_t n_blocks = 2;
    int32_t tp_blocks = 1;
    int32_t d_model = 16;
    int32_t n_heads = 4;
    int32_t d_ff = 32;
    int32_t kernel = 5;
    int32_t num_mels = 8;
    int32_t lfr_m = 3;
    int32_t lfr_n = 2;
    uint32_t seed = 11;
    // The type of the layers' and the head's matrices whose rows are whole
    // blocks of it; the others stay F32.
    ggml_type matrix_type = GGML_TYPE_F32;
    // Rigged head: every frame's argmax is rig_token (-1: random head).
    int32_t rig_token = -1;
    std::set<std::string> omit;  // tensors left out
};

// The fixture vocabulary (index = id) and the control flags of its tokens.
std::vector<std::string> sensevoice_vocabulary();

// Sets every key and adds every tensor to f (the caller may still change keys).
void fill_sensevoice_fixture(transcribe_test::GgufFixture& f, const SenseVoiceFixtureConfig& config);
std::string write_sensevoice_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                     const SenseVoiceFixtureConfig& config);

}  // namespace engine_test
