// Helpers for tests that compare engine graphs with the Python references:
// reading the tensors a reference wrote, filling tensors with seeded random
// values, computing a graph on the CPU and measuring the largest difference;
// and a check of what the products of one input share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace engine_test {

// An F32 array read back from a file, with its ggml extents (fastest first).
struct HostTensor {
    std::vector<int64_t> ne;
    std::vector<float> data;
};

// Every tensor of a GGUF file, converted to F32 (F32, F16 and I32 are read).
// Empty when the file cannot be read.
std::map<std::string, HostTensor> read_gguf_tensors(const std::string& path);

// A reference's token ids, which it writes as a float tensor.
std::vector<int32_t> token_ids(const HostTensor& t);

// The first n of tokens (all of them when there are fewer): the part of a run's
// output a reference of n tokens is compared with.
std::vector<int32_t> leading_tokens(const std::vector<int32_t>& tokens, size_t n);

// The tensor's values as floats (F32, F16 or I32 tensors with host data).
std::vector<float> tensor_values(const ggml_tensor* t);

// Fills an F32, F16 or quantised tensor that has host data with normal values
// of the given standard deviation plus mean (a quantised one row by row, as a
// converter quantises a weight); fill_values with the values given.
void fill_normal(ggml_tensor* t, std::mt19937& rng, float stddev, float mean = 0.0f);
void fill_values(ggml_tensor* t, const std::vector<float>& values);

// Largest absolute difference; infinity when the sizes differ or a value is NaN.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

// Computes a graph whose tensors hold their data in ctx, on ggml's CPU path.
void compute_on_cpu(ggml_context* ctx, ggml_cgraph* graph, int n_threads = 2);

// The products make(w, x) of two weights, wa and wb, over one input: over x,
// computed in the graph, and over leaf (the input x reads). Checks that the
// two over x share their source at `slot` (what the products make of their
// input, made once for both) and that the two over the leaf, which graphs
// built in one context may share, each keep their own.
struct ProductsOfOneInput {
    ggml_tensor *a, *b, *leaf_a, *leaf_b;
};
ProductsOfOneInput products_of_one_input(ggml_tensor* wa, ggml_tensor* wb, ggml_tensor* x, ggml_tensor* leaf,
                                         const std::function<ggml_tensor*(ggml_tensor*, ggml_tensor*)>& make,
                                         int slot);

// A host context whose tensors hold their data, freed with it.
class HostContext {
public:
    explicit HostContext(std::size_t mem_size);
    ~HostContext();
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;
    ggml_context* get() const { return ctx_; }
    // Builds the graph of `out` and computes it on the CPU path.
    void compute(ggml_tensor* out, int n_threads);

private:
    ggml_context* ctx_ = nullptr;
};

// Tensors made in one host context and mirrored under the same names into a
// GGUF file, which a Python reference reads as its case.
class MirroredTensors {
public:
    MirroredTensors(std::uint32_t seed, std::size_t mem_size);
    ~MirroredTensors();
    MirroredTensors(const MirroredTensors&) = delete;
    MirroredTensors& operator=(const MirroredTensors&) = delete;

    ggml_context* ctx() const { return ctx_; }
    gguf_context* gguf() const { return gguf_; }
    std::mt19937& rng() { return rng_; }

    // A new F32 tensor of normal values (stddev, plus mean), mirrored.
    ggml_tensor* random(const std::string& name, const std::vector<int64_t>& ne, float stddev,
                        float mean = 0.0f);
    // Mirrors a tensor of ctx made by the caller.
    void mirror(ggml_tensor* t);
    // Writes the case as `stem`.gguf, runs the reference script (relative to
    // the repository root) with the case and an output path, and reads back
    // what it wrote; a failure is reported to the running test.
    std::map<std::string, HostTensor> run_reference(const std::string& script, const std::string& stem) const;

private:
    std::mt19937 rng_;
    ggml_context* ctx_ = nullptr;
    gguf_context* gguf_ = nullptr;
};

}  // namespace engine_test
