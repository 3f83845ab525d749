// Helpers for tests that compare engine graphs with the Python references:
// reading the tensors a reference wrote, filling tensors with seeded random
// values, computing a graph on the CPU and measuring the largest difference.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"

namespace engine_test {

// An F32 array read back from a file, with its ggml extents (fastest first).
struct HostTensor {
    std::vector<int64_t> ne;
    std::vector<float> data;
};

// Every tensor of a GGUF file, converted to F32 (F32, F16 and I32 are read).
// Empty when the file cannot be read.
std::map<std::string, HostTensor> read_gguf_tensors(const std::string& path);

// The tensor's values as floats (F32, F16 or I32 tensors with host data).
std::vector<float> tensor_values(const ggml_tensor* t);

// Fills an F32 or F16 tensor that has host data with normal values of the given
// standard deviation plus mean.
void fill_normal(ggml_tensor* t, std::mt19937& rng, float stddev, float mean = 0.0f);
void fill_values(ggml_tensor* t, const std::vector<float>& values);

// Largest absolute difference; infinity when the sizes differ or a value is NaN.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

// Computes a graph whose tensors hold their data in ctx, on ggml's CPU path.
void compute_on_cpu(ggml_context* ctx, ggml_cgraph* graph, int n_threads = 2);

}  // namespace engine_test
