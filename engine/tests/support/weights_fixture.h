// What the weights tests share: the CPU back ends with a small model file to
// load, and tensors of chosen types in a CPU back-end buffer filled from drawn
// values.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/runtime/backend.h"
#include "engine/testing/gguf_fixture.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace engine_test {

// The CPU back ends and "w.gguf" in a fresh folder: "w" F32 [4, 3]
// holding 0 to 11, "h" F16 [4, 3, 2] of 0.5 and, last, "bias" F32 [3]
// holding 1, 2, 3.
class Weights : public ::testing::Test {
protected:
    void SetUp() override;
    // Cuts the file 4 bytes into the data of "bias", the last tensor.
    void truncate_into_bias();
    // The values of an F32 tensor, read from its back end.
    std::vector<float> values(const ggml_tensor* t);

    transcribe_test::TempDir dir_;
    std::string path_;
    transcribe::BackendSet backends_;
};

// Tensors of chosen types in one CPU back-end buffer, filled from floats
// through ggml's own conversion (quantisation for the block types).
class BackendTensors {
public:
    explicit BackendTensors(ggml_backend_t backend);
    ~BackendTensors();
    BackendTensors(const BackendTensors&) = delete;
    BackendTensors& operator=(const BackendTensors&) = delete;

    ggml_tensor* add(ggml_type type, int64_t ne0, int64_t ne1, std::vector<float> v);
    void upload();
    ggml_context* ctx() const { return ctx_; }

private:
    ggml_backend_t backend_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> pending_;
};

// n values of the normal distribution, drawn from a generator seeded with seed.
std::vector<float> normal_values(size_t n, uint32_t seed, float mean = 0.0f, float stddev = 1.0f);

}  // namespace engine_test
