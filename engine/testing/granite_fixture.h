// Tiny random-weight Granite Speech model files for tests: every key and
// tensor the granite_speech family reads, 16 mel bins stacked in pairs,
// attention blocks of 4 frames, projector windows of 6 frames (3 queries), a
// byte-level vocabulary of the 256 byte pieces with one merge and the
// special, role pieces, and knobs to break one thing at a time. A rigged
// model makes every decoder block the identity (zero attention output and
// down projections) and lets the output norm weigh only component 0, where
// every embedding is positive and the head holds a profile that peaks at the
// rigged token: every argmax is that token.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct GraniteTokens {
    static constexpr int32_t kSpaceSpace = 256;
    static constexpr int32_t kEndOfText = 257;  // also the end of decoding
    static constexpr int32_t kPad = 258;
    static constexpr int32_t kAudio = 259;
    static constexpr int32_t kStartOfRole = 260;
    static constexpr int32_t kEndOfRole = 261;
    static constexpr int32_t kVocab = 262;
};

struct GraniteFixtureConfig {
    int32_t enc_layers = 2;
    int32_t hidden = 32;
    int32_t enc_heads = 4;
    int32_t n_mels = 16;
    int32_t ctc_dim = 12;
    int32_t context = 4;  // attention block length
    int32_t max_pos = 6;
    int32_t conv_kernel = 5;
    std::vector<int32_t> cat_layers = {1};
    int32_t prj_layers = 2;
    int32_t prj_hidden = 16;
    int32_t prj_heads = 2;
    int32_t window = 6;
    int32_t downsample = 2;
    int32_t dec_layers = 2;
    int32_t dec_hidden = 32;
    int32_t intermediate = 48;
    int32_t dec_heads = 4;
    int32_t kv_heads = 2;
    int32_t max_positions = 4096;
    bool tie_embeddings = false;
    bool word_timestamps = true;
    bool diarization = true;
    // tokenizer.chat_template; empty leaves the key out.
    std::string chat_template =
        "{%- for m in messages %}<|start_of_role|>{{ m['role'] }}<|end_of_role|>{{ m['content'] }}"
        "<|end_of_text|>\n{%- endfor %}";
    std::string variant;
    uint32_t seed = 7;
    bool rigged = false;
    int32_t rig_token = 0;
    std::set<std::string> omit;
    std::set<std::string> f16;        // tensors stored as F16
    std::vector<std::string> tokens;  // replaces the vocabulary when not empty
};

// The 256 byte pieces (id = byte value), "ĠĠ", then the special pieces.
std::vector<std::string> granite_vocabulary();

void fill_granite_fixture(transcribe_test::GgufFixture& f, const GraniteFixtureConfig& config);
std::string write_granite_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                  const GraniteFixtureConfig& config);

}  // namespace engine_test
