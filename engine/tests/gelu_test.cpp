// The vectorised exact GELU against the error function of the C library,
// alone and as a graph node on the CPU back end.
#include "engine/core/nn/gelu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ggml-cpu.h"

namespace transcribe {
namespace {

// Computed in double, so the reference's own rounding is far below the tolerance of the float
// results checked against it.
double exact(double x) {
    return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

TEST(GeluErf, MatchesTheErrorFunctionAcrossTheRange) {
    std::vector<float> in;
    for (float x = -12.0f; x <= 12.0f; x += 0.0137f) in.push_back(x);
    // Signed zeros, tiny values and far tails lie outside the sweep; in the tails the result must
    // settle at x or at 0.
    for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 40.0f, -40.0f, 1e4f, -1e4f}) in.push_back(x);
    std::vector<float> out(in.size());
    gelu_erf_rows(in.data(), out.data(), static_cast<int64_t>(in.size()));
    for (size_t i = 0; i < in.size(); ++i) {
        const double want = exact(in[i]);
        // The absolute part covers results near zero, the relative part large ones: at x = 1e4 the
        // allowance is about 0.01, where neighbouring floats are already about 0.001 apart.
        EXPECT_NEAR(out[i], want, 1e-6 + 1e-6 * std::fabs(want)) << "x = " << in[i];
    }
}

// Results are compared for equality, not closeness, so a value may not depend on where the thread
// split falls. A length of 1 on 8 threads also leaves most threads without work.
TEST(GeluErf, GraphNodeSplitsRowsOverThreadsLikeOneCall) {
    // Lengths that do and do not divide among the threads.
    for (int64_t n : {1, 17, 1000, 4099}) {
        for (int threads : {1, 3, 8}) {
            ggml_init_params p{};
            // The other fields stay zero, so no_alloc is false and x->data can be filled at once.
            // The pool must also hold the graph and the work buffer of the compute call.
            p.mem_size = 16 * 1024 * 1024;
            ggml_context* ctx = ggml_init(p);
            ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            auto* xs = static_cast<float*>(x->data);
            for (int64_t i = 0; i < n; ++i) xs[i] = std::sin(static_cast<float>(i) * 0.37f) * 5.0f;
            ggml_tensor* y = gelu_erf(ctx, x);
            ggml_cgraph* g = ggml_new_graph(ctx);
            ggml_build_forward_expand(g, y);
            ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
            std::vector<float> want(static_cast<size_t>(n));
            gelu_erf_rows(xs, want.data(), n);
            const auto* ys = static_cast<const float*>(y->data);
            for (int64_t i = 0; i < n; ++i) ASSERT_EQ(ys[i], want[static_cast<size_t>(i)]) << n << " " << i;
            ggml_free(ctx);
        }
    }
}

}  // namespace
}  // namespace transcribe
