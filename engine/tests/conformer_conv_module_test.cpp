// The conformer's convolution module against the same steps taken one node
// at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/nn/conformer.h"
#include "engine/core/nn/conv1d_channels_first.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/testing/tensor_compare.h"
#include "support/conformer_fixture.h"

namespace {

using namespace transcribe::conformer;
using engine_test::Case;
using engine_test::kD;
using engine_test::kKernel;
using engine_test::random_layer;
using engine_test::test_layer_options;

// The convolution module whose gated node writes the second pointwise
// product's columns itself: the bits of the gated node's output laid out by
// the product, alone and over a batch, with neither the gated output nor its
// layout computed.
TEST(ConformerConvModule, GatedOutputWrittenAsTheProductsColumnsKeepsEveryBit) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD;
    for (const int64_t batch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "B " << batch);
        Case c(95);
        const LayerWeights w = random_layer(c, GGML_TYPE_F32);
        LayerOptions o = test_layer_options();
        o.conv_flags = ConvFlags{{1, 1, 0, 0}};
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, 50, batch}, 1.0f);
        ggml_tensor* got = conv_module(c.ctx(), x, w, o);
        // The same steps with the gated output laid out by the product.
        ggml_tensor* y = transcribe::linear(c.ctx(), x, ggml_reshape_2d(c.ctx(), w.pw1_w, d, 2 * d), w.pw1_b);
        ggml_tensor* g =
            transcribe::gated_depthwise_silu(c.ctx(), w.dw_w, y, kKernel / 2, w.dw_b, w.bn_scale, w.bn_shift);
        ASSERT_NE(g, nullptr);
        ggml_tensor* want = transcribe::linear(c.ctx(), g, ggml_reshape_2d(c.ctx(), w.pw2_w, d, d), w.pw2_b);
        ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(graph, got);
        // One layout of columns, x's for the first product.
        int written = 0, laid_out = 0;
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            const std::string name = ggml_get_name(ggml_graph_node(graph, i));
            written += name == "gated depthwise conv as columns" ? 1 : 0;
            laid_out += name == "f32 product columns" ? 1 : 0;
            EXPECT_NE(name, "gated depthwise conv");
        }
        EXPECT_EQ(written, 1);
        EXPECT_EQ(laid_out, 1);
        engine_test::compute_on_cpu(c.ctx(), graph, 3);
        ggml_cgraph* want_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(want_graph, want);
        engine_test::compute_on_cpu(c.ctx(), want_graph, 3);
        const std::vector<float> want_values = engine_test::tensor_values(want);
        for (const int threads : {1, 3, 8}) {
            engine_test::compute_on_cpu(c.ctx(), graph, threads);
            EXPECT_EQ(engine_test::tensor_values(got), want_values) << threads << " threads";
        }
    }
}

}  // namespace
