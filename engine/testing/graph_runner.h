// Running one family's graphs in a test without its model object: a fixture
// file's tensors bound and uploaded to a CPU back end, one metadata-only
// context per graph with one allocator for all, and filling and reading the
// graphs' tensors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/runtime/tensor_table.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace engine_test {

// A GGUF file's tensors in one CPU buffer.
struct CpuWeightsFile {
    std::string path;
    gguf_context* gguf = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_t cpu = nullptr;
    ggml_backend_buffer_t buffer = nullptr;

    CpuWeightsFile() = default;
    ~CpuWeightsFile();
    CpuWeightsFile(const CpuWeightsFile&) = delete;
    CpuWeightsFile& operator=(const CpuWeightsFile&) = delete;

    // Opens file_path without data, lets bind read the keys and point the
    // family's weight slots at the tensors (its checks are the test's), then
    // allocates and reads every tensor; a failure to do so fails the test.
    // n_threads > 0 sizes the CPU back end's pool.
    void open(const std::string& file_path, const std::function<void(gguf_context*, ggml_context*)>& bind,
              const char* who, int n_threads = 0);
};

// A family's parameters and weights from a fixture file, read and bound by
// the family's own functions and uploaded to a CPU back end, without the model
// object (its loader is tested elsewhere).
template <class HParams, class Weights>
struct BoundWeightsFile : CpuWeightsFile {
    HParams hp;
    Weights w;

    // open over file_path, where read(gguf, hp) and bind(table, hp, w) must
    // each return 0.
    template <class Read, class Bind>
    void open_bound(const std::string& file_path, Read read, Bind bind, const char* who, int n_threads = 0) {
        open(
            file_path,
            [&](gguf_context* gguf, ggml_context* ctx) {
                EXPECT_EQ(read(gguf, hp), 0);
                transcribe::TensorTable table(ctx, who);
                EXPECT_EQ(bind(table, hp, w), 0);
            },
            who, n_threads);
    }
};

// One metadata-only compute context per graph and one allocator for all.
class GraphRunner {
public:
    explicit GraphRunner(ggml_backend_t backend);
    ~GraphRunner();
    GraphRunner(const GraphRunner&) = delete;
    GraphRunner& operator=(const GraphRunner&) = delete;

    // A new 16 MiB metadata context; the previous one is freed.
    ggml_context* fresh();
    void allocate(ggml_cgraph* graph);
    void compute(ggml_cgraph* graph);

private:
    ggml_backend_t backend_;
    ggml_gallocr_t alloc_;
    ggml_context* ctx_ = nullptr;
};

// The values into t (F32, or F16 rounded); the count must match.
void set_f32(ggml_tensor* t, const std::vector<float>& v);
void set_i32(ggml_tensor* t, const std::vector<int32_t>& v);
void set_i64(ggml_tensor* t, const std::vector<int64_t>& v);
// t's values (F32, or F16 widened).
std::vector<float> get_f32(const ggml_tensor* t);

}  // namespace engine_test
