// Channels-first 1-D convolutions, full and depthwise, against direct loops
// over the stored (possibly F16-rounded) values: strides, paddings, kernel
// widths, sequences shorter than the kernel, and thread counts that do and do
// not divide the output frames.
#include "engine/core/nn/conv1d_channels_first.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/testing/tensor_compare.h"

namespace {

struct ConvCase {
    int64_t ic, t, k, oc;
    int stride, padding;
    ggml_type kernel;
    int threads;
};

TEST(Conv1dChannelsFirst, MatchesDirectLoops) {
    const ConvCase cases[] = {
        {80, 37, 3, 16, 1, 1, GGML_TYPE_F32, 3},  // the whisper stem's first layer
        {16, 40, 3, 8, 2, 1, GGML_TYPE_F16, 8},   // and its second
        {5, 9, 5, 4, 2, 0, GGML_TYPE_F32, 2},    {7, 1, 3, 6, 1, 1, GGML_TYPE_F32, 1},
        {12, 11, 3, 5, 2, 1, GGML_TYPE_F16, 3},  {3, 2, 3, 4, 2, 1, GGML_TYPE_F32, 4},
        {9, 20, 1, 7, 3, 0, GGML_TYPE_F32, 3},
    };
    for (const ConvCase& c : cases) {
        SCOPED_TRACE("IC=" + std::to_string(c.ic) + " T=" + std::to_string(c.t) +
                     " K=" + std::to_string(c.k) + " stride " + std::to_string(c.stride) + " padding " +
                     std::to_string(c.padding) + " " + ggml_type_name(c.kernel) + " threads " +
                     std::to_string(c.threads));
        ggml_init_params p{};
        p.mem_size = 16u << 20;
        ggml_context* ctx = ggml_init(p);
        std::mt19937 rng(static_cast<uint32_t>(c.ic * 31 + c.t));
        ggml_tensor* kernel = ggml_new_tensor_3d(ctx, c.kernel, c.k, c.ic, c.oc);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ic, c.t);
        engine_test::fill_normal(kernel, rng, 0.3f);
        engine_test::fill_normal(x, rng, 1.0f);
        ggml_tensor* y = transcribe::conv1d_channels_first(ctx, kernel, x, c.stride, c.padding);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        engine_test::compute_on_cpu(ctx, graph, c.threads);

        const int64_t t_out = (c.t + 2 * c.padding - c.k) / c.stride + 1;
        ASSERT_EQ(y->ne[0], c.oc);
        ASSERT_EQ(y->ne[1], t_out);
        const std::vector<float> kv = engine_test::tensor_values(kernel), xv = engine_test::tensor_values(x);
        const std::vector<float> yv = engine_test::tensor_values(y);
        for (int64_t to = 0; to < t_out; ++to) {
            for (int64_t o = 0; o < c.oc; ++o) {
                double acc = 0.0;
                for (int64_t i = 0; i < c.ic; ++i) {
                    for (int64_t j = 0; j < c.k; ++j) {
                        const int64_t frame = to * c.stride + j - c.padding;
                        if (frame < 0 || frame >= c.t) continue;
                        acc += static_cast<double>(kv[static_cast<size_t>((o * c.ic + i) * c.k + j)]) *
                               xv[static_cast<size_t>(frame * c.ic + i)];
                    }
                }
                // F16 kernels multiply F16-rounded inputs.
                const double tol = c.kernel == GGML_TYPE_F16 ? 2e-2 : 1e-4;
                EXPECT_NEAR(yv[static_cast<size_t>(to * c.oc + o)], acc, tol)
                    << "frame " << to << " out " << o;
            }
        }
        ggml_free(ctx);
    }
}

struct DepthwiseCase {
    int64_t c, t, k, batch;
    int padding;
    ggml_type kernel;
};

// The conformer's nine taps over many channels, channel counts that fill no
// vector, sequences shorter than the kernel, F16 kernels and a batch; each
// case on several thread counts, which must give the same bits.
TEST(Conv1dChannelsFirst, DepthwiseMatchesDirectLoopsOnEveryThreadCount) {
    const DepthwiseCase cases[] = {
        {1024, 23, 9, 1, 4, GGML_TYPE_F32}, {37, 5, 9, 1, 4, GGML_TYPE_F32},
        {16, 12, 31, 2, 15, GGML_TYPE_F16}, {3, 8, 1, 1, 0, GGML_TYPE_F32},
        {20, 10, 5, 3, 1, GGML_TYPE_F32},
    };
    for (const DepthwiseCase& c : cases) {
        SCOPED_TRACE("C=" + std::to_string(c.c) + " T=" + std::to_string(c.t) + " K=" + std::to_string(c.k) +
                     " B=" + std::to_string(c.batch) + " padding " + std::to_string(c.padding) + " " +
                     ggml_type_name(c.kernel));
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            engine_test::HostContext host(16u << 20);
            ggml_context* ctx = host.get();
            std::mt19937 rng(static_cast<uint32_t>(c.c * 31 + c.t));
            ggml_tensor* kernel = ggml_new_tensor_3d(ctx, c.kernel, c.k, 1, c.c);
            ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.c, c.t, c.batch);
            engine_test::fill_normal(kernel, rng, 0.3f);
            engine_test::fill_normal(x, rng, 1.0f);
            ggml_tensor* y = transcribe::conv1d_depthwise_channels_first(ctx, kernel, x, c.padding);
            host.compute(y, threads);

            const int64_t t_out = c.t + 2 * c.padding - c.k + 1;
            ASSERT_EQ(y->ne[0], c.c);
            ASSERT_EQ(y->ne[1], t_out);
            ASSERT_EQ(y->ne[2], c.batch);
            const std::vector<float> kv = engine_test::tensor_values(kernel),
                                     xv = engine_test::tensor_values(x);
            const std::vector<float> yv = engine_test::tensor_values(y);
            if (first.empty()) {
                first = yv;
                for (int64_t b = 0; b < c.batch; ++b)
                    for (int64_t to = 0; to < t_out; ++to)
                        for (int64_t ch = 0; ch < c.c; ++ch) {
                            double acc = 0.0;
                            for (int64_t j = 0; j < c.k; ++j) {
                                const int64_t frame = to + j - c.padding;
                                if (frame < 0 || frame >= c.t) continue;
                                acc += static_cast<double>(kv[static_cast<size_t>(ch * c.k + j)]) *
                                       xv[static_cast<size_t>((b * c.t + frame) * c.c + ch)];
                            }
                            const double tol = c.kernel == GGML_TYPE_F16 ? 2e-2 : 1e-5;
                            ASSERT_NEAR(yv[static_cast<size_t>((b * t_out + to) * c.c + ch)], acc, tol)
                                << "batch " << b << " frame " << to << " channel " << ch;
                        }
            } else {
                EXPECT_EQ(yv, first) << threads << " threads";
            }
        }
    }
}

}  // namespace
