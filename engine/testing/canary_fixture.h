// Tiny random-weight canary and cohere model files for tests: every key and
// tensor the twins read, with 2 encoder blocks of width 32 and 4 heads, 128
// mels, 2 decoder layers and a small vocabulary that holds the special
// tokens. A rigged variant zeroes the decoder's final norm and lets the head
// bias pick one token, so every step has the same logits.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

// Ids of the fixture's vocabulary.
struct CanaryTokens {
    static constexpr int32_t kUnk = 0;
    static constexpr int32_t kEndOfText = 1;  // the tokenizer's end id
    static constexpr int32_t kStartOfTranscript = 2;
    static constexpr int32_t kStartOfContext = 3;
    static constexpr int32_t kPad = 4;
    static constexpr int32_t kEn = 5;  // "<|en|>"
    static constexpr int32_t kDe = 6;
    static constexpr int32_t kFr = 7;
    static constexpr int32_t kTranscribe = 8;
    static constexpr int32_t kTranslate = 9;
    static constexpr int32_t kPnc = 10;
    static constexpr int32_t kNoPnc = 11;
    static constexpr int32_t kNoItn = 12;
    static constexpr int32_t kNoTimestamp = 13;
    static constexpr int32_t kNoDiarize = 14;
    static constexpr int32_t kEmoUndefined = 15;
    static constexpr int32_t kNoSpeech = 16;
    static constexpr int32_t kSpace = 17;  // "▁"
    static constexpr int32_t kHel = 18;    // "▁hel"
    static constexpr int32_t kLo = 19;     // "lo"
    static constexpr int32_t kCount = 32;
};

struct CanaryFixture {
    bool cohere = false;
    int32_t enc_layers = 2;
    int32_t d_model = 32;
    int32_t n_heads = 4;
    int32_t enc_ff = 64;
    int32_t conv_kernel = 9;
    int32_t channels = 8;
    int32_t n_mels = 128;
    int32_t pos_emb_max_len = 5000;
    int32_t dec_layers = 2;
    int32_t dec_d_model = 32;  // ≠ d_model needs the projection
    int32_t dec_heads = 4;
    int32_t dec_ff = 64;
    int32_t max_position = 64;
    bool projection = true;  // canary's encoder_decoder_proj (cohere always has one)
    std::string prompt_format = "canary";
    bool single_sp = false;
    std::string activation = "relu";
    std::vector<std::string> lang_codes = {"en", "de", "fr"};
    std::vector<std::string> translation_pairs;  // empty: key absent
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 11;

    // Rigging: the decoder's final norm weight and bias are zero and the head
    // bias is this large at rig_token (-1: random weights).
    int32_t rig_token = -1;

    std::vector<std::string> omit;  // tensors left out of the file
    std::map<std::string, std::vector<int64_t>> shape_override;

    // Fills f (metadata and tensors); a test may then change or remove keys.
    void fill(transcribe_test::GgufFixture& f) const;
    std::string write(const transcribe_test::TempDir& dir, const std::string& name) const;
    // "stt.canary." or "stt.cohere."
    std::string prefix() const { return cohere ? "stt.cohere." : "stt.canary."; }
};

}  // namespace engine_test
