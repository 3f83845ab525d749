// The blocked F32 product against a double-precision loop, on each of its
// kernel sets the CPU has (AVX2 and AVX-512, giving the same bits): ragged
// row blocks, column runs and slices of K, batches, several thread counts
// giving the same bits, a column's result not depending on how many columns
// came with it, a bias added to the finished sums, weights at the very end of
// their buffer, a layer norm's columns laid out from its input, several
// weights over one input in one node, an activated output written as the
// next product's columns, and the products it leaves to ggml.
#include "engine/core/nn/blocked_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/core/nn/layer_norm.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"

namespace {

using transcribe::CpuKernels;

// Each test runs on one kernel set, held there by the switch; a set this CPU
// lacks is skipped.
class BlockedProduct : public ::testing::TestWithParam<CpuKernels> {
protected:
    void SetUp() override {
        if (transcribe::cpu_kernels() < GetParam())
            GTEST_SKIP() << "this CPU lacks " << transcribe::cpu_kernels_name(GetParam()) << " (it has "
                         << transcribe::cpu_feature_names() << ")";
        held_.emplace(transcribe::env::kCpuKernels, GetParam() == CpuKernels::avx2 ? "avx2" : nullptr);
    }
    std::optional<transcribe_test::ScopedEnv> held_;
};

struct Product {
    std::vector<float> w, x, bias;
    std::vector<float> column_bias;  // with it, the columns' own bias and then the ReLU
    bool turned = false;             // the output as [T, OC, B]
};

// y = w·x over the first `columns` columns of one x per batch entry, on
// `threads` threads; `pool` makes the helper pool current for a one-thread run.
std::vector<float> blocked(const Product& p, int64_t k, int64_t oc, int64_t columns, int threads,
                           int64_t batch = 1, bool with_bias = false, transcribe::WorkPool* pool = nullptr) {
    engine_test::HostContext host(64u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, oc, batch);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, columns, batch);
    std::memcpy(w->data, p.w.data(), ggml_nbytes(w));
    std::memcpy(x->data, p.x.data(), ggml_nbytes(x));
    ggml_tensor* bias = nullptr;
    if (with_bias) {
        bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, oc);
        std::memcpy(bias->data, p.bias.data(), ggml_nbytes(bias));
    }
    transcribe::ColumnFinish finish;
    if (!p.column_bias.empty()) {
        finish.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, columns);
        std::memcpy(finish.bias->data, p.column_bias.data(), ggml_nbytes(finish.bias));
        finish.relu = true;
    }
    finish.turned = p.turned;
    ggml_tensor* y = transcribe::blocked_f32_product(ctx, w, x, bias, finish);
    if (y == nullptr) return {};
    transcribe::WorkPoolScope scope(pool);
    host.compute(y, threads);
    return engine_test::tensor_values(y);
}

TEST_P(BlockedProduct, MatchesADoubleLoopWithTheSameBitsOnAnyThreadsAndColumnCount) {
    transcribe::WorkPool pool(3);
    struct Case {
        int64_t k, oc, t, batch;
    };
    // Rows a multiple of the block or not, K within one slice, ending on one
    // and past several; columns filling tiles or leaving 1..11 over; batches
    // of products (a head each); a run of tiles longer than the AVX2 kernels
    // sweep part by part, which one thread takes whole and more cut short;
    // runs handed out in halves, the last half ending on a tile of 4 columns.
    const Case cases[] = {{80, 32, 32, 1},     {7, 45, 37, 1},   {256, 64, 48, 1}, {600, 33, 61, 1},
                          {1030, 100, 200, 1}, {3, 1, 40, 1},    {128, 45, 37, 3}, {20, 70, 33, 8},
                          {600, 40, 400, 1},   {300, 96, 376, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("K=" + std::to_string(c.k) + " OC=" + std::to_string(c.oc) +
                     " T=" + std::to_string(c.t) + " B=" + std::to_string(c.batch));
        std::mt19937 rng(static_cast<uint32_t>(c.k * 7 + c.oc));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        Product p;
        p.w.resize(static_cast<size_t>(c.k * c.oc * c.batch));
        p.x.resize(static_cast<size_t>(c.k * c.t * c.batch));
        for (float& v : p.w) v = normal(rng);
        for (float& v : p.x) v = normal(rng);
        p.bias.resize(static_cast<size_t>(c.oc));
        for (float& v : p.bias) v = normal(rng);

        const std::vector<float> y = blocked(p, c.k, c.oc, c.t, 3, c.batch);
        ASSERT_EQ(y.size(), static_cast<size_t>(c.oc * c.t * c.batch));
        for (int64_t b = 0; b < c.batch; ++b) {
            for (int64_t t = 0; t < c.t; ++t) {
                for (int64_t o = 0; o < c.oc; ++o) {
                    double sum = 0.0, size = 0.0;
                    for (int64_t i = 0; i < c.k; ++i) {
                        const double term =
                            static_cast<double>(p.w[static_cast<size_t>((b * c.oc + o) * c.k + i)]) *
                            p.x[static_cast<size_t>((b * c.t + t) * c.k + i)];
                        sum += term;
                        size += std::abs(term);
                    }
                    ASSERT_NEAR(y[static_cast<size_t>((b * c.t + t) * c.oc + o)], sum, 1e-6 * size + 1e-6)
                        << "batch " << b << " column " << t << " row " << o;
                }
            }
        }
        for (int threads : {1, 8})
            EXPECT_EQ(blocked(p, c.k, c.oc, c.t, threads, c.batch), y) << threads << " threads";
        if (GetParam() == CpuKernels::avx2) {
            // Where the CPU has the wider set, it gives the same bits.
            transcribe_test::ScopedEnv widest(transcribe::env::kCpuKernels, nullptr);
            if (transcribe::cpu_kernels() == CpuKernels::avx512) {
                EXPECT_EQ(blocked(p, c.k, c.oc, c.t, 3, c.batch), y) << "on the AVX-512 set";
            }
        }
        EXPECT_EQ(blocked(p, c.k, c.oc, c.t, 1, c.batch, false, &pool), y) << "on the helper pool";
        // A bias is added to each finished sum: the bits of the sum plus it.
        std::vector<float> plus_bias = y;
        for (size_t i = 0; i < plus_bias.size(); ++i) plus_bias[i] += p.bias[i % static_cast<size_t>(c.oc)];
        EXPECT_EQ(blocked(p, c.k, c.oc, c.t, 3, c.batch, true), plus_bias);
        // A bias of each column's own and then the ReLU, as ggml's addition
        // and ReLU would give them on the sums.
        Product finished = p;
        finished.column_bias.resize(static_cast<size_t>(c.t));
        for (float& v : finished.column_bias) v = normal(rng);
        std::vector<float> expect = y;
        for (size_t i = 0; i < expect.size(); ++i) {
            const float v =
                expect[i] + finished.column_bias[i / static_cast<size_t>(c.oc) % static_cast<size_t>(c.t)];
            expect[i] = v > 0.0f ? v : 0.0f;
        }
        EXPECT_EQ(blocked(finished, c.k, c.oc, c.t, 3, c.batch), expect);
        // Turned: the same sums, each column's side by side.
        Product turned = p;
        turned.turned = true;
        std::vector<float> across(y.size());
        for (int64_t b = 0; b < c.batch; ++b)
            for (int64_t t = 0; t < c.t; ++t)
                for (int64_t o = 0; o < c.oc; ++o)
                    across[static_cast<size_t>((b * c.oc + o) * c.t + t)] =
                        y[static_cast<size_t>((b * c.t + t) * c.oc + o)];
        EXPECT_EQ(blocked(turned, c.k, c.oc, c.t, 8, c.batch), across);
        // The first 32 columns alone: the same bits as among all of them.
        if (c.batch == 1) {
            const std::vector<float> first = blocked(p, c.k, c.oc, 32, 2);
            EXPECT_EQ(first, std::vector<float>(y.begin(), y.begin() + 32 * c.oc));
        }
    }
}

TEST_P(BlockedProduct, HalfWidthWeightsGiveTheSumsOfTheirF32ValuesComputedAgainAndAgain) {
    // BF16 and F16 hold each of these weights exactly as F32 does: the
    // product over the copy must be the F32 product's bits.
    constexpr int64_t k = 300, oc = 200, t = 100;  // more items than threads: some are handed out
    for (const ggml_type type : {GGML_TYPE_BF16, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        Product p;
        p.w.resize(static_cast<size_t>(k * oc));
        p.x.resize(static_cast<size_t>(k * t));
        for (float& v : p.w)
            v = type == GGML_TYPE_BF16 ? ggml_bf16_to_fp32(ggml_fp32_to_bf16(normal(rng)))
                                       : ggml_fp16_to_fp32(ggml_fp32_to_fp16(normal(rng)));
        for (float& v : p.x) v = normal(rng);
        const std::vector<float> f32 = blocked(p, k, oc, t, 3);
        ASSERT_EQ(f32.size(), static_cast<size_t>(oc * t));

        engine_test::HostContext host(16u << 20);
        ggml_context* ctx = host.get();
        ggml_tensor* w = ggml_new_tensor_2d(ctx, type, k, oc);
        if (type == GGML_TYPE_BF16)
            ggml_fp32_to_bf16_row(p.w.data(), static_cast<ggml_bf16_t*>(w->data), k * oc);
        else
            ggml_fp32_to_fp16_row(p.w.data(), static_cast<ggml_fp16_t*>(w->data), k * oc);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, t);
        std::memcpy(x->data, p.x.data(), ggml_nbytes(x));
        ggml_tensor* y = transcribe::blocked_f32_product(ctx, w, x);
        ASSERT_NE(y, nullptr);
        host.compute(y, 3);
        EXPECT_EQ(engine_test::tensor_values(y), f32);
        // The same node computed again, on another thread count: the items its
        // threads share out start afresh.
        std::memset(y->data, 0, ggml_nbytes(y));
        host.compute(y, 8);
        EXPECT_EQ(engine_test::tensor_values(y), f32);
    }
}

TEST_P(BlockedProduct, WeightsWhoseRowsLieSideBySideGiveTheSameBits) {
    struct Case {
        int64_t k, oc, t;
    };
    // A few taps over many rows, rows ending inside a block, K past a slice,
    // and last blocks of 13 and 29 rows, whose partial vector comes after
    // a full one.
    const Case cases[] = {{9, 200, 40}, {300, 70, 45}, {64, 32, 256}, {24, 45, 40}, {40, 93, 33}};
    for (const Case& c : cases) {
        SCOPED_TRACE("K=" + std::to_string(c.k) + " OC=" + std::to_string(c.oc));
        std::mt19937 rng(static_cast<uint32_t>(c.k + c.oc));
        std::normal_distribution<float> normal(0.0f, 1.0f);
        Product p;
        p.w.resize(static_cast<size_t>(c.k * c.oc));
        p.x.resize(static_cast<size_t>(c.k * c.t));
        p.bias.resize(static_cast<size_t>(c.oc));
        for (std::vector<float>* v : {&p.w, &p.x, &p.bias})
            for (float& e : *v) e = normal(rng);
        const std::vector<float> rows = blocked(p, c.k, c.oc, c.t, 3, 1, true);
        ASSERT_EQ(rows.size(), static_cast<size_t>(c.oc * c.t));

        // The same weights stored k by k, read through a transposed view, in
        // a buffer of exactly their size: a read past the last row is one
        // the address sanitiser catches.
        engine_test::HostContext host(16u << 20);
        ggml_context* ctx = host.get();
        ggml_init_params bare{ggml_tensor_overhead(), nullptr, true};
        const std::unique_ptr<ggml_context, decltype(&ggml_free)> weights_ctx(ggml_init(bare), &ggml_free);
        ggml_tensor* across = ggml_new_tensor_2d(weights_ctx.get(), GGML_TYPE_F32, c.oc, c.k);
        std::vector<float> a(static_cast<size_t>(c.oc * c.k));
        across->data = a.data();
        for (int64_t o = 0; o < c.oc; ++o)
            for (int64_t i = 0; i < c.k; ++i)
                a[static_cast<size_t>(i * c.oc + o)] = p.w[static_cast<size_t>(o * c.k + i)];
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.t);
        std::memcpy(x->data, p.x.data(), ggml_nbytes(x));
        ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.oc);
        std::memcpy(bias->data, p.bias.data(), ggml_nbytes(bias));
        ggml_tensor* y = transcribe::blocked_f32_product(ctx, ggml_transpose(ctx, across), x, bias);
        ASSERT_NE(y, nullptr);
        for (int threads : {1, 8}) {
            host.compute(y, threads);
            EXPECT_EQ(engine_test::tensor_values(y), rows) << threads << " threads";
        }
    }
}

TEST_P(BlockedProduct, RowWeightsAtTheEndOfTheirBufferAreReadNoFurther) {
    struct Case {
        int64_t k, oc;
    };
    // K leaving 8..15 past its last 16 (on its only slice, or on a short last
    // slice after a whole one), and last blocks of 13, 29 and 7 rows, and a
    // whole one.
    const Case cases[] = {{13, 45}, {47, 61}, {268, 39}, {31, 32}};
    constexpr int64_t t = 40;
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " K=" + std::to_string(c.k) +
                         " OC=" + std::to_string(c.oc));
            std::mt19937 rng(static_cast<uint32_t>(c.k * 3 + c.oc));
            std::normal_distribution<float> normal(0.0f, 1.0f);
            Product p;
            p.w.resize(static_cast<size_t>(c.k * c.oc));
            p.x.resize(static_cast<size_t>(c.k * t));
            // Values each type holds exactly, so that every type gives the
            // F32 product's bits.
            for (float& v : p.w) v = ggml_bf16_to_fp32(ggml_fp32_to_bf16(normal(rng)));
            for (float& v : p.x) v = normal(rng);
            const std::vector<float> f32 = blocked(p, c.k, c.oc, t, 3);
            ASSERT_EQ(f32.size(), static_cast<size_t>(c.oc * t));

            // The weights in a buffer of exactly their size: a read past the
            // last row is one the address sanitiser catches.
            engine_test::HostContext host(16u << 20);
            ggml_context* ctx = host.get();
            ggml_init_params bare{ggml_tensor_overhead(), nullptr, true};
            const std::unique_ptr<ggml_context, decltype(&ggml_free)> weights_ctx(ggml_init(bare),
                                                                                  &ggml_free);
            ggml_tensor* w = ggml_new_tensor_2d(weights_ctx.get(), type, c.k, c.oc);
            const auto bytes = std::make_unique<char[]>(ggml_nbytes(w));
            w->data = bytes.get();
            if (type == GGML_TYPE_F32)
                std::memcpy(w->data, p.w.data(), ggml_nbytes(w));
            else if (type == GGML_TYPE_BF16)
                ggml_fp32_to_bf16_row(p.w.data(), static_cast<ggml_bf16_t*>(w->data), c.k * c.oc);
            else
                ggml_fp32_to_fp16_row(p.w.data(), static_cast<ggml_fp16_t*>(w->data), c.k * c.oc);
            ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, t);
            std::memcpy(x->data, p.x.data(), ggml_nbytes(x));
            ggml_tensor* y = transcribe::blocked_f32_product(ctx, w, x);
            ASSERT_NE(y, nullptr);
            for (int threads : {1, 8}) {
                host.compute(y, threads);
                EXPECT_EQ(engine_test::tensor_values(y), f32) << threads << " threads";
            }
        }
    }
}

TEST_P(BlockedProduct, ProductsOfOneComputedInputShareItsColumnLayout) {
    constexpr int64_t k = 96, oc = 40, t = 50;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Product a, b;
    for (Product* p : {&a, &b}) {
        p->w.resize(static_cast<size_t>(k * oc));
        for (float& v : p->w) v = normal(rng);
    }
    a.x.resize(static_cast<size_t>(k * t));
    for (float& v : a.x) v = normal(rng);
    b.x = a.x;
    const std::vector<float> alone_a = blocked(a, k, oc, t, 3), alone_b = blocked(b, k, oc, t, 3);

    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* leaf = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, t);
    std::memcpy(leaf->data, a.x.data(), ggml_nbytes(leaf));
    ggml_tensor* wa = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, oc);
    ggml_tensor* wb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, oc);
    std::memcpy(wa->data, a.w.data(), ggml_nbytes(wa));
    std::memcpy(wb->data, b.w.data(), ggml_nbytes(wb));
    // The columns' layout is the product's second source.
    const engine_test::ProductsOfOneInput p = engine_test::products_of_one_input(
        wa, wb, ggml_scale(ctx, leaf, 1.0f), leaf,
        [&](ggml_tensor* w, ggml_tensor* x) { return transcribe::blocked_f32_product(ctx, w, x); }, 1);
    ASSERT_FALSE(HasFailure());
    host.compute(ggml_add(ctx, p.a, p.b), 3);
    EXPECT_EQ(engine_test::tensor_values(p.a), alone_a);
    EXPECT_EQ(engine_test::tensor_values(p.b), alone_b);
}

// Products of a layer norm's output lay their columns out from the norm's
// input, normalising them tile by tile: the bits of the norm's own output
// laid out, with the norm's node left out of the graph. Rows of the input a
// view of a wider tensor, a norm with and without its weight and bias, K
// over several slices, the last item of two tiles short.
TEST_P(BlockedProduct, ALayerNormsColumnsComeFromItsInputWithItsBits) {
    struct Case {
        int64_t k, oc, t;
        bool affine, strided;
    };
    for (const Case c :
         {Case{96, 40, 50, true, false}, Case{600, 33, 61, true, true}, Case{64, 32, 37, false, false}}) {
        SCOPED_TRACE("K=" + std::to_string(c.k) + " T=" + std::to_string(c.t));
        engine_test::HostContext host(64u << 20);
        ggml_context* ctx = host.get();
        std::mt19937 rng(static_cast<uint32_t>(c.k + c.t));
        ggml_tensor* wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k + (c.strided ? 7 : 0), c.t);
        ggml_tensor* x = ggml_view_2d(ctx, wide, c.k, c.t, wide->nb[1], 0);
        ggml_tensor* gain = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.k);
        ggml_tensor* shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.k);
        ggml_tensor* wa = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.oc);
        ggml_tensor* wb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.oc);
        for (ggml_tensor* t : {wide, gain, shift, wa, wb}) engine_test::fill_normal(t, rng, 1.0f, 0.5f);
        ggml_tensor* h = transcribe::fused_layer_norm(ctx, x, c.affine ? gain : nullptr,
                                                      c.affine ? shift : nullptr, 1e-5f);
        ASSERT_NE(h, nullptr);
        ggml_tensor* ya = transcribe::blocked_f32_product(ctx, wa, h);
        ggml_tensor* yb = transcribe::blocked_f32_product(ctx, wb, h);
        ASSERT_NE(ya, nullptr);
        ASSERT_NE(yb, nullptr);
        EXPECT_EQ(ya->src[1], yb->src[1]) << "one layout of the columns for both";
        EXPECT_EQ(ya->src[1]->src[0], x) << "laid out from the norm's input";
        // Over the input itself, a layout of its own.
        ggml_tensor* plain = transcribe::blocked_f32_product(ctx, wa, ggml_scale(ctx, x, 1.0f));
        ASSERT_NE(plain, nullptr);
        EXPECT_NE(plain->src[1], ya->src[1]);

        ggml_tensor* both = ggml_add(ctx, ya, yb);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, both);
        float eps = 0.0f;
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
            EXPECT_FALSE(transcribe::is_fused_layer_norm(ggml_graph_node(graph, i), &eps))
                << "the norm's node is left out";
        host.compute(both, 3);
        const std::vector<float> got_a = engine_test::tensor_values(ya),
                                 got_b = engine_test::tensor_values(yb);

        // The norm computed on its own, then laid out as any other input.
        host.compute(h, 3);
        ggml_tensor* normed = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.t);
        engine_test::fill_values(normed, engine_test::tensor_values(h));
        ggml_tensor* want_a = transcribe::blocked_f32_product(ctx, wa, ggml_scale(ctx, normed, 1.0f));
        ggml_tensor* want_b = transcribe::blocked_f32_product(ctx, wb, ggml_scale(ctx, normed, 1.0f));
        host.compute(ggml_add(ctx, want_a, want_b), 3);
        EXPECT_EQ(got_a, engine_test::tensor_values(want_a));
        EXPECT_EQ(got_b, engine_test::tensor_values(want_b));
    }
}

// Several weights over one input in one node: each weight's rows, in the
// order given, with the bits of its product alone on any thread count. Row
// counts that end inside a block (the next weight's rows must not shift into
// it), a weight without a bias between two with, F16 weights beside F32
// ones, K past a slice.
TEST_P(BlockedProduct, StackedWeightsGiveEachProductsOwnBits) {
    struct Case {
        int64_t k, t;
        std::vector<int64_t> rows;
        std::vector<bool> biased, half;
    };
    const Case cases[] = {{96, 50, {40, 33, 64}, {true, false, true}, {false, false, false}},
                          {600, 61, {32, 70, 5}, {false, true, true}, {false, true, false}},
                          {64, 37, {45}, {true}, {false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("K=" + std::to_string(c.k) + " weights=" + std::to_string(c.rows.size()));
        engine_test::HostContext host(64u << 20);
        ggml_context* ctx = host.get();
        std::mt19937 rng(static_cast<uint32_t>(c.k + c.t));
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.t);
        engine_test::fill_normal(x, rng, 1.0f);
        std::vector<transcribe::WeightAndBias> weights;
        std::vector<float> want;
        std::vector<ggml_tensor*> alone;
        for (size_t i = 0; i < c.rows.size(); ++i) {
            ggml_tensor* w =
                ggml_new_tensor_2d(ctx, c.half[i] ? GGML_TYPE_F16 : GGML_TYPE_F32, c.k, c.rows[i]);
            engine_test::fill_normal(w, rng, 1.0f);
            ggml_tensor* bias = nullptr;
            if (c.biased[i]) {
                bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.rows[i]);
                engine_test::fill_normal(bias, rng, 1.0f);
            }
            weights.push_back({w, bias});
            alone.push_back(transcribe::blocked_f32_product(ctx, w, x, bias));
            ASSERT_NE(alone.back(), nullptr);
        }
        ggml_tensor* stacked = transcribe::blocked_f32_products(ctx, weights, x);
        ASSERT_NE(stacked, nullptr);
        if (c.rows.size() > 1) {
            EXPECT_EQ(transcribe::blocked_product_plus(ctx, stacked, stacked), nullptr)
                << "a residual's pass takes one weight's product";
        }
        for (ggml_tensor* y : alone) {
            host.compute(y, 3);
            const std::vector<float> rows = engine_test::tensor_values(y);
            want.insert(want.end(), rows.begin(), rows.end());  // [OC_i, T] each, rows of a column together
        }
        // The stacked output holds each column's rows of all weights together.
        const int64_t all = std::accumulate(c.rows.begin(), c.rows.end(), int64_t{0});
        ASSERT_EQ(stacked->ne[0], all);
        ASSERT_EQ(stacked->ne[1], c.t);
        std::vector<float> by_column(want.size());
        int64_t row0 = 0;
        size_t at = 0;
        for (int64_t oc : c.rows) {
            for (int64_t t = 0; t < c.t; ++t)
                for (int64_t r = 0; r < oc; ++r)
                    by_column[static_cast<size_t>(t * all + row0 + r)] = want[at++];
            row0 += oc;
        }
        for (int threads : {1, 3, 8}) {
            host.compute(stacked, threads);
            EXPECT_EQ(engine_test::tensor_values(stacked), by_column) << threads << " threads";
        }
    }
}

// A product whose activated output feeds another product writes it as that
// product's columns itself: the second product's bits are those it gets over
// the activated output computed on its own and laid out, on any thread count,
// and the first product's own node leaves the graph unless something else
// reads it. Rows of the first ending inside a block and its output past one
// slice (the second's K), the last tile short, a batch of weights.
TEST_P(BlockedProduct, AnActivatedOutputIsWrittenAsTheNextProductsColumns) {
    struct Case {
        int64_t k, mid, oc, t, batch;
    };
    for (const transcribe::Activation activation :
         {transcribe::Activation::gelu, transcribe::Activation::silu}) {
        for (const Case c : {Case{96, 40, 33, 50, 1}, Case{300, 600, 70, 37, 1}, Case{64, 48, 32, 33, 2}}) {
            SCOPED_TRACE(std::string(activation == transcribe::Activation::gelu ? "GELU" : "SiLU") +
                         ", K=" + std::to_string(c.mid) + " in the second");
            engine_test::HostContext host(64u << 20);
            ggml_context* ctx = host.get();
            std::mt19937 rng(static_cast<uint32_t>(c.mid + c.t));
            ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.t, c.batch);
            ggml_tensor* w1 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.mid, c.batch);
            ggml_tensor* b1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.mid);
            ggml_tensor* w2 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.mid, c.oc, c.batch);
            for (ggml_tensor* t : {x, w1, b1, w2}) engine_test::fill_normal(t, rng, 0.3f);
            ggml_tensor* first = transcribe::blocked_f32_product(ctx, w1, ggml_scale(ctx, x, 1.0f),
                                                                 c.batch == 1 ? b1 : nullptr);
            ASSERT_NE(first, nullptr);
            ggml_tensor* hidden = transcribe::blocked_product_then(ctx, first, activation);
            ASSERT_NE(hidden, nullptr);
            ggml_tensor* second = transcribe::blocked_f32_product(ctx, w2, hidden);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(second->src[1]->src[0], w1) << "the columns written by the product over w1";
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, second);
            for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
                EXPECT_NE(ggml_graph_node(graph, i), hidden) << "the activated output's own node is left out";

            // The activated output on its own, then laid out as any other input.
            host.compute(hidden, 3);
            const std::vector<float> hidden_alone = engine_test::tensor_values(hidden);
            ggml_tensor* copy = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.mid, c.t, c.batch);
            engine_test::fill_values(copy, hidden_alone);
            ggml_tensor* want = transcribe::blocked_f32_product(ctx, w2, ggml_scale(ctx, copy, 1.0f));
            host.compute(want, 3);
            const std::vector<float> want_values = engine_test::tensor_values(want);
            for (int threads : {1, 3, 8}) {
                host.compute(second, threads);
                EXPECT_EQ(engine_test::tensor_values(second), want_values) << threads << " threads";
            }
            // Read by something else too, the output is computed in both layouts.
            ggml_tensor* both = ggml_add(ctx, ggml_sum(ctx, second), ggml_sum(ctx, hidden));
            host.compute(both, 3);
            EXPECT_EQ(engine_test::tensor_values(second), want_values);
            EXPECT_EQ(engine_test::tensor_values(hidden), hidden_alone);
        }
    }
}

// Columns another node wrote in the product's layout (here a plain copy at
// ProductColumns::at, into a view of a larger tensor) give the product the bits
// its own layout gives, plain, with a bias or with a residual added: slices of
// K, a last tile of fewer columns, batches.
TEST_P(BlockedProduct, ColumnsWrittenInItsLayoutGiveTheProductsOwnBits) {
    struct Case {
        int64_t k, oc, t, batch;
    };
    for (const Case c : {Case{96, 40, 50, 1}, Case{300, 70, 37, 2}, Case{256, 33, 36, 1}}) {
        SCOPED_TRACE("K=" + std::to_string(c.k) + ", T=" + std::to_string(c.t) +
                     ", B=" + std::to_string(c.batch));
        engine_test::HostContext host(64u << 20);
        ggml_context* ctx = host.get();
        std::mt19937 rng(static_cast<uint32_t>(c.k + c.t));
        ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.t, c.batch);
        ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.oc, c.batch);
        ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.oc);
        ggml_tensor* residual = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.oc, c.t, c.batch);
        for (ggml_tensor* t : {x, w, bias, residual}) engine_test::fill_normal(t, rng, 0.3f);
        const transcribe::ProductColumns layout{c.k, c.t};
        // The columns past a gap, in a tensor of more floats, the padding of
        // the last tile left as garbage the product must not read.
        const int64_t gap = 20;
        ggml_tensor* store = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, gap + layout.floats() * c.batch + 7);
        auto* laid = static_cast<float*>(store->data);
        std::fill(laid, laid + ggml_nelements(store), std::nanf(""));
        const auto* xs = static_cast<const float*>(x->data);
        for (int64_t b = 0; b < c.batch; ++b)
            for (int64_t t = 0; t < c.t; ++t)
                for (int64_t k = 0; k < c.k; ++k)
                    laid[gap + b * layout.floats() + layout.at(k, t)] = xs[(b * c.t + t) * c.k + k];
        ggml_tensor* columns =
            ggml_view_3d(ctx, store, 12 * c.k, layout.tiles(), c.batch, 12 * c.k * sizeof(float),
                         layout.floats() * sizeof(float), gap * sizeof(float));
        for (int variant = 0; variant < 3; ++variant) {
            SCOPED_TRACE(variant == 0 ? "plain" : variant == 1 ? "bias" : "bias and residual");
            ggml_tensor* own = transcribe::blocked_f32_product(ctx, w, x, variant > 0 ? bias : nullptr);
            ASSERT_NE(own, nullptr);
            if (variant == 2) own = transcribe::blocked_product_plus(ctx, own, residual, 0.5f);
            ASSERT_NE(own, nullptr);
            ggml_tensor* over = transcribe::blocked_product_over(ctx, own, columns);
            ASSERT_NE(over, nullptr);
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, over);
            for (int i = 0; i < ggml_graph_n_nodes(graph); ++i)
                EXPECT_NE(ggml_graph_node(graph, i), own->src[1]) << "the product's own layout is left out";
            host.compute(own, 3);
            const std::vector<float> want = engine_test::tensor_values(own);
            for (int threads : {1, 3, 8}) {
                host.compute(over, threads);
                EXPECT_EQ(engine_test::tensor_values(over), want) << threads << " threads";
            }
        }
    }
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
    ggml_tensor* own = transcribe::blocked_f32_product(ctx, w, x);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(transcribe::blocked_product_over(ctx, own, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 12 * 64, 3)),
              nullptr)
        << "columns of too few tiles";
    EXPECT_EQ(transcribe::blocked_product_over(ctx, ggml_add(ctx, x, x), own->src[1]), nullptr)
        << "not a product";
}

// Products of fewer columns than the laid ones (the same tiles), plain and
// turned, read the columns they own of them, each taking its count from its
// own node: the shared columns' node is left as it was.
TEST_P(BlockedProduct, ProductsOfOtherLengthsShareLaidColumns) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    std::mt19937 rng(7);
    const int64_t k = 64, oc = 40, t = 36;
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, t);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, oc);
    for (ggml_tensor* m : {x, w}) engine_test::fill_normal(m, rng, 0.3f);
    const transcribe::ProductColumns layout{k, t};
    ggml_tensor* columns = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 12 * k, layout.tiles());
    const auto* xs = static_cast<const float*>(x->data);
    for (int64_t j = 0; j < t; ++j)
        for (int64_t i = 0; i < k; ++i) static_cast<float*>(columns->data)[layout.at(i, j)] = xs[j * k + i];
    std::vector<int32_t> params(std::begin(columns->op_params), std::end(columns->op_params));
    struct Case {
        int64_t t;
        bool turned;
    };
    struct Product {
        int64_t t;
        ggml_tensor *own, *over;  // over the shared columns
    };
    std::vector<Product> products;
    for (const Case c : {Case{36, false}, Case{34, false}, Case{33, true}}) {
        ggml_tensor* own =
            transcribe::blocked_f32_product(ctx, w, ggml_view_2d(ctx, x, k, c.t, x->nb[1], 0), nullptr,
                                            transcribe::ColumnFinish{.turned = c.turned});
        ASSERT_NE(own, nullptr);
        products.push_back({c.t, own, transcribe::blocked_product_over(ctx, own, columns)});
        ASSERT_NE(products.back().over, nullptr) << "T=" << c.t;
    }
    EXPECT_EQ(std::vector<int32_t>(std::begin(columns->op_params), std::end(columns->op_params)), params);
    for (const Product& p : products) {
        host.compute(p.own, 3);
        const std::vector<float> want = engine_test::tensor_values(p.own);
        host.compute(p.over, 3);
        EXPECT_EQ(engine_test::tensor_values(p.over), want) << "T=" << p.t;
    }
}

TEST(BlockedProductChoice, LeavesOtherProductsToGgml) {
    ggml_init_params params{};
    params.mem_size = 1u << 20;
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 64);
    ggml_tensor* w8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 64);
    ggml_tensor* few = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 31);
    ggml_tensor* batch = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 40, 2);  // w broadcast over it
    ggml_tensor* other_k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 48, 40);
    ggml_tensor* many = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
    ggml_tensor* short_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 63);
    ggml_tensor* bias16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 64);
    ggml_tensor* no_k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 0, 64);
    ggml_tensor* many_of_no_k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 0, 40);
    EXPECT_EQ(transcribe::blocked_f32_product(ctx, w8, many), nullptr);
    EXPECT_EQ(transcribe::blocked_f32_product(ctx, w, few), nullptr);
    EXPECT_EQ(transcribe::blocked_f32_product(ctx, w, batch), nullptr);
    EXPECT_EQ(transcribe::blocked_f32_product(ctx, w, other_k), nullptr);
    EXPECT_EQ(transcribe::blocked_f32_product(ctx, w, many, short_bias), nullptr);
    EXPECT_EQ(transcribe::blocked_f32_product(ctx, w, many, bias16), nullptr);
    // With no K the product has no slice to run.
    EXPECT_EQ(transcribe::blocked_f32_product(ctx, no_k, many_of_no_k), nullptr) << "no K";
    // Stacked weights: each must fit, and no more than three.
    const transcribe::WeightAndBias mixed[] = {{w, nullptr}, {w8, nullptr}};
    const transcribe::WeightAndBias four[] = {{w, nullptr}, {w, nullptr}, {w, nullptr}, {w, nullptr}};
    const transcribe::WeightAndBias short_biased[] = {{w, nullptr}, {w, short_bias}};
    EXPECT_EQ(transcribe::blocked_f32_products(ctx, mixed, many), nullptr);
    EXPECT_EQ(transcribe::blocked_f32_products(ctx, four, many), nullptr);
    EXPECT_EQ(transcribe::blocked_f32_products(ctx, short_biased, many), nullptr);
    const transcribe::WeightAndBias of_no_k[] = {{no_k, nullptr}};
    EXPECT_EQ(transcribe::blocked_f32_products(ctx, of_no_k, many_of_no_k), nullptr) << "stacked, no K";
    EXPECT_EQ(transcribe::blocked_f32_products(ctx, std::span(four, 3), few), nullptr);
    if (transcribe::cpu_kernels() != CpuKernels::portable) {
        EXPECT_NE(transcribe::blocked_f32_products(ctx, std::span(four, 3), many), nullptr);
    }
    if (transcribe::cpu_kernels() != CpuKernels::portable) {
        EXPECT_NE(transcribe::blocked_f32_product(ctx, w, many), nullptr);
    }
    {
        transcribe_test::ScopedEnv portable(transcribe::env::kCpuKernels, "portable");
        EXPECT_EQ(transcribe::blocked_f32_product(ctx, w, many), nullptr) << "held to the portable set";
    }
    ggml_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(KernelSets, BlockedProduct, ::testing::Values(CpuKernels::avx2, CpuKernels::avx512),
                         [](const ::testing::TestParamInfo<CpuKernels>& info) {
                             return std::string(transcribe::cpu_kernels_name(info.param));
                         });

}  // namespace
