// The vectorised sigmoid gate against the C library's exponential in double
// precision, alone and as a graph node over the two halves of one tensor.
#include "engine/core/nn/sigmoid_gate.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "ggml-cpu.h"

namespace transcribe {
namespace {

TEST(SigmoidGate, MatchesTheExponentialAcrossTheRange) {
    std::vector<float> b;
    for (float x = -30.0f; x <= 30.0f; x += 0.00731f) b.push_back(x);
    for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 87.5f, -87.5f, 100.0f, -100.0f, 1e30f, -1e30f})
        b.push_back(x);
    std::vector<float> a(b.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = 1.0f + 0.25f * std::sin(static_cast<float>(i));
    std::vector<float> out(b.size());
    sigmoid_gate_rows(a.data(), b.data(), out.data(), static_cast<int64_t>(b.size()));
    for (size_t i = 0; i < b.size(); ++i) {
        const double want = a[i] / (1.0 + std::exp(-static_cast<double>(b[i])));
        // Past e^±87 the exponent is held there: σ is then within 1e-38 of 0 or 1.
        EXPECT_NEAR(out[i], want, 1e-37 + 4e-7 * std::fabs(want)) << "b = " << b[i];
    }
}

TEST(SigmoidGate, VectorLoopGivesThePlainLoopsBits) {
    if (cpu_kernels() == CpuKernels::portable) GTEST_SKIP() << "no AVX2 on this CPU";
    // Both clamps, the rounding of the exponent's integer part at every
    // fraction, zeros and infinities; a count that leaves a tail.
    std::vector<float> b;
    for (float x = -95.0f; x <= 95.0f; x += 0.00317f) b.push_back(x);
    for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 87.0f, -87.0f, 88.0f, -88.0f, 1e30f, -1e30f, INFINITY,
                    -INFINITY, 0.5f * 0.693145751953125f, -0.5f * 0.693145751953125f})
        b.push_back(x);
    b.push_back(1.0f);
    std::vector<float> a(b.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = 3.0f * std::sin(static_cast<float>(i) * 0.61f);
    std::vector<float> vector(b.size()), plain(b.size());
    const auto n = static_cast<int64_t>(b.size());
    sigmoid_gate_rows(a.data(), b.data(), vector.data(), n, CpuKernels::avx2);
    sigmoid_gate_rows(a.data(), b.data(), plain.data(), n, CpuKernels::portable);
    for (size_t i = 0; i < b.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(vector[i]), std::bit_cast<uint32_t>(plain[i])) << "b = " << b[i];
}

TEST(SigmoidGate, GraphNodeOverBothHalvesOfATensorMatchesTheRowsOnAnyThreadCount) {
    // [2d, n] halved along dim 0 (rows of the views are strided) and [w, 2d]
    // halved along dim 1, with row counts that do and do not divide.
    for (int dim : {0, 1}) {
        for (int64_t n : {1, 7, 301}) {
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message() << "dim " << dim << ", n " << n << ", " << threads);
                ggml_init_params p{};
                p.mem_size = 16 * 1024 * 1024;
                ggml_context* ctx = ggml_init(p);
                const int64_t d = 48;
                ggml_tensor* y = dim == 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * d, n)
                                          : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 2 * d);
                auto* ys = static_cast<float*>(y->data);
                for (int64_t i = 0; i < ggml_nelements(y); ++i)
                    ys[i] = std::sin(static_cast<float>(i) * 0.37f) * 6.0f;
                ggml_tensor* a;
                ggml_tensor* b;
                if (dim == 0) {
                    a = ggml_view_2d(ctx, y, d, n, y->nb[1], 0);
                    b = ggml_view_2d(ctx, y, d, n, y->nb[1], static_cast<size_t>(d) * y->nb[0]);
                } else {
                    a = ggml_view_2d(ctx, y, n, d, y->nb[1], 0);
                    b = ggml_view_2d(ctx, y, n, d, y->nb[1], static_cast<size_t>(d) * y->nb[1]);
                }
                ggml_tensor* out = sigmoid_gate(ctx, a, b);
                ASSERT_TRUE(ggml_is_contiguous(out));
                ASSERT_TRUE(ggml_are_same_shape(out, a));
                ggml_cgraph* g = ggml_new_graph(ctx);
                ggml_build_forward_expand(g, out);
                ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, threads), GGML_STATUS_SUCCESS);
                const auto* os = static_cast<const float*>(out->data);
                for (int64_t r = 0; r < a->ne[1]; ++r) {
                    const auto* ar =
                        reinterpret_cast<const float*>(static_cast<const char*>(a->data) + r * a->nb[1]);
                    const auto* br =
                        reinterpret_cast<const float*>(static_cast<const char*>(b->data) + r * b->nb[1]);
                    std::vector<float> want(static_cast<size_t>(a->ne[0]));
                    sigmoid_gate_rows(ar, br, want.data(), a->ne[0]);
                    for (int64_t i = 0; i < a->ne[0]; ++i)
                        ASSERT_EQ(os[r * a->ne[0] + i], want[static_cast<size_t>(i)]) << r << " " << i;
                }
                ggml_free(ctx);
            }
        }
    }
}

}  // namespace
}  // namespace transcribe
