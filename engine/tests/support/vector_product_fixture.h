// What the few-column product's tests share: weights, columns and bias drawn
// at random, their tensors in a context, and a node's items computed as a
// chain's threads take them over from each other.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/runtime/work_pool.h"
#include "ggml.h"

namespace engine_test {

constexpr int64_t kK = 512;
constexpr int64_t kRows = 100;  // not a whole number of row blocks

struct Operands {
    int64_t k = kK;
    int64_t rows = kRows;
    std::vector<float> w, x, bias;
};

// Weights [k, rows], columns [k, columns] and a bias [rows] of unit normals
// drawn from seed.
Operands random_operands(int64_t k, int64_t columns, uint32_t seed, int64_t rows = kRows);

// y, whose sources all hold their values, computed as one loop of a chain on
// pool, its items taken over from each other by the pool's threads: afresh
// until a worker was held at the start of an item until the chain had
// returned (so that another thread computed that item; at least three
// times), the holder let go each time before the next, to compute its item
// late. y's values with every holder back.
std::vector<float> taken_over(ggml_tensor* y, transcribe::WorkPool& pool);

struct Tensors {
    ggml_tensor* w;
    ggml_tensor* x;
    ggml_tensor* bias;  // null without one
};

// The operands in ctx, w stored as `type`.
Tensors tensors_of(ggml_context* ctx, const Operands& o, ggml_type type, int64_t columns, bool with_bias);

}  // namespace engine_test
