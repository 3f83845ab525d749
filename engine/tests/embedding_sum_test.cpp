// A decoder's input rows looked up and added in one node: the bits of
// ggml's two look-ups and addition for each table type, on any thread
// count, and the shapes it leaves to ggml.
#include "engine/core/nn/embedding_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/testing/tensor_compare.h"

namespace {

// table[ids] + positions[position_ids] of random tables of `rows` rows of d,
// the token table stored as `type`, by the node or by ggml's three.
std::vector<float> embedding(ggml_type type, int64_t d, const std::vector<int32_t>& ids,
                             const std::vector<int32_t>& position_ids, bool ours, int threads) {
    constexpr int64_t kRows = 11;
    engine_test::HostContext host(8u << 20);
    ggml_context* ctx = host.get();
    std::mt19937 rng(static_cast<uint32_t>(d));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> values(static_cast<size_t>(d * kRows));
    ggml_tensor* table = ggml_new_tensor_2d(ctx, type, d, kRows);
    for (float& v : values) v = normal(rng);
    ggml_quantize_chunk(type, values.data(), table->data, 0, kRows, d, nullptr);
    ggml_tensor* positions = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, kRows);
    for (int64_t i = 0; i < d * kRows; ++i) static_cast<float*>(positions->data)[i] = 0.1f * normal(rng);
    const auto n = static_cast<int64_t>(ids.size());
    ggml_tensor* id = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_tensor* position_id = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    for (int64_t i = 0; i < n; ++i) {
        static_cast<int32_t*>(id->data)[i] = ids[static_cast<size_t>(i)];
        static_cast<int32_t*>(position_id->data)[i] = position_ids[static_cast<size_t>(i)];
    }
    ggml_tensor* y =
        ours ? transcribe::embedding_sum(ctx, table, id, positions, position_id)
             : ggml_add(ctx, ggml_get_rows(ctx, table, id), ggml_get_rows(ctx, positions, position_id));
    if (ours && y->op != GGML_OP_CUSTOM) return {};
    host.compute(y, threads);
    return engine_test::tensor_values(y);
}

TEST(EmbeddingSum, GivesTheBitsOfTheLookUpsAndTheAddition) {
    struct Case {
        ggml_type type;
        int64_t d;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, 37}, {GGML_TYPE_F16, 37}, {GGML_TYPE_Q8_0, 96}, {GGML_TYPE_Q5_K, 512}};
    const std::vector<int32_t> one_id = {7}, one_position = {3};
    const std::vector<int32_t> ids = {10, 0, 7}, position_ids = {0, 10, 4};
    for (const Case& c : cases) {
        for (const bool three : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(c.type)) + (three ? ", three rows" : ", one row"));
            const auto& i = three ? ids : one_id;
            const auto& p = three ? position_ids : one_position;
            const std::vector<float> apart = embedding(c.type, c.d, i, p, false, 1);
            ASSERT_EQ(apart.size(), static_cast<size_t>(c.d) * i.size());
            for (const int threads : {1, 3, 8})
                EXPECT_EQ(embedding(c.type, c.d, i, p, true, threads), apart) << threads << " threads";
        }
    }
}

// Tables of several matrices, looked up by ids in two dimensions, take ggml's nodes.
TEST(EmbeddingSum, LeavesOtherShapesToGgml) {
    engine_test::HostContext host(1u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* table = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 4, 2);
    ggml_tensor* ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2);
    EXPECT_EQ(transcribe::embedding_sum(ctx, table, ids, table, ids)->op, GGML_OP_ADD);
}

}  // namespace
