// What the conformer tests share: a case of named tensors mirrored into a
// GGUF file under the same names, the PyTorch reference
// (engine/tests/reference/conformer_ref.py) run over such cases, and the
// small layer the block, attention and convolution tests build.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/conformer.h"
#include "engine/testing/tensor_compare.h"
#include "ggml.h"
#include "gguf.h"

namespace engine_test {

// One test case: tensors with data in one context, mirrored into a GGUF file
// for the reference under the same names.
class Case {
public:
    explicit Case(uint32_t seed);
    ~Case();
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;

    ggml_context* ctx() const { return ctx_; }
    ggml_cgraph* graph() const { return graph_; }

    // A named tensor of normal values, shared with the reference.
    ggml_tensor* rand(const char* name, ggml_type type, std::vector<int64_t> ne, float stddev,
                      float mean = 0.0f);
    ggml_tensor* values(const char* name, ggml_type type, std::vector<int64_t> ne,
                        const std::vector<float>& v);
    // A tensor the graph writes (cache destinations), not shared.
    ggml_tensor* output(const char* name, std::vector<int64_t> ne);
    void set(const char* key, int32_t v);
    void set(const char* key, float v);
    void set(const char* key, const char* v);

    void write(const std::string& path) const;

    void compute(ggml_tensor* out);

private:
    ggml_tensor* make(const char* name, ggml_type type, const std::vector<int64_t>& ne);
    ggml_tensor* share(ggml_tensor* t);

    std::mt19937 rng_;
    ggml_context* ctx_ = nullptr;
    gguf_context* gguf_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
};

// Runs the reference over (case, out) pairs and returns each out file's tensors.
// A test file that calls it includes engine/testing/python_reference.h, which
// is what labels its tests as the reference's.
std::vector<std::map<std::string, HostTensor>> run_reference(const std::vector<std::string>& cases);

// The small layer's model width, heads and convolution kernel.
inline constexpr int kD = 64;
inline constexpr int kHeads = 4;
inline constexpr int kKernel = 9;

// The options of the small layers these tests build: their model width,
// heads and convolution kernel, the rest as each test sets it.
transcribe::conformer::LayerOptions test_layer_options();

// A block's weights, the matrices of type wt and the rest F32, named as the
// reference reads them.
transcribe::conformer::LayerWeights random_layer(Case& c, ggml_type wt);

// Expects t within tol of the reference's tensor `name`, which must be there.
void expect_close(const std::map<std::string, HostTensor>& ref, const char* name, const ggml_tensor* t,
                  float tol, const char* label);

}  // namespace engine_test
