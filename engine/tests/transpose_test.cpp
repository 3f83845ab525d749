// The tiled transpose against ggml's copy of a transposed view: sizes that
// fill no tile, several planes, and thread counts that do and do not divide
// the tiles.
#include "engine/core/nn/transpose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/testing/tensor_compare.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

// Each case runs in a fresh context under every thread count, so no tensor or graph carries over
// from one run to the next.
TEST(Transpose, GivesGgmlsCopyOfTheTransposedView) {
    struct Case {
        int64_t a, b, c, d;
    };
    const Case cases[] = {{1, 1, 1, 1}, {37, 5, 1, 1}, {3001, 128, 1, 1}, {64, 33, 3, 2}, {31, 1, 2, 1}};
    for (const Case& c : cases) {
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message()
                         << c.a << "x" << c.b << "x" << c.c << "x" << c.d << ", " << threads << " threads");
            engine_test::HostContext g(64u << 20);
            ggml_context* ctx = g.get();
            ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.a, c.b, c.c, c.d);
            auto* xs = static_cast<float*>(x->data);
            // The sine of the index gives neighbouring elements different values, so an element
            // copied to the wrong place shows in the comparison.
            for (int64_t i = 0; i < ggml_nelements(x); ++i) xs[i] = std::sin(static_cast<float>(i) * 0.173f);
            ggml_tensor* got = transposed(ctx, x);
            ggml_tensor* want = ggml_cont(ctx, ggml_transpose(ctx, x));
            // If transposed() fell back to ggml's own copy, the comparison below would hold ggml
            // against itself and prove nothing.
            ASSERT_NE(got->op, GGML_OP_CONT);
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, got);
            // Both results hang off one graph, so a single computation fills them from the same x.
            ggml_build_forward_expand(graph, want);
            ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
            // The values are compared as flat lists, which could not tell 37x5 from 5x37.
            ASSERT_TRUE(ggml_are_same_shape(got, want));
            EXPECT_EQ(engine_test::tensor_values(got), engine_test::tensor_values(want));
        }
    }
}

}  // namespace
}  // namespace transcribe
