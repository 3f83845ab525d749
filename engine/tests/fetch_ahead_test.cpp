// A step's nodes linked to the product after them, whose weights their
// threads fetch while they wait: each few-column product and one-row
// attention points at the next few-column product, nothing else is touched,
// and the linked graph computes the same bits.
#include "engine/core/nn/fetch_ahead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/vector_product.h"
#include "engine/testing/tensor_compare.h"

namespace {

constexpr int64_t kHead = 64, kHeads = 8, kD = kHead * kHeads, kKeys = 150;

ggml_tensor* random_tensor(ggml_context* ctx, std::mt19937& rng, int64_t n0, int64_t n1, int64_t n2 = 1) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n0, n1, n2);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    auto* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = normal(rng);
    return t;
}

TEST(FetchAhead, LinksEachStepNodeToTheNextProductAndChangesNoValue) {
    engine_test::HostContext host(64u << 20);
    ggml_context* ctx = host.get();
    std::mt19937 rng(7);
    // A query product, the attention over it, the out-projection, ggml's own
    // addition, and a last product of three times the rows.
    ggml_tensor* x = random_tensor(ctx, rng, kD, 1);
    ggml_tensor* query = transcribe::vector_product(ctx, random_tensor(ctx, rng, kD, kD), x);
    ggml_tensor* attention = transcribe::flash_attention(
        ctx, ggml_reshape_3d(ctx, query, kHead, 1, kHeads), random_tensor(ctx, rng, kHead, kKeys, kHeads),
        random_tensor(ctx, rng, kHead, kKeys, kHeads), nullptr, 1.0f / std::sqrt(static_cast<float>(kHead)));
    ggml_tensor* out = transcribe::vector_product(ctx, random_tensor(ctx, rng, kD, kD),
                                                  ggml_reshape_2d(ctx, attention, kD, 1));
    ggml_tensor* added = ggml_add(ctx, out, x);
    ggml_tensor* last = transcribe::vector_product(ctx, random_tensor(ctx, rng, kD, 3 * kD), added);
    ASSERT_NE(query, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(transcribe::is_query_attention(attention));
    EXPECT_FALSE(transcribe::is_query_attention(query));

    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, last);
    engine_test::compute_on_cpu(ctx, graph, 3);
    const std::vector<float> unlinked = engine_test::tensor_values(last);
    uint8_t added_params[GGML_MAX_OP_PARAMS];
    std::memcpy(added_params, added->op_params, sizeof added_params);

    transcribe::fetch_ahead(graph);
    EXPECT_EQ(transcribe::next_product(query), out) << "past the attention, to the next product";
    EXPECT_EQ(transcribe::next_product(attention), out);
    EXPECT_EQ(transcribe::next_product(out), last) << "past ggml's own node";
    EXPECT_EQ(transcribe::next_product(last), nullptr);
    EXPECT_EQ(std::memcmp(added_params, added->op_params, sizeof added_params), 0) << "ggml's node untouched";
    for (const int threads : {1, 3, 6}) {
        engine_test::compute_on_cpu(ctx, graph, threads);
        EXPECT_EQ(engine_test::tensor_values(last), unlinked) << threads << " threads";
    }
}

}  // namespace
