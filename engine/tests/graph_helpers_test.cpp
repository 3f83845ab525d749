// The weight product over F16 weights: its sums run in F32 whatever the CPU,
// also where ggml's half-precision vector arithmetic could take them.
#include "engine/core/nn/graph_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/testing/tensor_compare.h"

namespace {

TEST(WeightProduct, HalfPrecisionWeightsSumInSinglePrecision) {
    // K off the kernels' blocks, so the product falls to ggml's F16 dot
    // product; one column and several.
    constexpr int64_t K = 4100, OC = 6;
    for (const int64_t columns : {1, 5}) {
        SCOPED_TRACE("columns " + std::to_string(columns));
        engine_test::HostContext host(16u << 20);
        ggml_context* ctx = host.get();
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, OC);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, columns);
        std::mt19937 rng(static_cast<uint32_t>(columns));
        engine_test::fill_normal(w, rng, 1.0f);
        engine_test::fill_normal(x, rng, 1.0f);
        const std::vector<float> wv = engine_test::tensor_values(w), xv = engine_test::tensor_values(x);
        ggml_tensor* y = transcribe::mul_mat_w(ctx, w, x);
        host.compute(y, 2);
        const std::vector<float> got = engine_test::tensor_values(y);
        ASSERT_EQ(got.size(), static_cast<size_t>(OC * columns));
        for (int64_t t = 0; t < columns; ++t) {
            for (int64_t o = 0; o < OC; ++o) {
                double sum = 0.0, size = 0.0;
                for (int64_t k = 0; k < K; ++k) {
                    const double term = static_cast<double>(wv[static_cast<size_t>(o * K + k)]) *
                                        xv[static_cast<size_t>(t * K + k)];
                    sum += term;
                    size += std::abs(term);
                }
                // F32 sums stay within a few units of 2^-24 of the terms'
                // size; half-precision ones drift by about 2^-11 of it.
                EXPECT_NEAR(got[static_cast<size_t>(t * OC + o)], sum, 1e-5 * size)
                    << "column " << t << " row " << o;
            }
        }
    }
}

}  // namespace
