// What a decoder graph test works out on the host: the causal mask it feeds
// a graph, and the column of a logits matrix and its log-softmax that it
// compares a graph's output with.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace engine_test {

// Additive mask [n_keys, n_queries]: query i sees keys 0 .. first_visible + i.
inline std::vector<float> causal_mask(int n_keys, int n_queries, int first_visible) {
    std::vector<float> m(static_cast<size_t>(n_keys * n_queries), 0.0f);
    for (int i = 0; i < n_queries; ++i)
        for (int j = 0; j < n_keys; ++j)
            if (j > first_visible + i) m[static_cast<size_t>(i * n_keys + j)] = -INFINITY;
    return m;
}

// The log-softmax of n values, in double precision.
inline std::vector<float> log_softmax(const float* x, int n) {
    double mx = -INFINITY;
    for (int i = 0; i < n; ++i) mx = std::max(mx, static_cast<double>(x[i]));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::exp(x[i] - mx);
    std::vector<float> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<float>(x[i] - mx - std::log(sum));
    return out;
}

inline std::vector<float> log_softmax(const std::vector<float>& x) {
    return log_softmax(x.data(), static_cast<int>(x.size()));
}

// Column col of a column-major matrix of rows rows.
inline std::vector<float> column(const std::vector<float>& m, int rows, int col) {
    return std::vector<float>(m.begin() + col * rows, m.begin() + (col + 1) * rows);
}

}  // namespace engine_test
