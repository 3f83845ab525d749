// The stride-2 depthwise 3x3 convolution against a direct loop: paddings,
// odd and even plane sizes, planes smaller than a vector, a batch, a bias
// added to the finished sums, and thread counts that must give the same bits;
// other kernels fall back to ggml.
#include "engine/core/nn/depthwise_conv2d.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
