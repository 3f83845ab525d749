// The fused layer norm against ggml's normalise, multiply and add: the same
// bits for rows on and off the vector widths, rows a stride apart, with and
// without its weight and bias, on any thread count.
#include "engine/core/nn/layer_norm.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/testing/tensor_compare.h"

namespace {

// A false weight or bias becomes a null tensor in the test, and a true strided makes the input a
// view that skips every second row of its parent.
struct Case {
    const char* name;
    int64_t width, rows, batch;
    bool weight, bias, strided;
    float eps, mean;  // the rows' values: normal around mean
};

// Widths 100 and 7 leave a remainder after groups of eight floats (100 = 12 * 8 + 4), while the
// others divide evenly. one_row gives several threads a single row to share, and off_the_vectors
// is the case with a second batch.
const Case kCases[] = {
    {"whisper", 512, 1500, 1, true, true, false, 1e-5f, 0.0f},
    {"one_row", 512, 1, 1, true, true, false, 1e-5f, 0.0f},
    {"off_the_vectors", 100, 37, 2, true, true, false, 1e-5f, 0.0f},
    {"narrow", 7, 9, 1, true, true, false, 1e-12f, 0.0f},
    {"weight_only", 1024, 20, 1, true, false, false, 1e-5f, 0.0f},
    {"neither", 80, 13, 1, false, false, false, 1e-5f, 0.0f},
    {"strided_rows", 96, 30, 1, true, true, true, 1e-5f, 0.0f},
    {"far_from_zero", 384, 25, 1, true, true, false, 1e-5f, 1000.0f},
};

TEST(LayerNorm, GivesGgmlsNormMulAndAddBitForBit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        engine_test::HostContext host(64u << 20);
        ggml_context* ctx = host.get();
        // The seed comes from the shape, so a failing case repeats with the same values: whisper
        // gives 512 * 31 + 1500 = 17372.
        std::mt19937 rng(static_cast<uint32_t>(c.width * 31 + c.rows));
        // A strided input is every other row of a taller one.
        ggml_tensor* all =
            ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.width, c.strided ? 2 * c.rows : c.rows, c.batch);
        // The whole parent is filled, including the rows a strided view skips, so reading a
        // skipped row would change the result.
        engine_test::fill_normal(all, rng, 1.0f, c.mean);
        // Doubling nb[1] steps over the odd rows. For strided_rows a row is 96 * 4 = 384 bytes, so
        // the view's rows start 768 bytes apart, while nb[2] still spans all 60 parent rows.
        ggml_tensor* x =
            c.strided ? ggml_view_3d(ctx, all, c.width, c.rows, c.batch, 2 * all->nb[1], all->nb[2], 0) : all;
        ggml_tensor* weight = c.weight ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width) : nullptr;
        ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width) : nullptr;
        if (weight != nullptr) engine_test::fill_normal(weight, rng, 1.0f, 1.0f);
        if (bias != nullptr) engine_test::fill_normal(bias, rng, 0.5f);

        // The separate ggml operations are the reference. The one-dimensional weight and bias are
        // broadcast over the rows, and an absent one leaves its step out here as well.
        ggml_tensor* want = ggml_norm(ctx, x, c.eps);
        if (weight != nullptr) want = ggml_mul(ctx, want, weight);
        if (bias != nullptr) want = ggml_add(ctx, want, bias);
        host.compute(want, 3);
        const std::vector<float> expected = engine_test::tensor_values(want);

        ggml_tensor* got = transcribe::fused_layer_norm(ctx, x, weight, bias, c.eps);
        ASSERT_NE(got, nullptr);
        // The same node is computed again for each count. Eight threads outnumber the row in
        // one_row, and the vectors are compared exactly, without a tolerance.
        for (int threads : {1, 3, 8}) {
            host.compute(got, threads);
            EXPECT_EQ(engine_test::tensor_values(got), expected) << threads << " threads";
        }
    }
}

// A null return means the fused operation does not take these operands. Nothing is computed here,
// so the tensors need no values.
TEST(LayerNorm, LeavesOtherShapesAndTypesToGgml) {
    engine_test::HostContext host(1u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor* half = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 4);
    ggml_tensor* per_row =
        ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);  // not one value per element of a row
    ggml_tensor* short_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 63);
    ggml_tensor* half_weight = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 64);
    // Transposing swaps the strides: the view has rows of 4 elements that lie 64 * 4 = 256 bytes
    // apart instead of 4.
    ggml_tensor* columns = ggml_transpose(ctx, x);  // elements a row apart
    EXPECT_EQ(transcribe::fused_layer_norm(ctx, half, nullptr, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(transcribe::fused_layer_norm(ctx, x, per_row, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(transcribe::fused_layer_norm(ctx, x, nullptr, short_bias, 1e-5f), nullptr);
    EXPECT_EQ(transcribe::fused_layer_norm(ctx, x, half_weight, nullptr, 1e-5f), nullptr);
    EXPECT_EQ(transcribe::fused_layer_norm(ctx, columns, nullptr, nullptr, 1e-5f), nullptr);
    // The same x is accepted without a weight or bias, so the refusals of x above come from the
    // operand passed with it.
    EXPECT_NE(transcribe::fused_layer_norm(ctx, x, nullptr, nullptr, 1e-5f), nullptr);
}

}  // namespace
