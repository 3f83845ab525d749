// The tile product against a double-precision loop over the BF16 values it
// multiplies: ragged row blocks and column blocks, several depths, a bias,
// the same bits on any thread count or the helper pool, one rounding of the
// columns for the products of one input, and the shapes it leaves to the
// other products.
#include "engine/core/nn/tile_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/runtime/work_pool.h"
#include "engine/testing/tensor_compare.h"

namespace {

// The value left after a round trip through BF16. The reference loop uses it so that rounding of
// the inputs does not count as an error of the product.
float bf16(float v) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
}

struct Operands {
    // Depth, rows of the weights and columns of the input. Row r of w starts at r * k and column t
    // of x at t * k.
    int64_t k, oc, t;
    std::vector<float> w, x, bias;
};

// Builds the product in a context of its own, computes it twice and returns the values of the
// second run. The result is empty when the product declines the shape, so callers check the size
// before indexing.
std::vector<float> tiled(const Operands& o, bool with_bias, int threads,
                         transcribe::WorkPool* pool = nullptr) {
    engine_test::HostContext host(32u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, o.k, o.oc);
    ggml_fp32_to_bf16_row(o.w.data(), static_cast<ggml_bf16_t*>(w->data), o.k * o.oc);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.k, o.t);
    std::memcpy(x->data, o.x.data(), ggml_nbytes(x));
    ggml_tensor* bias = nullptr;
    if (with_bias) {
        bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, o.oc);
        std::memcpy(bias->data, o.bias.data(), ggml_nbytes(bias));
    }
    ggml_tensor* y = transcribe::tile_bf16_product(ctx, w, x, bias);
    if (y == nullptr) return {};
    // Has to be in place before the computes, and covers both of them. The pool is null for runs
    // on plain threads.
    transcribe::WorkPoolScope scope(pool);
    host.compute(y, threads);
    // Computed again: the items its threads hand out start afresh.
    std::memset(y->data, 0, ggml_nbytes(y));
    host.compute(y, threads);
    return engine_test::tensor_values(y);
}

TEST(TileProduct, MatchesADoubleLoopOverTheBf16ValuesWithTheSameBitsOnAnyThreads) {
    if (!transcribe::tile_product_available()) GTEST_SKIP() << "this CPU has no usable matrix tiles";
    struct Case {
        int64_t k, oc, t;
    };
    // Rows and columns filling the 32 x 32 blocks or not; one tile step of
    // depth and several; a last column block read from the padded copy.
    const Case cases[] = {{32, 32, 32}, {64, 45, 37}, {512, 100, 100}, {96, 17, 64}, {2048, 33, 40}};
    transcribe::WorkPool pool(3);
    for (const Case& c : cases) {
        SCOPED_TRACE("K=" + std::to_string(c.k) + " OC=" + std::to_string(c.oc) +
                     " T=" + std::to_string(c.t));
        // Seeded from the shape, so that a failing case gives the same numbers when run again: 32
        // x 32 x 32 uses 32 + 224 + 32 = 288.
        std::mt19937 rng(static_cast<uint32_t>(c.k + c.oc * 7 + c.t));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        Operands o{c.k, c.oc, c.t, {}, {}, {}};
        o.w.resize(static_cast<size_t>(c.k * c.oc));
        o.x.resize(static_cast<size_t>(c.k * c.t));
        o.bias.resize(static_cast<size_t>(c.oc));
        for (auto* v : {&o.w, &o.x, &o.bias})
            for (float& f : *v) f = normal(rng);

        const std::vector<float> y = tiled(o, true, 3);
        // Stops here if the product was declined, before the loops index an empty vector.
        ASSERT_EQ(y.size(), static_cast<size_t>(c.oc * c.t));
        for (int64_t t = 0; t < c.t; ++t) {
            for (int64_t r = 0; r < c.oc; ++r) {
                // The tolerance grows with the sum of the magnitudes, because terms of opposite
                // sign can cancel to a sum near zero while their rounding errors remain.
                double sum = 0.0, size = 0.0;
                for (int64_t i = 0; i < c.k; ++i) {
                    const double term = static_cast<double>(bf16(o.w[static_cast<size_t>(r * c.k + i)])) *
                                        bf16(o.x[static_cast<size_t>(t * c.k + i)]);
                    sum += term;
                    size += std::abs(term);
                }
                sum += o.bias[static_cast<size_t>(r)];
                // The output holds oc values per column, so row r of column t is at t * oc + r.
                ASSERT_NEAR(y[static_cast<size_t>(t * c.oc + r)], sum, 2e-6 * size + 1e-5)
                    << "column " << t << " row " << r;
            }
        }
        // Compared exactly with the run on 3 threads; a tolerance would hide a sum that depends on
        // how the work was split.
        for (const int threads : {1, 8}) EXPECT_EQ(tiled(o, true, threads), y) << threads << " threads";
        EXPECT_EQ(tiled(o, true, 1, &pool), y) << "on the pool";
        // Without the bias: each sum's bits, the bias then added as ggml would.
        std::vector<float> plain = tiled(o, false, 2);
        ASSERT_EQ(plain.size(), y.size());
        // The index modulo oc is the row: with oc 45, value 50 is row 5 of column 1. Equality
        // holds if the bias enters as one last float addition, after the sum has been rounded.
        for (size_t i = 0; i < plain.size(); ++i) plain[i] += o.bias[i % static_cast<size_t>(c.oc)];
        EXPECT_EQ(plain, y);
    }
}

// Two weights are multiplied by one input, once as a computed tensor and once as a leaf holding
// the same values.
TEST(TileProduct, ProductsOfOneComputedInputShareItsBf16Columns) {
    if (!transcribe::tile_product_available()) GTEST_SKIP() << "this CPU has no usable matrix tiles";
    constexpr int64_t k = 64, oc = 40, t = 50;
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    ggml_tensor* leaf = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, t);
    engine_test::fill_normal(leaf, rng, 1.0f);
    ggml_tensor* wa = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, k, oc);
    ggml_tensor* wb = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, k, oc);
    // Different values for each weight, so that mixing up the two products would change the
    // results.
    for (ggml_tensor* w : {wa, wb}) {
        std::vector<float> values(static_cast<size_t>(k * oc));
        for (float& v : values) v = normal(rng);
        ggml_fp32_to_bf16_row(values.data(), static_cast<ggml_bf16_t*>(w->data), k * oc);
    }
    // The columns rounded to BF16 are the product's second source.
    const engine_test::ProductsOfOneInput p = engine_test::products_of_one_input(
        wa, wb, ggml_scale(ctx, leaf, 1.0f), leaf,
        [&](ggml_tensor* w, ggml_tensor* x) { return transcribe::tile_bf16_product(ctx, w, x); }, 1);
    // The helper may have recorded a failure without ending this test, so stop before its tensors
    // are used.
    ASSERT_FALSE(HasFailure());
    // Adding all four results gives one root, so that a single graph computes them together.
    host.compute(ggml_add(ctx, ggml_add(ctx, p.a, p.b), ggml_add(ctx, p.leaf_a, p.leaf_b)), 3);
    // The input's values are the same either way, so sharing the rounded columns must not change a
    // single result.
    EXPECT_EQ(engine_test::tensor_values(p.a), engine_test::tensor_values(p.leaf_a));
    EXPECT_EQ(engine_test::tensor_values(p.b), engine_test::tensor_values(p.leaf_b));
}

TEST(TileProduct, LeavesOtherShapesToTheOtherProducts) {
    engine_test::HostContext host(4u << 20);
    ggml_context* ctx = host.get();
    struct Case {
        const char* what;
        ggml_tensor* w;
        ggml_tensor* x;
    };
    // Each case departs in one respect from the shape accepted below. Depth 48 is not a multiple
    // of 32, unlike every depth in the table of the first test, and 31 columns is one fewer than
    // the smallest count there.
    const Case cases[] = {
        {"F32 weights", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32),
         ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40)},
        {"a depth not of whole tile steps", ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, 48, 32),
         ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 48, 40)},
        {"too few columns", ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, 64, 32),
         ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 31)},
        {"a batch", ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, 64, 32),
         ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 40, 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(transcribe::tile_bf16_product(ctx, c.w, c.x), nullptr) << c.what;
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, 64, 32);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
    // Shows that the refusals above come from the shapes: this one is accepted wherever tiles are
    // available. Without tiles it is declined too, so the test needs no skip.
    EXPECT_EQ(transcribe::tile_bf16_product(ctx, w, x) != nullptr, transcribe::tile_product_available());
}

}  // namespace
