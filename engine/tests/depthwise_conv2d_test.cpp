// The stride-2 depthwise 3x3 convolution against a direct loop: paddings,
// odd and even plane sizes, planes smaller than a vector, a batch, a bias
// added to the finished sums, and thread counts that must give the same bits;
// other kernels fall back to ggml.
#include "engine/core/nn/depthwise_conv2d.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/testing/tensor_compare.h"

namespace {

struct Case {
    int64_t w, h, c, n;
    int padding;
};

TEST(DepthwiseConv2d, MatchesADirectLoopOnEveryThreadCount) {
    const Case cases[] = {
        {64, 41, 5, 1, 1},  // the subsampling's planes, shortened
        {7, 9, 3, 2, 1},   {8, 8, 2, 1, 0}, {3, 3, 1, 1, 0}, {5, 4, 4, 1, 2}, {1, 1, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("W=" + std::to_string(c.w) + " H=" + std::to_string(c.h) + " C=" + std::to_string(c.c) +
                     " N=" + std::to_string(c.n) + " padding " + std::to_string(c.padding));
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            engine_test::HostContext host(16u << 20);
            ggml_context* ctx = host.get();
            std::mt19937 rng(static_cast<uint32_t>(c.w * 31 + c.h));
            ggml_tensor* kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, c.c);
            ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.w, c.h, c.c, c.n);
            engine_test::fill_normal(kernel, rng, 0.5f);
            engine_test::fill_normal(x, rng, 1.0f);
            ggml_tensor* y = transcribe::depthwise_conv2d_3x3_s2(ctx, kernel, x, c.padding);
            host.compute(y, threads);
            // With a bias: the bits of each sum plus its plane's bias.
            ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c);
            engine_test::fill_normal(bias, rng, 1.0f);
            ggml_tensor* biased = transcribe::depthwise_conv2d_3x3_s2(ctx, kernel, x, c.padding, bias);
            host.compute(biased, threads);

            const int64_t ow = (c.w + 2 * c.padding - 3) / 2 + 1, oh = (c.h + 2 * c.padding - 3) / 2 + 1;
            ASSERT_EQ(y->ne[0], ow);
            ASSERT_EQ(y->ne[1], oh);
            ASSERT_EQ(y->ne[2], c.c);
            ASSERT_EQ(y->ne[3], c.n);
            const std::vector<float> kv = engine_test::tensor_values(kernel),
                                     xv = engine_test::tensor_values(x);
            const std::vector<float> yv = engine_test::tensor_values(y);
            std::vector<float> plus_bias = yv;
            const std::vector<float> bv = engine_test::tensor_values(bias);
            for (size_t i = 0; i < plus_bias.size(); ++i)
                plus_bias[i] += bv[i / static_cast<size_t>(y->ne[0] * y->ne[1]) % static_cast<size_t>(c.c)];
            EXPECT_EQ(engine_test::tensor_values(biased), plus_bias) << threads << " threads";
            if (!first.empty()) {
                EXPECT_EQ(yv, first) << threads << " threads";
            } else {
                first = yv;
                for (int64_t n = 0; n < c.n; ++n)
                    for (int64_t ch = 0; ch < c.c; ++ch)
                        for (int64_t oy = 0; oy < oh; ++oy)
                            for (int64_t ox = 0; ox < ow; ++ox) {
                                double acc = 0.0;
                                for (int64_t ky = 0; ky < 3; ++ky)
                                    for (int64_t kx = 0; kx < 3; ++kx) {
                                        const int64_t iy = 2 * oy + ky - c.padding,
                                                      ix = 2 * ox + kx - c.padding;
                                        if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                                        acc +=
                                            static_cast<double>(
                                                kv[static_cast<size_t>(ch * 9 + ky * 3 + kx)]) *
                                            xv[static_cast<size_t>(((n * c.c + ch) * c.h + iy) * c.w + ix)];
                                    }
                                ASSERT_NEAR(yv[static_cast<size_t>(((n * c.c + ch) * oh + oy) * ow + ox)],
                                            acc, 1e-5)
                                    << "batch " << n << " channel " << ch << " at " << ox << ", " << oy;
                            }
            }
        }
    }
}

// The subsampling's first layer and the depthwise convolution after it in
// one node against the two as the subsampling takes them apart (the first as
// a blocked product over its patches, with its bias and ReLU, then the
// depthwise node): bit for bit on every thread count, paddings, odd plane
// sizes, rows that fill no vector, a batch, with and without the second bias,
// planes of several bands of output rows and more channels than an item takes.
TEST(DepthwiseConv2d, TheSubsamplingFrontGivesItsTwoLayersBits) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    struct Front {
        int64_t w, h, c, n;
        int padding;
        bool bias2;
    };
    // The last two as a short clip's and a streaming chunk's, whose items
    // shrink with the thread count.
    const Front cases[] = {{128, 41, 40, 1, 1, true}, {37, 23, 33, 2, 1, false},  {20, 17, 32, 1, 0, true},
                           {30, 11, 36, 1, 2, true},  {128, 141, 70, 2, 1, true}, {24, 135, 65, 1, 2, false},
                           {21, 130, 32, 1, 0, true}, {40, 100, 256, 1, 1, true}, {33, 61, 200, 1, 1, false}};
    for (const Front& c : cases) {
        SCOPED_TRACE("W=" + std::to_string(c.w) + " H=" + std::to_string(c.h) + " C=" + std::to_string(c.c) +
                     " N=" + std::to_string(c.n) + " padding " + std::to_string(c.padding));
        engine_test::HostContext host(64u << 20);
        ggml_context* ctx = host.get();
        std::mt19937 rng(static_cast<uint32_t>(c.w * 13 + c.h));
        ggml_tensor* k0 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, c.c);
        ggml_tensor* b0 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c);
        ggml_tensor* k2 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, c.c);
        ggml_tensor* b2 = c.bias2 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c) : nullptr;
        ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.w, c.h, 1, c.n);
        for (ggml_tensor* t : {k0, b0, k2, b2, x})
            if (t != nullptr) engine_test::fill_normal(t, rng, 0.5f);
        ggml_tensor* got = transcribe::subsampling_front_3x3_s2(ctx, k0, b0, k2, b2, x, c.padding);
        ASSERT_NE(got, nullptr);
        // Apart: the patches as the product's rows, the channels its columns.
        ggml_tensor* cols = ggml_im2col(ctx, k0, x, 2, 2, c.padding, c.padding, 1, 1, true, GGML_TYPE_F32);
        ggml_tensor* patches =
            ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]);
        ggml_tensor* first = transcribe::blocked_f32_product(ctx, patches, ggml_reshape_2d(ctx, k0, 9, c.c),
                                                             nullptr, transcribe::ColumnFinish{b0, true});
        ASSERT_NE(first, nullptr);
        first = ggml_reshape_4d(ctx, first, cols->ne[1], cols->ne[2], cols->ne[3], c.c);  // [W', H', N, C]
        first = ggml_cont(ctx, ggml_permute(ctx, first, 0, 1, 3, 2));                     // [W', H', C, N]
        ggml_tensor* want = transcribe::depthwise_conv2d_3x3_s2(ctx, k2, first, c.padding, b2);
        host.compute(want, 3);
        const std::vector<float> want_values = engine_test::tensor_values(want);
        ASSERT_TRUE(ggml_are_same_shape(got, want));
        for (int threads : {1, 3, 8, 16}) {
            // Filled with NaN, so that an output no item writes shows.
            std::memset(got->data, 0xFF, ggml_nbytes(got));
            host.compute(got, threads);
            EXPECT_EQ(engine_test::tensor_values(got), want_values) << threads << " threads";
        }
    }
    engine_test::HostContext host(1u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 32);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 32);
    ggml_tensor* one_input = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 9, 9, 1, 1);
    EXPECT_NE(transcribe::subsampling_front_3x3_s2(ctx, k, b, k, b, one_input, 1), nullptr) << "32 channels";
    ggml_tensor* k31 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 31);
    ggml_tensor* b31 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 31);
    EXPECT_EQ(transcribe::subsampling_front_3x3_s2(ctx, k31, b31, k31, b31, one_input, 1), nullptr)
        << "31 channels, where the first layer takes another product";
    EXPECT_EQ(transcribe::subsampling_front_3x3_s2(ctx, k, b, k, b,
                                                   ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 9, 9, 2, 1), 1),
              nullptr)
        << "two input channels";
    EXPECT_EQ(transcribe::subsampling_front_3x3_s2(ctx, k, nullptr, k, b, one_input, 1), nullptr)
        << "no first bias";
}

// The fused front's items: two for each thread where the channels and rows
// allow it, the groups shrinking first and both no smaller than their least,
// the whole bands and groups where there is work enough.
TEST(DepthwiseConv2d, TheSubsamplingFrontSharesItsWorkAmongAllThreads) {
    struct Row {
        int64_t out_rows, channels, batch;
        int nth;
        int64_t rows, group;  // the item's sizes wanted
    };
    const Row rows[] = {
        {375, 256, 1, 8, 16, 64},  // a long clip: bands enough
        {13, 256, 1, 1, 16, 64},  {13, 256, 1, 2, 16, 64}, {13, 256, 1, 6, 16, 16}, {13, 256, 1, 8, 16, 16},
        {25, 256, 1, 8, 16, 32},  // a 1 s clip, two bands
        {13, 256, 2, 8, 16, 32},  {13, 256, 1, 16, 16, 8}, {13, 256, 1, 64, 4, 8},  {2, 32, 1, 64, 4, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.out_rows << " rows, " << r.channels << " channels, " << r.batch
                                        << " entries, " << r.nth << " threads");
        const transcribe::FrontItems items =
            transcribe::subsampling_front_items(r.out_rows, r.channels, r.batch, r.nth);
        EXPECT_EQ(items.rows, r.rows);
        EXPECT_EQ(items.channels, r.group);
        if (items.rows > 4 || items.channels > 8) {
            EXPECT_GE(items.count(r.out_rows, r.channels, r.batch), 2 * r.nth);
        }
    }
}

TEST(DepthwiseConv2d, OtherKernelsTakeGgmlsNode) {
    engine_test::HostContext host(1u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 9, 9, 2, 1);
    EXPECT_EQ(
        transcribe::depthwise_conv2d_3x3_s2(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 5, 1, 2), x, 1)
            ->op,
        GGML_OP_CONV_2D_DW);
    EXPECT_EQ(
        transcribe::depthwise_conv2d_3x3_s2(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 1, 2), x, 1)
            ->op,
        GGML_OP_CONV_2D_DW);
    EXPECT_EQ(
        transcribe::depthwise_conv2d_3x3_s2(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 2), x, 1)
            ->op,
        GGML_OP_CUSTOM);
}

}  // namespace
