// Two tensors added in one pooled node: ggml's bits on its threads and on
// the helper pool, with rows read through their strides, and the tensors it
// leaves to ggml's addition.
#include "engine/core/nn/tensor_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/core/runtime/work_pool.h"
#include "engine/testing/tensor_compare.h"

namespace {

// x + y over random x [n, rows, 2] and y, a view of every other row of a
// table twice as long when strided, by the node or by ggml's addition.
std::vector<float> sum(int64_t n, int64_t rows, bool strided, bool ours, int threads,
                       transcribe::WorkPool* pool) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    std::mt19937 rng(static_cast<uint32_t>(n * 31 + rows));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n, rows, 2);
    ggml_tensor* table = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n, (strided ? 2 : 1) * rows, 2);
    for (ggml_tensor* t : {x, table})
        for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = normal(rng);
    ggml_tensor* y =
        strided ? ggml_view_3d(ctx, table, n, rows, 2, 2 * table->nb[1], table->nb[2], 0) : table;
    ggml_tensor* s = ours ? transcribe::tensor_sum(ctx, x, y) : ggml_add(ctx, x, y);
    if (ours && s->op != GGML_OP_CUSTOM) return {};
    transcribe::WorkPoolScope scope(pool);
    host.compute(s, threads);
    return engine_test::tensor_values(s);
}

TEST(TensorSum, GivesGgmlsBitsOnAnyThreadsAndOnThePool) {
    transcribe::WorkPool pool(3);
    struct Case {
        int64_t n, rows;
        bool strided;
    };
    // Rows fewer than the parts, a row count the parts do not divide, rows
    // read a stride apart.
    const Case cases[] = {{5, 1, false}, {37, 29, false}, {64, 150, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " rows=" + std::to_string(c.rows) +
                     (c.strided ? " strided" : ""));
        const std::vector<float> ggml = sum(c.n, c.rows, c.strided, false, 1, nullptr);
        ASSERT_EQ(ggml.size(), static_cast<size_t>(c.n * c.rows * 2));
        for (const int threads : {1, 3, 8})
            EXPECT_EQ(sum(c.n, c.rows, c.strided, true, threads, nullptr), ggml) << threads << " threads";
        EXPECT_EQ(sum(c.n, c.rows, c.strided, true, 1, &pool), ggml) << "on the pool";
    }
}

TEST(TensorSum, LeavesOtherTensorsToGgml) {
    engine_test::HostContext host(1u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4);
    ggml_tensor* half = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4);
    ggml_tensor* row = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 1);  // broadcast down x
    ggml_tensor* across = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 8));
    EXPECT_EQ(transcribe::tensor_sum(ctx, x, half)->op, GGML_OP_ADD);
    EXPECT_EQ(transcribe::tensor_sum(ctx, x, row)->op, GGML_OP_ADD);
    EXPECT_EQ(transcribe::tensor_sum(ctx, x, ggml_cont(ctx, across))->op, GGML_OP_CUSTOM);
    EXPECT_EQ(transcribe::tensor_sum(ctx, x, across)->op, GGML_OP_ADD);
}

}  // namespace
