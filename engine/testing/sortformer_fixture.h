// Tiny random-weight Sortformer diarisers for tests: a stand-alone model file,
// or the keys and prefixed tensors of a diariser embedded in another file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct SortformerFixture {
    int32_t speakers = 4;
    int32_t enc_layers = 2;
    int32_t d_model = 32;
    int32_t n_heads = 4;
    int32_t d_ff = 64;
    int32_t conv_kernel = 9;
    int32_t channels = 8;
    int32_t n_mels = 16;
    int32_t tf_layers = 2;
    int32_t tf_d_model = 24;
    int32_t tf_heads = 2;
    int32_t tf_d_ff = 40;
    int32_t chunk_len = 0;  // the stream keys; 0 means the family's defaults
    int32_t spkcache_len = 0;
    int32_t fifo_len = 0;
    int32_t update_period = 0;
    bool pre_ln = false;
    uint32_t seed = 11;
    // Added to the speaker head's bias, so a test can make speakers talk.
    std::vector<float> head_bias_shift;
    std::vector<std::string> omit;  // tensors left out (names without prefix)

    // The stt.sortformer.* keys and the tensors under prefix.
    void fill_diarizer(transcribe_test::GgufFixture& f, const std::string& prefix) const;
    // A whole stand-alone "sortformer" file: the diariser and its front end.
    void fill(transcribe_test::GgufFixture& f) const;
    std::string write(const transcribe_test::TempDir& dir, const std::string& name) const;
};

}  // namespace engine_test
