// The weight product over F16 weights: its sums run in F32 whatever the CPU,
// also where ggml's half-precision vector arithmetic could take them. A
// residual or an activation taken in a product's last pass gives the bits of
// the nodes it replaces. The 1-D convolutions against direct loops, and the
// switches that choose their direct forms.
#include "engine/core/nn/graph_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/gelu.h"
#include "engine/core/nn/tensor_sum.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/testing/fake_devices.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-cpu.h"
#include "support/conformer_fixture.h"

namespace {

using engine_test::Case;

// The blocked product's kernel sets a test runs on: the CPU's widest, and
// the AVX2 one where that is wider.
std::vector<const char*> product_kernel_holds() {
    // The null entry means no hold. The tests hand it to ScopedEnv as it is and add "held to avx2"
    // to their trace only for the other entry, so the list has one or two entries and never none.
    std::vector<const char*> holds{nullptr};
    // On a CPU whose widest set is already AVX2, or that has neither, a second entry would only
    // repeat the first run.
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::avx512) holds.push_back("avx2");
    return holds;
}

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
        // Read back from the F16 tensors, so the reference sums use the rounded values the product
        // sees and not the normals that were drawn.
        const std::vector<float> wv = engine_test::tensor_values(w), xv = engine_test::tensor_values(x);
        ggml_tensor* y = transcribe::mul_mat_w(ctx, w, x);
        host.compute(y, 2);
        const std::vector<float> got = engine_test::tensor_values(y);
        // Checked with ASSERT because the loops below index got by t * OC + o: 6 values for one
        // column, 30 for five.
        ASSERT_EQ(got.size(), static_cast<size_t>(OC * columns));
        for (int64_t t = 0; t < columns; ++t) {
            for (int64_t o = 0; o < OC; ++o) {
                // size adds up the terms' magnitudes and scales the tolerance. The terms have
                // random signs, so sum itself can come out near zero, where a bound relative to it
                // would fail a correct product. The factor 1e-5 lies between the two error levels:
                // 2^-24 is about 6e-8 and 2^-11 about 4.9e-4.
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

// Each case builds one product node y, has add_residual take the addition into it, and then
// computes ggml's plain addition over the same y as the reference. The comparison is exact, so a
// fused pass that rounds in another order fails.
TEST(AddResidual, AProductsLastPassAddsTheResidualWithGgmlsBits) {
    struct Case {
        const char* name;
        int64_t k, oc, t, batch;
        // A scale of 1 builds no scale node. 0.5 is exact in binary, while 0.3 rounds at each
        // value, so it shows whether the fused pass scales first and adds the residual after, as
        // the two nodes do.
        float scale;
        bool relu;  // a product that finishes with a column bias and a ReLU
    };
    // Slices of K and row blocks on and off their sizes; a batch of inputs,
    // which takes one product over all its columns.
    const Case cases[] = {
        {"plain", 64, 40, 50, 1, 1.0f, false}, {"slices_and_half", 300, 70, 45, 1, 0.5f, false},
        {"batch", 96, 48, 33, 2, 0.5f, false}, {"inexact_scale", 64, 40, 40, 1, 0.3f, false},
        {"relu", 80, 32, 40, 1, 1.0f, true},
    };
    for (const char* held : product_kernel_holds()) {
        // The hold has to stand before cpu_kernels() is asked on the next line, and it lasts to
        // the end of the loop body, so the nodes are built and computed under the same kernel set.
        const transcribe_test::ScopedEnv hold(transcribe::env::kCpuKernels, held);
        // With the portable kernels the values are still compared, but the addition may stay a
        // node of its own.
        const bool fused_here = transcribe::cpu_kernels() != transcribe::CpuKernels::portable;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (held != nullptr ? ", held to avx2" : ""));
            engine_test::HostContext host(32u << 20);
            ggml_context* ctx = host.get();
            std::mt19937 rng(static_cast<uint32_t>(c.k + c.oc));
            ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.oc);
            ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.oc);
            // One value for each of the t columns, where bias has one for each of the oc rows.
            // Only the ReLU case uses it.
            ggml_tensor* column_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.t);
            ggml_tensor* h = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.t, c.batch);
            ggml_tensor* residual = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.oc, c.t, c.batch);
            for (ggml_tensor* t : {w, bias, column_bias, h, residual}) {
                engine_test::fill_normal(t, rng, 1.0f);
            }
            ggml_tensor* product;
            if (c.relu) {
                // The reshape to two dimensions keeps the element count only for a batch of 1,
                // which the ReLU case has; ggml asserts on a reshape that changes the count.
                product = transcribe::blocked_f32_product(ctx, w, ggml_reshape_2d(ctx, h, c.k, c.t), bias,
                                                          {column_bias, true, false});
                // The skip leaves the whole test, not just this case. The ReLU case stands last in
                // the table, so the cases before it have been compared by then.
                if (product == nullptr) {
                    GTEST_SKIP()
                        << "the blocked product needs AVX2 with FMA and F16C, or AVX-512 (this CPU has "
                        << transcribe::cpu_feature_names() << ")";
                }
                // The product here is two-dimensional, and the residual is given the same form.
                // Its values stay where they are, since a reshape is a view.
                residual = ggml_reshape_2d(ctx, residual, c.oc, c.t);
            } else {
                product = transcribe::linear(ctx, h, w, bias);
            }
            ggml_tensor* y = c.scale != 1.0f ? ggml_scale(ctx, product, c.scale) : product;
            ggml_tensor* got = transcribe::add_residual(ctx, residual, y);
            ASSERT_TRUE(ggml_are_same_shape(got, residual));
            if (fused_here) {
                EXPECT_NE(got->op, GGML_OP_ADD) << "the residual goes into the product";
            }
            host.compute(got, 3);
            // A copy of the values, so computing the reference below cannot change them.
            const std::vector<float> fused = engine_test::tensor_values(got);
            ggml_tensor* want = ggml_add(ctx, residual, y);
            host.compute(want, 3);
            EXPECT_EQ(fused, engine_test::tensor_values(want));
        }
    }
}

// The exact GELU and ggml's SiLU in a product's last pass give the bits of
// their own nodes over the finished product: row blocks whole and ragged
// (ggml's SiLU has a vector and a scalar loop), slices of K, a batch of
// inputs through one product.
TEST(ProductActivation, InTheProductsLastPassGivesTheNodesOwnBits) {
    // The rows of h are k long, those of the product oc long; t and batch count the columns.
    struct Case {
        int64_t k, oc, t, batch;
    };
    for (const char* held : product_kernel_holds()) {
        const transcribe_test::ScopedEnv hold(transcribe::env::kCpuKernels, held);
        const bool fused_here = transcribe::cpu_kernels() != transcribe::CpuKernels::portable;
        for (const bool gelu : {true, false}) {
            // 2048 and 48 are multiples of 16, while 70 leaves 6 over after four sixteens and 2
            // over after fours, so its rows end in a partial vector at any of these widths.
            for (const Case c : {Case{512, 2048, 50, 1}, Case{300, 70, 45, 1}, Case{96, 48, 33, 2}}) {
                SCOPED_TRACE(std::string(gelu ? "GELU, " : "SiLU, ") + std::to_string(c.oc) + " rows");
                engine_test::HostContext host(64u << 20);
                ggml_context* ctx = host.get();
                std::mt19937 rng(static_cast<uint32_t>(c.oc + 1));
                ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.oc);
                ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.oc);
                ggml_tensor* h = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.t, c.batch);
                for (ggml_tensor* t : {w, bias, h}) {
                    // The deviation of 0.3 keeps the activations' inputs near their curved part: a
                    // sum of 512 products of two such values has a deviation of 0.09 * sqrt(512),
                    // about 2. With 1.0 it would be about 23, where both functions are nearly zero
                    // or the identity.
                    engine_test::fill_normal(t, rng, 0.3f);
                }
                ggml_tensor* product = transcribe::linear(ctx, h, w, bias);
                ggml_tensor* got = gelu ? transcribe::gelu_erf(ctx, product) : transcribe::silu(ctx, product);
                if (fused_here) {
                    // A separate activation node would have the product as its first source, so
                    // this tells the fused form from it without naming the op that either kind of
                    // node uses.
                    EXPECT_NE(got->src[0], product) << "the activation goes into the product";
                }
                host.compute(got, 3);
                const std::vector<float> fused = engine_test::tensor_values(got);
                std::vector<float> want;
                if (gelu) {
                    // The product is computed without its activation, then the GELU runs in place
                    // over all its values as one stretch, 70 * 45 = 3150 for the second case. A
                    // value's result must therefore not depend on where in a row block it falls.
                    host.compute(product, 3);
                    want = engine_test::tensor_values(product);
                    transcribe::gelu_erf_rows(want.data(), want.data(), static_cast<int64_t>(want.size()));
                } else {
                    // Here ggml's own node is the reference and goes row by row, so the fused pass
                    // must give a row's last values what ggml's loop for the remainder gives them.
                    ggml_tensor* node = ggml_silu(ctx, product);
                    host.compute(node, 3);
                    want = engine_test::tensor_values(node);
                }
                EXPECT_EQ(fused, want);
            }
        }
    }
}

// Only the kind of node is looked at. Nothing is computed, which is why the tensors are never
// filled.
TEST(AddResidual, OtherAdditionsStayGgmls) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 50);
    ggml_tensor* y = transcribe::mul_mat_w(ctx, w, h);
    ggml_tensor* batch = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 40, 50, 2);  // y repeated over it
    ggml_tensor* wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 40, 50);      // another type
    ggml_tensor* plain = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 50);
    EXPECT_EQ(transcribe::add_residual(ctx, batch, y)->op, GGML_OP_ADD);
    EXPECT_EQ(transcribe::add_residual(ctx, wide, y)->op, GGML_OP_ADD);
    EXPECT_EQ(transcribe::add_residual(ctx, plain, plain)->op, GGML_OP_ADD);  // no product
    // ggml_scale_bias makes the same op as ggml_scale, with the constant kept in its parameters,
    // so looking at the op alone is not enough. For a product value of 2 it gives 0.5 * 2 + 1 = 2;
    // taken as a plain scale it would give 1.
    EXPECT_EQ(transcribe::add_residual(ctx, plain, ggml_scale_bias(ctx, y, 0.5f, 1.0f))->op, GGML_OP_ADD);
}

// A node computed into rows 3 .. 3 + T of a larger tensor that outlives the
// graph (an output kept, a cache): the node itself writes there with the
// bits it gives alone, the rows around are left as they were, and what it
// cannot write itself (memory the CPU may not write, or that the node reads)
// is copied by ggml.
TEST(ComputedInto, TheNodeWritesItsOutputInPlaceOfACopy) {
    // 3 rows before and 5 after the 36 written make 44, so a write that runs over either end lands
    // in memory the test inspects.
    constexpr int64_t K = 40, T = 36, kBefore = 3, kRows = kBefore + T + 5;
    // 7.5 is exact in F16 too, so the untouched values of the F16 case can be compared with it
    // directly.
    constexpr float kUntouched = 7.5f;
    enum class Node { layer_norm, product, sum, ggml_add };
    struct Case {
        const char* label;
        Node node;
        ggml_type dst_type;
        bool strided;    // dst's rows further apart than the node's
        bool on_device;  // dst's memory a device's, which the CPU cannot write
        bool reads_dst;  // the node's input is dst itself, holding x
        // GGML_OP_CUSTOM where the node takes over the destination itself, GGML_OP_CPY where ggml
        // copies a finished result.
        ggml_op expect;
    };
    const Case cases[] = {
        {"layer norm", Node::layer_norm, GGML_TYPE_F32, false, false, false, GGML_OP_CUSTOM},
        {"blocked product", Node::product, GGML_TYPE_F32, false, false, false, GGML_OP_CUSTOM},
        {"sum", Node::sum, GGML_TYPE_F32, false, false, false, GGML_OP_CUSTOM},
        {"ggml's addition", Node::ggml_add, GGML_TYPE_F32, false, false, false, GGML_OP_CPY},
        {"into F16", Node::sum, GGML_TYPE_F16, false, false, false, GGML_OP_CPY},
        {"into strided rows", Node::sum, GGML_TYPE_F32, true, false, false, GGML_OP_CPY},
        {"into a device's memory", Node::sum, GGML_TYPE_F32, false, true, false, GGML_OP_CPY},
        {"a layer norm of dst", Node::layer_norm, GGML_TYPE_F32, false, false, true, GGML_OP_CPY},
        // The product reads dst's columns laid out in tiles by a node before it.
        {"a product of dst", Node::product, GGML_TYPE_F32, false, false, true, GGML_OP_CUSTOM},
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 3}) {
            SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(threads) + " threads");
            engine_test::HostContext host(16u << 20);
            ggml_context* ctx = host.get();
            std::mt19937 rng(11);
            std::normal_distribution<float> normal(0.0f, 1.0f);
            ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, T);
            ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, K);
            ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, K);
            ggml_tensor* gain = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, K);
            for (ggml_tensor* t : {x, w, b, gain})
                for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = normal(rng);
            // Builds a new node on each call, so the one computed alone and the one placed into
            // dst are separate nodes of the same kind. The two additions add x to their input,
            // which gives 2x in either call, as dst holds x where it is the input.
            const auto make = [&](ggml_tensor* in) {
                switch (c.node) {
                    case Node::layer_norm:
                        return transcribe::layer_norm(ctx, in, gain, b);
                    case Node::product:
                        return transcribe::linear(ctx, in, w, b);
                    case Node::sum:
                        return transcribe::tensor_sum(ctx, in, x);
                    case Node::ggml_add:
                        break;
                }
                return ggml_add(ctx, in, x);
            };
            ggml_tensor* alone = make(x);
            host.compute(alone, threads);
            const std::vector<float> expected = engine_test::tensor_values(alone);

            // In the strided case a row of kept is 80 values wide and dst views the first 40 of
            // it: its rows start 320 bytes apart but fill only 160.
            ggml_tensor* kept = ggml_new_tensor_2d(ctx, c.dst_type, (c.strided ? 2 : 1) * K, kRows);
            for (int64_t i = 0; i < ggml_nelements(kept); ++i)
                ggml_set_f32_1d(kept, static_cast<int>(i), kUntouched);
            // The view starts 3 rows in, at byte 480 for F32 rows of 40 values, and takes kept's
            // row step, so it is contiguous only when kept is no wider than K.
            ggml_tensor* dst = ggml_view_2d(ctx, kept, K, T, kept->nb[1], kBefore * kept->nb[1]);
            // dst takes x's values, so the result expected is still the one computed from x alone.
            // What changes is that the node's output would land on its own input.
            if (c.reads_dst)
                for (int64_t t = 0; t < T; ++t)
                    for (int64_t k = 0; k < K; ++k)
                        ggml_set_f32_nd(dst, static_cast<int>(k), static_cast<int>(t), 0, 0,
                                        static_cast<const float*>(x->data)[t * K + k]);
            transcribe_test::DeviceHostBuffer device(false);
            // Set on kept, of which dst is a view, and before computed_into is called, since the
            // choice between writing and copying is made while the graph is built.
            if (c.on_device) kept->buffer = device.buffer();
            ggml_tensor* into = transcribe::computed_into(ctx, make(c.reads_dst ? dst : x), dst);
            kept->buffer = nullptr;  // its memory is the context's, as the CPU computes it
            EXPECT_EQ(into->op, c.expect);
            host.compute(into, threads);
            // Read through kept by row and column, not through the node's result, so this proves
            // the values arrived in rows 3 to 38 whatever the type or stride.
            std::vector<float> got;
            for (int64_t t = 0; t < T; ++t)
                for (int64_t k = 0; k < K; ++k)
                    got.push_back(
                        ggml_get_f32_nd(kept, static_cast<int>(k), static_cast<int>(kBefore + t), 0, 0));
            if (c.dst_type == GGML_TYPE_F32) {
                EXPECT_EQ(got, expected);
            } else {
                // The F16 destination holds each value rounded once, so the expected ones take the
                // same trip to F16 and back before the exact comparison.
                ASSERT_EQ(got.size(), expected.size());
                for (size_t i = 0; i < got.size(); ++i)
                    EXPECT_EQ(got[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(expected[i]))) << i;
            }
            // Counts changes in the 8 rows around dst and, in the strided case, in columns 40 to
            // 79 of dst's own rows: 320 values looked at for a plain destination, 2080 for the
            // strided one.
            int64_t changed = 0;
            for (int64_t r = 0; r < kRows; ++r)
                for (int64_t k = 0; k < kept->ne[0]; ++k)
                    if ((r < kBefore || r >= kBefore + T || k >= K) &&
                        ggml_get_f32_nd(kept, static_cast<int>(k), static_cast<int>(r), 0, 0) != kUntouched)
                        ++changed;
            EXPECT_EQ(changed, 0) << "values outside dst";
        }
    }
}

// Both tables check one order of precedence: "1" in the on switch wins even over "1" in the off
// switch, then "1" in the off switch turns the direct form off, and otherwise the default holds.
// "0" in the off switch does not count as set, nor does an empty string in either.
TEST(ConvSwitches, DirectPointwiseAndDirectChoice) {
    struct Row {
        const char* on;
        const char* off;
        const char* backend;
        bool pointwise;
    };
    // With neither switch in force the backend's name decides: of those listed only Vulkan0 gives
    // false, and a null name gives true like the CPU.
    const Row rows[] = {
        {nullptr, nullptr, "CPU", true},
        {nullptr, nullptr, "Metal", true},
        {nullptr, nullptr, "Vulkan0", false},
        {nullptr, nullptr, nullptr, true},
        {nullptr, "1", "CPU", false},
        {"1", "1", "Vulkan0", true},
        {"0", nullptr, "Vulkan0", false},
        {nullptr, "0", "CPU", true},
        {"", "", "CPU", true},
    };
    for (const Row& r : rows) {
        const transcribe_test::ScopedEnv on(transcribe::env::kConvDirectPw, r.on);
        const transcribe_test::ScopedEnv off(transcribe::env::kConvNoDirectPw, r.off);
        EXPECT_EQ(transcribe::use_direct_pointwise_conv(r.backend), r.pointwise)
            << (r.on ? r.on : "-") << " " << (r.off ? r.off : "-") << " " << (r.backend ? r.backend : "null");
    }

    // Here the caller passes the default as def, in place of a backend's name.
    struct Choice {
        const char* on;
        const char* off;
        bool def;
        bool expect;
    };
    const Choice choices[] = {
        {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {nullptr, "1", true, false},
        {"1", "1", false, true},        {"0", nullptr, false, false},     {nullptr, "0", true, true},
    };
    for (const Choice& ch : choices) {
        const transcribe_test::ScopedEnv on(transcribe::env::kConvDirectDw, ch.on);
        const transcribe_test::ScopedEnv off(transcribe::env::kConvNoDirectDw, ch.off);
        // Takes the names of the variables, not their values, so the two guards above must be in
        // place before the call.
        EXPECT_EQ(transcribe::conv_direct_choice(transcribe::env::kConvDirectDw,
                                                 transcribe::env::kConvNoDirectDw, ch.def),
                  ch.expect);
    }
}

// The convolution helpers against direct loops: stride, padding, dilation.
TEST(ConvHelpers, ConvolutionsMatchDirectLoops) {
    // This is engine_test's Case; the structs of the same name above are local to their tests.
    Case c(3);
    constexpr int64_t kT = 11, kIc = 3, kOc = 5, kK = 3;
    for (int64_t n : {1, 2}) {
        ggml_tensor* k = c.rand("k", GGML_TYPE_F32, {kK, kIc, kOc}, 0.5f);
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kT, kIc, n}, 1.0f);
        // Stride 2, padding 1 and dilation 2, as the direct loop's index to * 2 - 1 + kk * 2
        // shows.
        ggml_tensor* y = transcribe::conv1d_im2col(c.ctx(), k, x, 2, 1, 2);
        // One kernel for each input channel, so the middle dimension is 1. The call below uses
        // stride 2, padding 2 and no dilation.
        ggml_tensor* kd = c.rand("kd", GGML_TYPE_F32, {kK, 1, kIc}, 0.5f);
        ggml_tensor* yd = transcribe::conv1d_depthwise(c.ctx(), kd, x, 2, 2, 1);
        c.compute(y);
        c.compute(yd);
        const auto kv = engine_test::tensor_values(k), xv = engine_test::tensor_values(x);
        const auto kdv = engine_test::tensor_values(kd);
        // The dilated kernel spans 2 * (3 - 1) + 1 = 5 inputs, so the length is (11 + 2 - 4 - 1) /
        // 2 + 1 = 5.
        const int64_t t_out = (kT + 2 - 2 * (kK - 1) - 1) / 2 + 1;
        ASSERT_EQ(y->ne[0], t_out);
        ASSERT_EQ(y->ne[1], kOc);
        ASSERT_EQ(y->ne[2], n);
        const auto yv = engine_test::tensor_values(y);
        // Stands for the zero padding: a position outside the input reads as 0. Output 0 of the
        // dilated convolution takes inputs -1, 1 and 3, and output 4 takes 7, 9 and 11, so both
        // ends meet the padding.
        auto xat = [&](int64_t b, int64_t ic, int64_t ti) {
            return (ti < 0 || ti >= kT) ? 0.0f : xv[static_cast<size_t>((b * kIc + ic) * kT + ti)];
        };
        for (int64_t b = 0; b < n; ++b)
            for (int64_t oc = 0; oc < kOc; ++oc)
                for (int64_t to = 0; to < t_out; ++to) {
                    float acc = 0.0f;
                    // Every input channel adds to each output channel, 3 * 3 = 9 terms. The helper
                    // may add them in another order than this loop, hence a tolerance and not
                    // equality.
                    for (int64_t ic = 0; ic < kIc; ++ic)
                        for (int64_t kk = 0; kk < kK; ++kk)
                            acc += kv[static_cast<size_t>((oc * kIc + ic) * kK + kk)] *
                                   xat(b, ic, to * 2 - 1 + kk * 2);
                    EXPECT_NEAR(yv[static_cast<size_t>((b * kOc + oc) * t_out + to)], acc, 1e-4f);
                }
        // (11 + 4 - 3) / 2 + 1 = 7. The last output takes inputs 10, 11 and 12, of which only 10
        // exists, and the first takes -2, -1 and 0.
        const int64_t td = (kT + 4 - kK) / 2 + 1;
        ASSERT_EQ(yd->ne[0], td);
        const auto ydv = engine_test::tensor_values(yd);
        for (int64_t b = 0; b < n; ++b)
            for (int64_t ch = 0; ch < kIc; ++ch)
                for (int64_t to = 0; to < td; ++to) {
                    float acc = 0.0f;
                    // No sum over channels here: output channel ch reads only input channel ch,
                    // with the kernel that starts at ch * 3.
                    for (int64_t kk = 0; kk < kK; ++kk)
                        acc += kdv[static_cast<size_t>(ch * kK + kk)] * xat(b, ch, to * 2 - 2 + kk);
                    EXPECT_NEAR(ydv[static_cast<size_t>((b * kIc + ch) * td + to)], acc, 1e-4f);
                }
    }
}

}  // namespace
