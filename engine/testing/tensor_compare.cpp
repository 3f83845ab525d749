/*
 * Moves tensor values between ggml, GGUF files and plain float vectors, so that graph results can
 * be compared with those of a Python script. A MirroredTensors case is built in memory, written to
 * a file, handed to the script, and the script's output is read back as HostTensor values for
 * max_abs_diff. Random fills draw from a generator supplied by the caller, so the order of the
 * fills decides the values.
 */
#include "engine/testing/tensor_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/testing/python_reference.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace engine_test {

// Copies the data as one flat run, so the tensor must be contiguous. An unsupported type gives an
// empty vector, which max_abs_diff then reports as infinity against non-empty values.
std::vector<float> tensor_values(const ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> out(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), t->data, out.size() * sizeof(float));
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(t->data), out.data(), n);
    } else if (t->type == GGML_TYPE_I32) {
        const int32_t* p = static_cast<const int32_t*>(t->data);
        // Floats hold integers exactly up to 16777216; larger ids may be rounded.
        for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<float>(p[i]);
    } else {
        out.clear();
    }
    return out;
}

std::map<std::string, HostTensor> read_gguf_tensors(const std::string& path) {
    std::map<std::string, HostTensor> result;
    ggml_context* ctx = nullptr;
    gguf_init_params params{};
    // Makes the loader read the tensor data into ctx as well, which tensor_values needs.
    params.no_alloc = false;
    params.ctx = &ctx;
    gguf_context* g = gguf_init_from_file(path.c_str(), params);
    if (g == nullptr) return result;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        HostTensor h;
        // ggml_n_dims drops trailing extents of 1, so a tensor written as {5, 1} comes back with
        // ne {5}.
        for (int i = 0; i < ggml_n_dims(t); ++i) h.ne.push_back(t->ne[i]);
        h.data = tensor_values(t);
        result.emplace(ggml_get_name(t), std::move(h));
    }
    gguf_free(g);
    ggml_free(ctx);
    return result;
}

// values must hold at least as many elements as the tensor, since no branch checks the length.
// Integer tensors truncate towards zero (2.9 becomes 2), and a type outside these branches is left
// untouched.
void fill_values(ggml_tensor* t, const std::vector<float>& values) {
    const int64_t n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(t->data, values.data(), static_cast<size_t>(n) * sizeof(float));
    } else if (t->type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), n);
    } else if (t->type == GGML_TYPE_I32) {
        int32_t* p = static_cast<int32_t*>(t->data);
        for (int64_t i = 0; i < n; ++i) p[i] = static_cast<int32_t>(values[static_cast<size_t>(i)]);
    } else if (ggml_is_quantized(t->type)) {
        ggml_quantize_chunk(t->type, values.data(), t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
    }
}

// Draws one float for each element whatever the tensor type, so changing a type does not shift the
// values of later fills.
void fill_normal(ggml_tensor* t, std::mt19937& rng, float stddev, float mean) {
    std::normal_distribution<float> dist(mean, stddev);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (float& x : v) x = dist(rng);
    fill_values(t, v);
}

ProductsOfOneInput products_of_one_input(ggml_tensor* wa, ggml_tensor* wb, ggml_tensor* x, ggml_tensor* leaf,
                                         const std::function<ggml_tensor*(ggml_tensor*, ggml_tensor*)>& make,
                                         int slot) {
    const ProductsOfOneInput p{make(wa, x), make(wb, x), make(wa, leaf), make(wb, leaf)};
    for (const ggml_tensor* y : {p.a, p.b, p.leaf_a, p.leaf_b}) EXPECT_NE(y, nullptr);
    // EXPECT does not stop the function, so this return keeps the src reads below from following a
    // null pointer.
    if (p.a == nullptr || p.b == nullptr || p.leaf_a == nullptr || p.leaf_b == nullptr) return p;
    EXPECT_EQ(p.a->src[slot], p.b->src[slot]) << "one for both products of the computed input";
    EXPECT_NE(p.leaf_a->src[slot], p.leaf_b->src[slot]) << "one for each product of the leaf";
    return p;
}

std::vector<int32_t> token_ids(const HostTensor& t) {
    std::vector<int32_t> ids;
    ids.reserve(t.data.size());
    for (float v : t.data) ids.push_back(static_cast<int32_t>(v));
    return ids;
}

// Clamps n to the length: from {5, 6, 7}, n = 2 gives {5, 6} and n = 9 gives all three.
std::vector<int32_t> leading_tokens(const std::vector<int32_t>& tokens, size_t n) {
    return std::vector<int32_t>(tokens.begin(),
                                tokens.begin() + static_cast<ptrdiff_t>(std::min(n, tokens.size())));
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return std::numeric_limits<float>::infinity();
    float m = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) {
        const float d = std::fabs(a[i] - b[i]);
        // A NaN compares false with m and would go unnoticed, so it is caught here. Two infinities
        // of the same sign also end up here, as their difference is NaN. Two empty vectors give 0.
        if (std::isnan(d)) return std::numeric_limits<float>::infinity();
        if (d > m) m = d;
    }
    return m;
}

void compute_on_cpu(ggml_context* ctx, ggml_cgraph* graph, int n_threads) {
    // The work buffer is taken from ctx, so the context needs room beyond its tensors.
    ggml_graph_compute_with_ctx(ctx, graph, n_threads);
}

HostContext::HostContext(std::size_t mem_size) {
    ggml_init_params p{};
    p.mem_size = mem_size;
    ctx_ = ggml_init(p);
}

HostContext::~HostContext() {
    ggml_free(ctx_);
}

// Each call adds a graph and a work buffer to the context, and they stay until it is destroyed;
// mem_size must cover repeated calls.
void HostContext::compute(ggml_tensor* out, int n_threads) {
    ggml_cgraph* graph = ggml_new_graph(ctx_);
    ggml_build_forward_expand(graph, out);
    compute_on_cpu(ctx_, graph, n_threads);
}

MirroredTensors::MirroredTensors(std::uint32_t seed, std::size_t mem_size) : rng_(seed) {
    ggml_init_params p{};
    p.mem_size = mem_size;
    ctx_ = ggml_init(p);
    gguf_ = gguf_init_empty();
}

MirroredTensors::~MirroredTensors() {
    gguf_free(gguf_);
    ggml_free(ctx_);
}

ggml_tensor* MirroredTensors::random(const std::string& name, const std::vector<int64_t>& ne, float stddev,
                                     float mean) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    // The name must be set before mirroring, because the GGUF entry takes it from the tensor.
    ggml_set_name(t, name.c_str());
    fill_normal(t, rng_, stddev, mean);
    mirror(t);
    return t;
}

void MirroredTensors::mirror(ggml_tensor* t) {
    gguf_add_tensor(gguf_, t);
}

std::map<std::string, HostTensor> MirroredTensors::run_reference(const std::string& script,
                                                                 const std::string& stem) const {
    const std::string in = scratch_path(stem + "_case.gguf");
    const std::string out = scratch_path(stem + "_out.gguf");
    // The false argument writes the tensor data along with the metadata.
    EXPECT_TRUE(gguf_write_to_file(gguf_, in.c_str(), false)) << in;
    EXPECT_EQ(run_python_reference(script, {in, out}), 0) << script;
    // If the script left no readable output, the result is an empty map, so callers should check
    // for a name before using it.
    return read_gguf_tensors(out);
}

}  // namespace engine_test
