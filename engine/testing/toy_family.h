// A toy model family for engine tests, registered only in the test build. Its
// decoder is a tiny real ggml graph: the next token is the argmax of a table
// row chosen by the current token, plus a per-utterance bias during the
// prompt that picks each utterance's first token. The graph also reads the
// position ids, writes a cache slot through kv_idx and applies the self mask,
// so every input of the batched decoding loop takes part.
//
// "Audio": the first sample's value (rounded, clamped to the vocabulary) is
// the utterance's first token; from there the chain runs t -> t+1 until eos,
// or (cycle) never reaches eos.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/arch_ops.h"
#include "engine/testing/gguf_fixture.h"

namespace transcribe_test {

struct ToyOptions {
    uint32_t n_vocab = 16;
    uint32_t eos = 15;
    uint32_t bos = 0;
    uint32_t kv_cap = 448;
    uint32_t window0 = 64;
    uint32_t prompt_len = 2;
    uint32_t max_new = 1000;
    uint32_t max_window = 0;  // step graphs beyond this window are refused (0: none)
    bool cycle = false;       // the chain never reaches eos
    int32_t timestamps = 2;
    bool translate = false;
    uint64_t features = 0;
    int32_t max_audio_ms = 0;
    std::vector<std::string> languages;
    std::vector<std::string> target_languages;
    std::vector<std::string> pairs;
    std::string variant;
    ggml_type table_type = GGML_TYPE_F32;  // anything else is refused at load
    int64_t table_rows = -1;               // -1: n_vocab
};

// Writes a toy model file and returns its path.
std::string write_toy_model(const TempDir& dir, const std::string& name, const ToyOptions& options = {});

// The toy family's record, answering to "toy".
const transcribe::ArchOps& toy_ops();

// Runs the batched greedy loop on a toy session with explicit arguments: one
// row per start token, rows whose active entry is 0 start done.
transcribe_status toy_decode(transcribe_session* session, const std::vector<int32_t>& starts,
                             const std::vector<uint8_t>& active, int32_t max_new_tokens, int32_t kv_cap,
                             std::vector<std::vector<int32_t>>* rows, int32_t* steps,
                             std::vector<uint8_t>* truncated);

// Registers the toy family with the engine for the object's lifetime.
class ToyFamilyRegistration {
public:
    ToyFamilyRegistration();
    ~ToyFamilyRegistration();
    ToyFamilyRegistration(const ToyFamilyRegistration&) = delete;
    ToyFamilyRegistration& operator=(const ToyFamilyRegistration&) = delete;
};

// Counters the toy family keeps for tests.
struct ToyStats {
    int32_t graph_builds = 0;      // step graphs built in the last decode
    std::vector<int32_t> windows;  // window of each build
    int32_t steps = 0;             // steps computed in the last decode
};
const ToyStats& toy_stats();

}  // namespace transcribe_test
