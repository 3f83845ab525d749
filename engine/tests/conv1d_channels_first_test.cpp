// Channels-first 1-D convolutions, full and depthwise, against direct loops
// over the stored (possibly F16-rounded) values: strides, paddings, kernel
// widths, sequences shorter than the kernel, and thread counts that do and do
// not divide the output frames; the convolution module's gated node against
// the nodes it stands for.
#include "engine/core/nn/conv1d_channels_first.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/sigmoid_gate.h"
#include "engine/core/runtime/env.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-cpu.h"

namespace {

// One full convolution case, filled by position, so the field order must match the table below.
// Sizes are input channels, input frames, kernel width and output channels. The type applies to
// the kernel alone; the input stays F32.
struct ConvCase {
    int64_t ic, t, k, oc;
    int stride, padding;
    ggml_type kernel;
    int threads;
};

// Each case runs the node once in its own context, then recomputes every output element with four
// plain loops over the values read back from the tensors.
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
        // With no_alloc left false by the zero initialisation, tensor data lives inside this 16
        // MiB arena, so the fills can write to a tensor as soon as it is created.
        p.mem_size = 16u << 20;
        ggml_context* ctx = ggml_init(p);
        // Seeding from the sizes gives a failing case the same values on each run; the first case
        // seeds with 80 * 31 + 37 = 2517.
        std::mt19937 rng(static_cast<uint32_t>(c.ic * 31 + c.t));
        // ggml puts the fastest-varying extent first: taps lie innermost in the kernel, then input
        // channels, then output channels, while x keeps all channels of a frame together. The
        // index arithmetic in the loops below depends on both orders.
        ggml_tensor* kernel = ggml_new_tensor_3d(ctx, c.kernel, c.k, c.ic, c.oc);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ic, c.t);
        engine_test::fill_normal(kernel, rng, 0.3f);
        engine_test::fill_normal(x, rng, 1.0f);
        ggml_tensor* y = transcribe::conv1d_channels_first(ctx, kernel, x, c.stride, c.padding);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        engine_test::compute_on_cpu(ctx, graph, c.threads);

        // Padding counts on both sides and the division drops a last partial step: T=40, K=3,
        // stride 2, padding 1 gives 39 / 2 + 1 = 20 frames. The formula needs T + 2 * padding >=
        // K, which each case meets, even T=1 with K=3 and padding 1.
        const int64_t t_out = (c.t + 2 * c.padding - c.k) / c.stride + 1;
        // The shape is asserted before any value is read, because the loops index yv by these
        // extents.
        ASSERT_EQ(y->ne[0], c.oc);
        ASSERT_EQ(y->ne[1], t_out);
        const std::vector<float> kv = engine_test::tensor_values(kernel), xv = engine_test::tensor_values(x);
        const std::vector<float> yv = engine_test::tensor_values(y);
        for (int64_t to = 0; to < t_out; ++to) {
            for (int64_t o = 0; o < c.oc; ++o) {
                // Summing in double keeps the reference's own rounding far below the tolerance.
                double acc = 0.0;
                for (int64_t i = 0; i < c.ic; ++i) {
                    for (int64_t j = 0; j < c.k; ++j) {
                        // The kernel is applied unflipped, tap j reading j frames after the
                        // window's start. With T=11, stride 2 and padding 1, output 0 reads frames
                        // -1, 0, 1 and output 5 reads 9, 10, 11; frames -1 and 11 are padding.
                        const int64_t frame = to * c.stride + j - c.padding;
                        // Skipping a tap outside the input is the same as multiplying it by a zero
                        // of padding, and keeps the index into xv in range.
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

// One depthwise case, at stride 1 throughout: c counts both input and output channels, since each
// channel has its own k taps.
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
        // Holds the output of the case's first run, on one thread. That run is checked against the
        // loops; the later ones are compared with it.
        std::vector<float> first;
        for (int threads : {1, 3, 8}) {
            engine_test::HostContext host(16u << 20);
            ggml_context* ctx = host.get();
            // The generator is seeded again for each thread count, so all three runs get identical
            // kernels and inputs. Moved outside this loop, it would make the exact comparison
            // below fail.
            std::mt19937 rng(static_cast<uint32_t>(c.c * 31 + c.t));
            // The middle extent is 1 because a channel's filter sees only that channel.
            ggml_tensor* kernel = ggml_new_tensor_3d(ctx, c.kernel, c.k, 1, c.c);
            ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.c, c.t, c.batch);
            engine_test::fill_normal(kernel, rng, 0.3f);
            engine_test::fill_normal(x, rng, 1.0f);
            ggml_tensor* y = transcribe::conv1d_depthwise_channels_first(ctx, kernel, x, c.padding);
            host.compute(y, threads);

            // The stride formula with stride 1: T=10, K=5, padding 1 gives 8 frames, while padding
            // (K - 1) / 2, as in 4 for K=9, keeps the length.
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
                                // With T=5, K=9 and padding 4, output 0 spans frames -4 to 4 and
                                // output 4 spans 0 to 8, so each window covers the whole input and
                                // loses four taps or fewer at either end.
                                const int64_t frame = to + j - c.padding;
                                if (frame < 0 || frame >= c.t) continue;
                                acc += static_cast<double>(kv[static_cast<size_t>(ch * c.k + j)]) *
                                       xv[static_cast<size_t>((b * c.t + frame) * c.c + ch)];
                            }
                            // An output here sums at most 31 products, against up to 240 in the
                            // full convolution, so the F32 bound can be ten times tighter.
                            const double tol = c.kernel == GGML_TYPE_F16 ? 2e-2 : 1e-5;
                            ASSERT_NEAR(yv[static_cast<size_t>((b * t_out + to) * c.c + ch)], acc, tol)
                                << "batch " << b << " frame " << to << " channel " << ch;
                        }
            } else {
                // No tolerance: the vectors compare element by element, so a sum taken in a
                // different order on some thread count would fail here.
                EXPECT_EQ(yv, first) << threads << " threads";
            }
        }
    }
}

// One gated case, where c is the channel count after the gate; the input carries twice as many.
struct GatedCase {
    int64_t c, t, k, batch;
    int padding;
    ggml_type kernel;
    bool bias;
};

// The gate, the depthwise convolution, the bias, the folded batch norm and
// the SiLU as one node give the bits of the separate nodes: channel counts
// that fill no block of the node (and no vector), sequences shorter than the
// kernel, F16 kernels, a batch, with and without a bias; and sequences over
// several frame blocks, whose windows reach back across a block's start, with
// a last channel block that ends inside a vector.
TEST(Conv1dChannelsFirst, GatedNodeGivesTheSeparateNodesBitsOnEveryThreadCount) {
    const GatedCase cases[] = {
        {1024, 23, 9, 1, 4, GGML_TYPE_F32, false},   {37, 5, 9, 1, 4, GGML_TYPE_F32, true},
        {16, 12, 31, 2, 15, GGML_TYPE_F16, true},    {20, 10, 5, 3, 1, GGML_TYPE_F32, true},
        {72, 3, 1, 1, 0, GGML_TYPE_F32, false},      {300, 150, 9, 2, 4, GGML_TYPE_F32, true},
        {260, 129, 31, 1, 15, GGML_TYPE_F16, false},
    };
    for (const GatedCase& c : cases) {
        // A null entry leaves the choice of kernels to the CPU, so each case runs on two kernel
        // settings and three thread counts.
        for (const char* kernels : {static_cast<const char*>(nullptr), "portable"})
            for (int threads : {1, 3, 8}) {
                // Must be in place before the nodes are built and stay alive through the compute,
                // so it is declared first in the iteration.
                const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, kernels);
                SCOPED_TRACE(testing::Message() << (kernels != nullptr ? kernels : "best") << " kernels, C="
                                                << c.c << " T=" << c.t << " K=" << c.k << " B=" << c.batch
                                                << " padding " << c.padding << " " << ggml_type_name(c.kernel)
                                                << (c.bias ? " bias" : "") << ", " << threads << " threads");
                engine_test::HostContext host(32u << 20);
                ggml_context* ctx = host.get();
                std::mt19937 rng(static_cast<uint32_t>(c.c * 17 + c.t));
                ggml_tensor* kernel = ggml_new_tensor_3d(ctx, c.kernel, c.k, 1, c.c);
                ggml_tensor* y = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2 * c.c, c.t, c.batch);
                ggml_tensor* bias = c.bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c) : nullptr;
                ggml_tensor* scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c);
                ggml_tensor* shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.c);
                engine_test::fill_normal(kernel, rng, 0.3f);
                engine_test::fill_normal(y, rng, 2.0f);
                // Leaving the bias out shifts the random values that scale and shift receive,
                // which does no harm: both forms read the same tensors.
                if (bias != nullptr) engine_test::fill_normal(bias, rng, 0.5f);
                engine_test::fill_normal(scale, rng, 0.5f, 1.0f);
                engine_test::fill_normal(shift, rng, 0.5f);

                ggml_tensor* got =
                    transcribe::gated_depthwise_silu(ctx, kernel, y, c.padding, bias, scale, shift);
                ASSERT_NE(got, nullptr);
                // The two halves of each frame are views, not copies. They keep the full row
                // stride of 2 * c floats, so for c=37 rows are 296 bytes apart and the second half
                // starts 148 bytes in.
                ggml_tensor* a = ggml_view_3d(ctx, y, c.c, c.t, c.batch, y->nb[1], y->nb[2], 0);
                ggml_tensor* b = ggml_view_3d(ctx, y, c.c, c.t, c.batch, y->nb[1], y->nb[2],
                                              static_cast<size_t>(c.c) * sizeof(float));
                ggml_tensor* want = transcribe::conv1d_depthwise_channels_first(
                    ctx, kernel, transcribe::sigmoid_gate(ctx, a, b), c.padding);
                // Reshaping [c] to [c, 1] lets ggml repeat the values over all frames and batches.
                if (bias != nullptr) want = ggml_add(ctx, want, ggml_reshape_2d(ctx, bias, c.c, 1));
                want = ggml_mul(ctx, want, ggml_reshape_2d(ctx, scale, c.c, 1));
                want = ggml_silu(ctx, ggml_add(ctx, want, ggml_reshape_2d(ctx, shift, c.c, 1)));
                // The same output laid out as a blocked product's columns.
                ggml_tensor* columns = transcribe::gated_depthwise_silu_columns(ctx, got);
                ASSERT_NE(columns, nullptr);
                ggml_cgraph* graph = ggml_new_graph(ctx);
                ggml_build_forward_expand(graph, got);
                ggml_build_forward_expand(graph, want);
                ggml_build_forward_expand(graph, columns);
                ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
                ASSERT_TRUE(ggml_are_same_shape(got, want));
                const std::vector<float> values = engine_test::tensor_values(got);
                EXPECT_EQ(values, engine_test::tensor_values(want));
                // The column layout has no batch extent; batches follow one another as more
                // frames, so T=150 with a batch of 2 gives 300 columns.
                const int64_t frames = got->ne[1] * got->ne[2];
                const transcribe::ProductColumns layout{c.c, frames};
                // Checked before the layout's offsets are used to read the data.
                ASSERT_EQ(ggml_nelements(columns), layout.floats());
                const auto* laid = static_cast<const float*>(columns->data);
                // Mismatches are counted and reported once, since a case can hold 90,000 values
                // (300 channels by 300 frames). Comparing bytes also tells -0 from +0.
                int64_t differ = 0;
                for (int64_t f = 0; f < frames; ++f)
                    for (int64_t ch = 0; ch < c.c; ++ch)
                        differ +=
                            std::memcmp(&laid[layout.at(ch, f)], &values[f * c.c + ch], sizeof(float)) != 0;
                EXPECT_EQ(differ, 0) << "of the columns laid out";
            }
    }
    // The rest checks refusals: unsuitable arguments must yield a null pointer while the node is
    // being built, so no graph is computed. The input's 16 channels are two halves of 8, matching
    // the width of vec.
    engine_test::HostContext host(1u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* kernel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 9, 8);
    ggml_tensor* y = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 12);
    ggml_tensor* vec = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    EXPECT_EQ(transcribe::gated_depthwise_silu(ctx, kernel, y, 4, nullptr,
                                               ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 9), vec),
              nullptr)
        << "a scale of another width";
    EXPECT_EQ(transcribe::gated_depthwise_silu_columns(ctx, ggml_add(ctx, y, y)), nullptr)
        << "not the gated node";
    EXPECT_EQ(transcribe::gated_depthwise_silu(ctx, kernel, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 12), 4,
                                               nullptr, vec, vec),
              nullptr)
        << "an F16 input";
}

}  // namespace
