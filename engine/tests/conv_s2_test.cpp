// The channel-innermost stride-2 convolutions with bias and GELU against an
// independent PyTorch reference (engine/tests/reference/conv_s2_ref.py), over
// odd and even sizes, one and three chunks, F32 and F16 kernels, activations
// and outputs, and thread counts that do and do not divide the rows.
#include "engine/core/nn/conv_s2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/nn/gelu.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace {

using transcribe_test::ScopedEnv;

struct ConvCase {
    int64_t c;  // input channels; 1 takes the first-layer node on [W, H, 1, N]
    int64_t w, h, n, o;
    ggml_type kernel, act, out;
    int threads;
    bool by_channel = false;               // conv_s2_by_channel (F32 out)
    ggml_type arranged = GGML_TYPE_COUNT;  // the kernel arranged at load, of this type
};

std::string describe(const ConvCase& k) {
    return "C=" + std::to_string(k.c) + " W=" + std::to_string(k.w) + " H=" + std::to_string(k.h) +
           " N=" + std::to_string(k.n) + " O=" + std::to_string(k.o) + " kernel " + ggml_type_name(k.kernel) +
           " act " + ggml_type_name(k.act) + " out " + ggml_type_name(k.out) + " threads " +
           std::to_string(k.threads) + (k.by_channel ? " by channel" : "") +
           (k.arranged != GGML_TYPE_COUNT ? std::string(" arranged ") + ggml_type_name(k.arranged) : "");
}

// A tensor of the given type with normal values, mirrored for the reference
// (which reads the stored, possibly rounded, values).
ggml_tensor* random_tensor(engine_test::MirroredTensors& m, const char* name, ggml_type type,
                           std::vector<int64_t> ne, float stddev) {
    ggml_tensor* t = ggml_new_tensor(m.ctx(), type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
    engine_test::fill_normal(t, m.rng(), stddev);
    m.mirror(t);
    return t;
}

TEST(ConvS2, MatchesTorchConvolutionBiasAndGelu) {
    const ConvCase cases[] = {
        {1, 7, 5, 1, 16, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 3},
        {1, 100, 9, 3, 20, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, 8},
        {1, 6, 4, 3, 8, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F16, 2},
        {1, 1, 2, 1, 4, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 3},
        {5, 7, 5, 1, 12, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 3},
        {16, 9, 6, 3, 8, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, 8},
        {24, 5, 11, 3, 16, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F32, 3},
        {8, 4, 3, 1, 8, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, 1},
        {3, 1, 2, 3, 5, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 2},
        {6, 7, 9, 3, 10, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 3, true},
        {16, 8, 5, 1, 8, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F32, 8, true},
        {12, 7, 6, 3, 8, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F32, 3, false, GGML_TYPE_F16},
        {7, 5, 5, 1, 6, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 2, true, GGML_TYPE_F32},
        {9, 6, 7, 3, 4, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, 3, false, GGML_TYPE_F16},
        // Enough output channels for the blocked product, over F16 and F32
        // patches, by channel and arranged.
        {10, 9, 7, 2, 40, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F32, 3},
        {6, 8, 5, 1, 33, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 8, true},
        {8, 7, 6, 1, 48, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F32, 3, true, GGML_TYPE_F16},
        // The row-pair form (kernels arranged as F32), through the blocked
        // product and ggml's: odd and even pair counts (a last pair whose
        // second row is dropped, or not), odd and even widths, one row.
        {10, 9, 7, 2, 40, GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32, 3, false, GGML_TYPE_F32},
        {6, 8, 9, 3, 33, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F16, 8, false, GGML_TYPE_F32},
        {12, 5, 11, 1, 48, GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32, 1, true, GGML_TYPE_F32},
        {8, 6, 16, 3, 36, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F32, 3, true, GGML_TYPE_F32},
        {5, 7, 2, 2, 8, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 3, false, GGML_TYPE_F32},
        // Enough block rows for a chunk's second and later items of four
        // (an item's first input row made again), a last item part full.
        {8, 9, 40, 2, 40, GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32, 3, false, GGML_TYPE_F32},
        {6, 7, 19, 1, 36, GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, 8, true, GGML_TYPE_F32},
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (const ConvCase& k : cases) {
        SCOPED_TRACE(describe(k));
        engine_test::MirroredTensors m(static_cast<uint32_t>(k.c * 131 + k.w * 7 + k.n), 64u << 20);
        const bool first = k.c == 1;
        gguf_set_val_i32(m.gguf(), "channels_last", first ? 0 : 1);
        const std::pair<const char*, int64_t> extents[] = {
            {"c", k.c}, {"w", k.w}, {"h", k.h}, {"n", k.n}, {"o", k.o}};
        for (const auto& [key, v] : extents) gguf_set_val_i32(m.gguf(), key, static_cast<int32_t>(v));
        ggml_tensor* x = first ? random_tensor(m, "x", GGML_TYPE_F32, {k.w, k.h, 1, k.n}, 1.0f)
                               : random_tensor(m, "x", k.act, {k.c, k.w, k.h, k.n}, 1.0f);
        ggml_tensor* kernel = random_tensor(m, "kernel", k.kernel, {3, 3, k.c, k.o},
                                            1.0f / std::sqrt(9.0f * static_cast<float>(k.c)));
        ggml_tensor* bias = random_tensor(m, "bias", GGML_TYPE_F32, {k.o}, 0.3f);

        transcribe::ConvS2KernelPack pack;
        if (k.arranged != GGML_TYPE_COUNT) {
            ggml_tensor* const file_kernel = kernel;
            ASSERT_TRUE(transcribe::arrange_conv_s2_kernels(cpu, k.arranged, {&kernel}, pack, "test"));
            ASSERT_NE(kernel, file_kernel);
            ASSERT_EQ(kernel->type, k.arranged);
            // F16 in the columns' order; F32 in row pairs, laid out for the
            // blocked product where it takes the output channels.
            const bool pairs = k.arranged == GGML_TYPE_F32, tiled = pairs && k.o >= 32;
            const std::vector<int64_t> want = tiled   ? std::vector<int64_t>{12 * k.c, (k.o + 11) / 12, 25, 1}
                                              : pairs ? std::vector<int64_t>{k.c, 25 * k.o, 1, 1}
                                                      : std::vector<int64_t>{9 * k.c, k.o, 1, 1};
            ASSERT_EQ(std::vector<int64_t>(kernel->ne, kernel->ne + 4), want);
        }
        ggml_tensor* y = first          ? transcribe::conv_s2_first(m.ctx(), x, kernel, bias, k.out)
                         : k.by_channel ? transcribe::conv_s2_by_channel(m.ctx(), x, kernel, bias)
                                        : transcribe::conv_s2(m.ctx(), x, kernel, bias, k.out);
        const int64_t w1 = (k.w + 1) / 2, h1 = (k.h + 1) / 2;
        ASSERT_EQ(y->type, k.out);
        const std::vector<int64_t> want_ne = k.by_channel ? std::vector<int64_t>{h1 * k.o, w1, k.n, 1}
                                                          : std::vector<int64_t>{k.o, w1, h1, k.n};
        ASSERT_EQ(std::vector<int64_t>(y->ne, y->ne + 4), want_ne);
        ggml_cgraph* g = ggml_new_graph(m.ctx());
        ggml_build_forward_expand(g, y);
        engine_test::compute_on_cpu(m.ctx(), g, k.threads);

        std::vector<float> got = engine_test::tensor_values(y);
        if (k.by_channel) {
            // Back to channels innermost, the reference's order.
            const std::vector<float> grouped = got;
            for (int64_t n = 0; n < k.n; ++n)
                for (int64_t h = 0; h < h1; ++h)
                    for (int64_t w = 0; w < w1; ++w)
                        for (int64_t c = 0; c < k.o; ++c)
                            got[static_cast<size_t>(((n * h1 + h) * w1 + w) * k.o + c)] =
                                grouped[static_cast<size_t>(((n * w1 + w) * k.o + c) * h1 + h)];
        }
        const std::vector<float> want =
            m.run_reference("engine/tests/reference/conv_s2_ref.py", "conv_s2")["out"].data;
        ASSERT_EQ(got.size(), want.size());
        double sq = 0.0;
        for (float v : want) sq += static_cast<double>(v) * v;
        const double rms = std::sqrt(sq / static_cast<double>(want.size()));
        // F16 output adds its own rounding, half a unit in the 11th bit.
        const double rel = k.out == GGML_TYPE_F16 ? 5e-4 : 1e-4;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], rel * std::fabs(want[i]) + 1e-4 * rms) << "at " << i;
        }
        pack.reset();
    }
    ggml_backend_free(cpu);
}

// The outputs of the three layers as an encoder chains them, into the next
// layer's columns and grouped by channel, on each thread count.
struct LayerOutputs {
    std::vector<char> grouped, plain;
    bool operator==(const LayerOutputs&) const = default;
};

// The three layers over C channels, their kernels arranged for the row-pair
// form with TRANSCRIBE_CPU_KERNELS as arranged_under and the graph built with
// it as built_under (null: the CPU's own set), over chunks of several items
// and an odd height. laid_width is the arranged kernel's first extent: 12C
// laid out for the blocked products, C as [C, 25O].
void run_row_pair_layers(int64_t C, const char* arranged_under, const char* built_under,
                         std::initializer_list<int> threads, std::vector<LayerOutputs>& out,
                         int64_t& laid_width) {
    constexpr int64_t W = 23, H = 70, N = 2;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_init_params p{};
    p.mem_size = 256 * ggml_tensor_overhead() + ggml_graph_overhead();
    p.no_alloc = true;
    ggml_context* weights = ggml_init(p);
    ggml_tensor* k0 = ggml_new_tensor_4d(weights, GGML_TYPE_F32, 3, 3, 1, C);
    ggml_tensor* k1 = ggml_new_tensor_4d(weights, GGML_TYPE_F16, 3, 3, C, C);
    ggml_tensor* k2 = ggml_new_tensor_4d(weights, GGML_TYPE_F32, 3, 3, C, C);
    ggml_tensor* b[3];
    for (ggml_tensor*& t : b) t = ggml_new_tensor_1d(weights, GGML_TYPE_F32, C);
    ggml_tensor* mel = ggml_new_tensor_4d(weights, GGML_TYPE_F32, W, H, 1, N);
    ggml_backend_buffer_t weight_buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);
    ASSERT_NE(weight_buffer, nullptr);
    std::mt19937 rng(7);
    for (ggml_tensor* t : {k0, k1, k2, b[0], b[1], b[2], mel}) engine_test::fill_normal(t, rng, 0.2f);
    transcribe::ConvS2KernelPack pack;
    {
        ScopedEnv kernels("TRANSCRIBE_CPU_KERNELS", arranged_under);
        ASSERT_TRUE(transcribe::arrange_conv_s2_kernels(cpu, GGML_TYPE_F32, {&k1, &k2}, pack, "test"));
    }
    laid_width = k2->ne[0];

    ggml_context* ctx = ggml_init(p);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_tensor* grouped = nullptr;
    ggml_tensor* plain = nullptr;
    {
        ScopedEnv kernels("TRANSCRIBE_CPU_KERNELS", built_under);
        ggml_tensor* x = transcribe::conv_s2_first(ctx, mel, k0, b[0], GGML_TYPE_F16);
        ggml_tensor* mid = transcribe::conv_s2(ctx, x, k1, b[1], GGML_TYPE_F16);
        grouped = transcribe::conv_s2_by_channel(ctx, mid, k2, b[2]);
        plain = transcribe::conv_s2(ctx, mid, k2, b[2], GGML_TYPE_F32);
    }
    ggml_build_forward_expand(g, grouped);
    ggml_build_forward_expand(g, plain);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buffer, nullptr);
    for (const int n : threads) {
        std::memset(grouped->data, 0x5a, ggml_nbytes(grouped));
        std::memset(plain->data, 0x5a, ggml_nbytes(plain));
        ggml_backend_cpu_set_n_threads(cpu, n);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        const auto* gs = static_cast<const char*>(grouped->data);
        const auto* ps = static_cast<const char*>(plain->data);
        out.push_back({{gs, gs + ggml_nbytes(grouped)}, {ps, ps + ggml_nbytes(plain)}});
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    pack.reset();
    ggml_backend_buffer_free(weight_buffer);
    ggml_free(weights);
    ggml_backend_free(cpu);
}

// Kernels arranged at load for the row-pair form, with enough output
// channels for the blocked product, give the same bits on 1, 3 and 8 threads,
// and the same with the kernels laid out for the products at load as with
// their tiles made in the graph on every run (arranged where the portable
// kernels run, they stay [C, 25O]): over 40 channels, whose corners' K of
// 160 is one slice of the tiles, and 72, whose 288 ends in a partial second.
TEST(ConvS2, RowPairLayersGiveTheSameBitsOnAnyThreadCount) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the kernels are laid out for the blocked products only where AVX2 or AVX-512 runs";
    for (const int64_t C : {40, 72}) {
        SCOPED_TRACE("C=" + std::to_string(C));
        std::vector<LayerOutputs> at_load, in_graph;
        int64_t width = 0;
        run_row_pair_layers(C, nullptr, nullptr, {1, 3, 8}, at_load, width);
        ASSERT_EQ(width, 12 * C);
        run_row_pair_layers(C, "portable", nullptr, {1, 3, 8}, in_graph, width);
        ASSERT_EQ(width, C);
        ASSERT_EQ(at_load.size(), 3u);
        ASSERT_EQ(in_graph.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            EXPECT_TRUE(at_load[i] == at_load[0]);
            EXPECT_TRUE(in_graph[i] == at_load[0]);
        }
    }
}

// Kernels laid out for the blocked products at load, in a graph built once
// the kernels are held to the portable ones, run (no abort) and give the bits
// of kernels arranged under the portable ones too.
TEST(ConvS2, RowPairKernelsLaidOutAtLoadServeAGraphBuiltWithThePortableKernels) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the kernels are laid out for the blocked products only where AVX2 or AVX-512 runs";
    for (const int64_t C : {40, 72}) {
        SCOPED_TRACE("C=" + std::to_string(C));
        std::vector<LayerOutputs> laid, portable;
        int64_t width = 0;
        run_row_pair_layers(C, nullptr, "portable", {1, 3}, laid, width);
        ASSERT_EQ(width, 12 * C);
        run_row_pair_layers(C, "portable", "portable", {1}, portable, width);
        ASSERT_EQ(width, C);
        ASSERT_EQ(laid.size(), 2u);
        ASSERT_EQ(portable.size(), 1u);
        EXPECT_TRUE(laid[0] == portable[0]);
        EXPECT_TRUE(laid[1] == portable[0]);
    }
}

TEST(ConvS2, ColumnsHoldTheNineTapsWithZerosInThePadding) {
    // x[c, w, h, n] = 1000 n + 100 h + 10 w + c + 1, so every copied value
    // names its source and a zero can only come from the padding.
    constexpr int64_t C = 3, W = 5, H = 4, N = 2;
    ggml_init_params p{};
    p.mem_size = 8u << 20;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, W, H, N);
    auto* xs = static_cast<float*>(x->data);
    for (int64_t n = 0; n < N; ++n)
        for (int64_t h = 0; h < H; ++h)
            for (int64_t w = 0; w < W; ++w)
                for (int64_t c = 0; c < C; ++c)
                    xs[((n * H + h) * W + w) * C + c] =
                        static_cast<float>(1000 * n + 100 * h + 10 * w + c + 1);
    ggml_tensor* cols = transcribe::conv_s2_columns(ctx, x);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, cols);
    engine_test::compute_on_cpu(ctx, g, 3);
    ASSERT_EQ(cols->ne[0], 9 * C);
    ASSERT_EQ(cols->ne[1], 3);
    ASSERT_EQ(cols->ne[2], 2);
    ASSERT_EQ(cols->ne[3], N);
    const auto* cs = static_cast<const float*>(cols->data);
    for (int64_t n = 0; n < N; ++n)
        for (int64_t h1 = 0; h1 < 2; ++h1)
            for (int64_t w1 = 0; w1 < 3; ++w1)
                for (int64_t t = 0; t < 9; ++t)
                    for (int64_t c = 0; c < C; ++c) {
                        const int64_t w = 2 * w1 - 1 + t % 3, h = 2 * h1 - 1 + t / 3;
                        const bool inside = w >= 0 && w < W && h >= 0 && h < H;
                        const float want =
                            inside ? static_cast<float>(1000 * n + 100 * h + 10 * w + c + 1) : 0.0f;
                        ASSERT_EQ(cs[(((n * 2 + h1) * 3 + w1) * 9 + t) * C + c], want)
                            << n << " " << h1 << " " << w1 << " " << t << " " << c;
                    }
    ggml_free(ctx);
}

// The columns, of nine taps or of row pairs, that the first layer's node or
// a bias and GELU node (over one product's sums or the row-pair form's two)
// writes as it makes its rows hold every value, and every padding zero, that
// the separate columns node takes from the made tensor: odd and even sizes
// (a last tap row or column in the padding, or not; a last pair of rows
// with one row or two), one input row, F32 and F16, on thread counts that
// do and do not divide the items, with this CPU's kernels and the portable
// ones.
TEST(ConvS2, ColumnsWrittenByTheNodeMakingTheInputMatchTheColumnsCopiedFromIt) {
    enum Made { first, gelu, pair_gelu };  // conv_s2_first, bias_gelu_rows, conv_s2 in row pairs
    struct MadeCase {
        Made made;
        int64_t c, w, h, n;
        ggml_type type;
    };
    const MadeCase cases[] = {
        {first, 8, 9, 7, 2, GGML_TYPE_F16},     {first, 16, 8, 12, 3, GGML_TYPE_F32},
        {first, 5, 3, 1, 2, GGML_TYPE_F16},     {first, 32, 13, 5, 1, GGML_TYPE_F16},
        {gelu, 8, 5, 7, 2, GGML_TYPE_F16},      {gelu, 40, 6, 4, 3, GGML_TYPE_F32},
        {gelu, 3, 1, 3, 2, GGML_TYPE_F16},      {gelu, 33, 7, 2, 1, GGML_TYPE_F32},
        {pair_gelu, 8, 5, 7, 2, GGML_TYPE_F16}, {pair_gelu, 40, 6, 4, 3, GGML_TYPE_F32},
        {pair_gelu, 8, 1, 1, 2, GGML_TYPE_F16}, {pair_gelu, 33, 7, 9, 1, GGML_TYPE_F16},
    };
    const char* const made_names[] = {"first", "bias and GELU", "bias and GELU over row pairs"};
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (const MadeCase& k : cases) {
        for (const bool pairs : {false, true}) {
            for (const int threads : {1, 3, 8}) {
                // The kernels are chosen as the nodes are built.
                const bool portable = threads == 3;
                std::optional<ScopedEnv> kernels;
                if (portable) kernels.emplace("TRANSCRIBE_CPU_KERNELS", "portable");
                SCOPED_TRACE(std::string(portable ? "portable kernels, " : "") + made_names[k.made] +
                             (pairs ? ", row pairs" : ", nine taps") + " C=" + std::to_string(k.c) + " W=" +
                             std::to_string(k.w) + " H=" + std::to_string(k.h) + " N=" + std::to_string(k.n) +
                             " " + ggml_type_name(k.type) + " threads " + std::to_string(threads));
                // In a back-end buffer, whose alignment lets wide rows of
                // columns take the stores that pass the caches.
                ggml_init_params p{};
                p.mem_size = 32 * ggml_tensor_overhead() + ggml_graph_overhead();
                p.no_alloc = true;
                ggml_context* ctx = ggml_init(p);
                std::vector<ggml_tensor*> inputs;
                ggml_tensor* made = nullptr;
                ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k.c);
                if (k.made == first) {
                    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, k.w, k.h, 1, k.n);
                    ggml_tensor* kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, k.c);
                    inputs = {x, kernel, bias};
                    made = transcribe::conv_s2_first(ctx, x, kernel, bias, k.type);
                } else if (k.made == gelu) {
                    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, k.c, k.w, k.h, k.n);
                    inputs = {x, bias};
                    made = transcribe::bias_gelu_rows(ctx, x, bias, k.type);
                } else {
                    // A kernel of the row-pair form's shape: its values only
                    // have to give sums.
                    constexpr int64_t c0 = 4;
                    ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c0, 2 * k.w, 2 * k.h, k.n);
                    ggml_tensor* kernel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c0, 25 * k.c);
                    inputs = {x, kernel, bias};
                    made = transcribe::conv_s2(ctx, x, kernel, bias, k.type);
                }
                const bool halved = k.made == first;
                ASSERT_EQ(std::vector<int64_t>(made->ne, made->ne + 4),
                          (std::vector<int64_t>{k.c, halved ? (k.w + 1) / 2 : k.w,
                                                halved ? (k.h + 1) / 2 : k.h, k.n}));
                ggml_tensor* written = pairs ? transcribe::conv_s2_pair_columns_of(ctx, made)
                                             : transcribe::conv_s2_columns_of(ctx, made);
                ggml_tensor* copied = pairs ? transcribe::conv_s2_pair_columns(ctx, made)
                                            : transcribe::conv_s2_columns(ctx, made);
                kernels.reset();
                // Written straight from the made node's own sources, not from it.
                ASSERT_NE(written->src[0], made);
                ASSERT_EQ(std::vector<int64_t>(written->ne, written->ne + 4),
                          std::vector<int64_t>(copied->ne, copied->ne + 4));
                ASSERT_EQ(written->type, copied->type);
                ggml_cgraph* g = ggml_new_graph(ctx);
                ggml_build_forward_expand(g, written);
                ggml_build_forward_expand(g, copied);
                ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
                ASSERT_NE(buffer, nullptr);
                ASSERT_EQ(reinterpret_cast<uintptr_t>(written->data) % 32, 0u);
                std::mt19937 rng(static_cast<uint32_t>(k.c * 17 + k.w * 5 + k.h));
                for (ggml_tensor* t : inputs) engine_test::fill_normal(t, rng, 1.0f);
                // Stale values where a padding zero belongs would show.
                std::memset(written->data, 0x5a, ggml_nbytes(written));
                ggml_backend_cpu_set_n_threads(cpu, threads);
                ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
                ASSERT_EQ(0, std::memcmp(written->data, copied->data, ggml_nbytes(copied)));
                ggml_backend_buffer_free(buffer);
                ggml_free(ctx);
            }
        }
    }
    ggml_backend_free(cpu);
}

// The convolutions' own GELU after their bias, four vectors at a time on
// AVX2, gives gelu_erf's bits: over a row of a few widths (whole blocks of
// 32, a tail) and values from deep in either tail through zero.
TEST(ConvS2, BiasAndGeluGiveTheGeluNodesBits) {
    if (__builtin_cpu_supports("avx512f"))
        GTEST_SKIP() << "gelu_erf takes its AVX-512 loop on this CPU, the convolutions their AVX2 one";
    for (const int64_t c : {int64_t{32}, int64_t{100}, int64_t{7}}) {
        SCOPED_TRACE("C=" + std::to_string(c));
        ggml_init_params p{};
        p.mem_size = 4u << 20;
        ggml_context* ctx = ggml_init(p);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c, 61);
        ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c);
        auto* xs = static_cast<float*>(x->data);
        for (int64_t i = 0; i < ggml_nelements(x); ++i)
            xs[i] = -7.0f + 14.0f * static_cast<float>(i) / 61.0f / c;
        xs[0] = 0.0f;
        std::memset(bias->data, 0, ggml_nbytes(bias));
        ggml_tensor* ours = transcribe::bias_gelu_rows(ctx, x, bias, GGML_TYPE_F32);
        ggml_tensor* node = transcribe::gelu_erf(ctx, x);
        ggml_cgraph* g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, ours);
        ggml_build_forward_expand(g, node);
        engine_test::compute_on_cpu(ctx, g, 3);
        ASSERT_EQ(0, std::memcmp(ours->data, node->data, ggml_nbytes(node)));
        ggml_free(ctx);
    }
}

TEST(ConvS2, KernelArrangementRefusesAKernelThatIsNot3x3AndLeavesTheSlots) {
    ggml_init_params p{};
    p.mem_size = 1u << 20;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* good = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 2, 4);
    ggml_tensor* wide = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 3, 2, 4);
    ggml_tensor* const before[] = {good, wide};
    ggml_backend_t cpu = ggml_backend_cpu_init();
    transcribe::ConvS2KernelPack pack;
    EXPECT_FALSE(transcribe::arrange_conv_s2_kernels(cpu, GGML_TYPE_F16, {&good, &wide}, pack, "test"));
    EXPECT_EQ(good, before[0]);
    EXPECT_EQ(wide, before[1]);
    pack.reset();
    EXPECT_FALSE(transcribe::arrange_conv_s2_kernels(cpu, GGML_TYPE_Q8_0, {&good}, pack, "test"));
    EXPECT_EQ(good, before[0]);
    pack.reset();
    pack.reset();  // twice is harmless
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

}  // namespace
