// Tiny random-weight Voxtral Realtime model files for tests: every key and
// tensor the voxtral_realtime family reads, audio tokens of 640 samples (4
// mel frames, 2 encoder frames), a byte-level vocabulary of 40 tokens whose
// id 32 is the streaming pad, and knobs to break one thing at a time. A
// rigged model makes every decoder block the identity (zero attention output
// and down projections), keeps the audio out of component 0 and lets the
// output norm weigh only that component, where every embedding is positive
// and peaks at the rigged token: each step's argmax is that token.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct RealtimeTokens {
    static constexpr int32_t kBos = 1;
    static constexpr int32_t kEos = 2;
    static constexpr int32_t kPad = 32;
    static constexpr int32_t kVocab = 40;
};

struct RealtimeFixtureConfig {
    int32_t enc_layers = 2;
    int32_t d_model = 32;
    int32_t enc_heads = 4;
    int32_t ffn_dim = 48;
    int32_t n_mels = 40;
    int32_t enc_window = 24;
    int32_t downsample = 2;
    int32_t length_per_tok = 4;
    int32_t dec_layers = 2;
    int32_t hidden = 32;
    int32_t intermediate = 48;
    int32_t dec_heads = 4;
    int32_t kv_heads = 2;
    int32_t head_dim = 8;
    int32_t dec_window = 64;
    int32_t max_positions = 8192;
    int32_t delay = 3;
    int32_t ada_hidden = 16;
    uint32_t seed = 21;
    bool rigged = false;
    int32_t rig_token = 0;
    std::set<std::string> omit;
};

std::vector<std::string> realtime_vocabulary();

// Sets every key and adds every tensor to f (the caller may still change keys).
void fill_realtime_fixture(transcribe_test::GgufFixture& f, const RealtimeFixtureConfig& config);
std::string write_realtime_fixture(const transcribe_test::TempDir& dir, const std::string& name,
                                   const RealtimeFixtureConfig& config);

}  // namespace engine_test
