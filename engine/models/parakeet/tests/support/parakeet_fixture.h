// Tiny random-weight Parakeet model files for the family's tests: 2 blocks,
// d 32, 4 heads, 16 mels and a twelve-piece vocabulary by default, with every
// head, attention style and optional part switchable, and riggings that make
// the decoder's outputs constant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/testing/family_seeds.h"
#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

// The fixture's vocabulary: ids of its pieces.
struct ParakeetTokens {
    static constexpr int32_t kUnk = 0;
    static constexpr int32_t kHel = 1;        // "▁hel"
    static constexpr int32_t kLo = 2;         // "lo"
    static constexpr int32_t kWor = 3;        // "▁wor"
    static constexpr int32_t kLd = 4;         // "ld"
    static constexpr int32_t kEnUs = 5;       // "<en-US>"
    static constexpr int32_t kA = 6;          // "▁a"
    static constexpr int32_t kB = 7;          // "b"
    static constexpr int32_t kNoSpeech = 11;  // a control token
    static constexpr int32_t kCount = 12;     // the blank follows the pieces
};

struct ParakeetFixture {
    std::string head = "tdt";  // tdt, rnnt, ctc
    int32_t n_layers = 2;
    int32_t d_model = 32;
    int32_t n_heads = 4;
    int32_t d_ff = 64;
    int32_t conv_kernel = 9;
    int32_t channels = 8;
    int32_t n_mels = 16;
    bool use_bias = true;
    bool xscaling = true;
    std::string style = "regular";
    int32_t att_left = -1;
    int32_t att_right = -1;
    int32_t conv_left = -1;
    int32_t conv_right = -1;
    std::string conv_norm = "batch_norm";
    std::vector<int32_t> chunk_left, chunk_chunk, chunk_right;  // chunked_limited_with_rc menus

    int32_t pred_hidden = 16;
    int32_t pred_layers = 2;
    int32_t joint_hidden = 24;
    std::string activation = "relu";
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};
    int32_t max_symbols = 10;

    int32_t num_prompts = 0;  // > 0 adds a prompt projection
    int32_t prompt_hidden = 20;
    std::vector<std::string> locales = {"en-US", "de-DE"};
    std::vector<int32_t> locale_indices = {0, 1};

    bool speaker_kernels = false;
    bool background_kernel = false;

    ggml_type matrix_type = GGML_TYPE_F32;  // of the "any type" matrices
    uint32_t seed = 7;
    float weight_scale = 1.0f;  // multiplies every random matrix

    // Rigging: a zero joint output weight with this bias (V + durations
    // values), or a zero CTC head with this bias (vocabulary + blank).
    std::vector<float> joint_out_bias;
    std::vector<float> ctc_bias;

    std::vector<std::string> omit;  // tensors left out of the file

    int32_t vocab() const { return ParakeetTokens::kCount + 1; }
    // Fills f (metadata and tensors); a test may then change or remove keys.
    void fill(transcribe_test::GgufFixture& f) const;
    std::string write(const transcribe_test::TempDir& dir, const std::string& name) const;
};

// Speech-like test audio: a few tones with a slow envelope.
std::vector<float> test_audio(size_t n_samples, uint32_t seed = 1);

// One small valid file of each kind, one block per stack: "parakeet"
// (offline), "parakeet_stream" (cache-aware streaming) and
// "parakeet_buffered" (buffered streaming with right context).
const std::vector<FamilySeed>& parakeet_seeds();

}  // namespace engine_test

struct transcribe_model;
struct transcribe_session;

namespace transcribe::parakeet {
class ParakeetModel;
class ParakeetSession;
}  // namespace transcribe::parakeet

namespace engine_test {

// A loaded model and one session on two threads (the graphs are tiny), or
// on as many as given.
struct ParakeetEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    int32_t load_status = -1;

    explicit ParakeetEngine(const std::string& path, int32_t threads = 2);
    ~ParakeetEngine();
    ParakeetEngine(const ParakeetEngine&) = delete;
    ParakeetEngine& operator=(const ParakeetEngine&) = delete;

    transcribe::parakeet::ParakeetModel& m() const;
    transcribe::parakeet::ParakeetSession& s() const;
    // transcribe_run with the given granularity and language.
    int32_t run(const std::vector<float>& pcm, int32_t timestamps = 4, const char* language = nullptr) const;
};

}  // namespace engine_test
