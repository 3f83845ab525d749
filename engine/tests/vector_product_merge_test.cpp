// The few-column product that takes on the merge of the one-row attention it
// reads: the merge node's bits on any thread count, on the pool and taken
// over, a product made again where another stood, and the merge a thread
// forgets once it claims nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/vector_product.h"
#include "engine/core/runtime/pooled_node.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/tensor_compare.h"
#include "support/vector_product_fixture.h"

namespace {

using engine_test::kRows;
using engine_test::Operands;
using engine_test::random_operands;
using engine_test::taken_over;
using engine_test::tensors_of;

// A one-row attention of heads heads over keys random keys and values, its
// output as one column of k_width values; masked(h, j) masks key j of head h.
// The caller fills the query.
struct OneRowAttention {
    ggml_tensor* q;
    ggml_tensor* out;
};
OneRowAttention one_row_attention(ggml_context* ctx, int64_t k_width, int64_t heads, int64_t keys,
                                  std::mt19937& rng, const std::function<bool(int64_t, int64_t)>& masked) {
    const int64_t dv = k_width / heads;
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dv, 1, heads);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dv, keys, heads);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dv, keys, heads);
    ggml_tensor* mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, keys, 1, heads);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (ggml_tensor* t : {k, v})
        for (int64_t i = 0; i < ggml_nelements(t); ++i) static_cast<float*>(t->data)[i] = normal(rng);
    for (int64_t h = 0; h < heads; ++h)
        for (int64_t j = 0; j < keys; ++j)
            static_cast<ggml_fp16_t*>(mask->data)[h * keys + j] =
                ggml_fp32_to_fp16(masked(h, j) ? -INFINITY : 0.0f);
    ggml_tensor* a =
        transcribe::flash_attention(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(dv)));
    return {q, ggml_reshape_2d(ctx, a, k_width, 1)};
}

// w·a + bias (then plus a residual when `plus`), a the output of one query
// row's attention over `keys` keys of `heads` heads as wide as w's rows
// share out: the attention's blocks merged in the product's own pass when
// `fuse` and the blocks are few enough for it, else by the attention's own
// merge node. The mask leaves out the first block's keys (a block that gives
// no part to merge), every seventh key after, and every key of head
// `masked_head` (none where -1). Three computations, each with a query of
// its own, one after another: their outputs, or none where the node did not
// merge as `merges` says.
std::vector<float> over_attention(const Operands& o, ggml_type type, int64_t heads, int64_t keys,
                                  int64_t masked_head, bool plus, bool fuse, bool merges, int threads,
                                  transcribe::WorkPool* pool = nullptr,
                                  transcribe::WorkPool* chain = nullptr) {
    engine_test::HostContext host(32u << 20);
    ggml_context* ctx = host.get();
    const auto [w, x, bias] = tensors_of(ctx, o, type, 1, true);
    std::mt19937 rng(static_cast<uint32_t>(heads + keys));
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto [q, a] = one_row_attention(ctx, o.k, heads, keys, rng, [&](int64_t h, int64_t j) {
        return h == masked_head || j < 64 || j % 7 == 3;
    });
    // The copy keeps the product from finding the merge to take on.
    ggml_tensor* y = transcribe::vector_product(ctx, w, fuse ? a : ggml_cont(ctx, a), bias);
    if (y == nullptr || (y->src[1] == a->view_src->src[0]) != merges) return {};
    if (plus) {
        ggml_tensor* residual = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.rows, 1);
        for (int64_t i = 0; i < o.rows; ++i)
            static_cast<float*>(residual->data)[i] = 37.0f * o.x[static_cast<size_t>(i) % o.x.size()];
        y = transcribe::vector_product_plus(ctx, y, residual);
        if (y == nullptr) return {};
    }
    transcribe::WorkPoolScope scope(pool);
    std::vector<float> out;
    for (int computation = 0; computation < 3; ++computation) {
        for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = normal(rng);
        std::memset(y->data, 0, ggml_nbytes(y));
        std::vector<float> values;
        if (chain != nullptr) {
            // The attention's blocks first, then the product's items.
            host.compute(y->src[1], 1);
            values = taken_over(y, *chain);
        } else {
            host.compute(y, threads);
            values = engine_test::tensor_values(y);
        }
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

// A step's attention output merged by the product that reads it, with the
// merge node's bits on any thread count and computation after computation,
// with a finish after, over heads of odd widths, a head without a key, and
// key spans that end inside a block; attentions of many blocks keep their
// merge node, with the same bits.
TEST(VectorProduct, MergesTheAttentionItReadsWithTheBitsOfTheMergeNode) {
    transcribe::WorkPool pool(2), alone(0), wide(7);
    struct Case {
        ggml_type type;
        int64_t k, heads, keys, masked_head;
        bool merges;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, 60, 3, 150, -1, true},    {GGML_TYPE_F32, 52, 4, 64 + 5, 2, true},
        {GGML_TYPE_Q8_0, 96, 4, 200, 0, true},    {GGML_TYPE_Q5_K, 512, 8, 256, 7, true},
        {GGML_TYPE_Q5_K, 512, 8, 1500, 3, false},
    };
    for (const Case& c : cases) {
        for (const bool plus : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(c.type)) + ", " + std::to_string(c.heads) + " heads of " +
                         std::to_string(c.k / c.heads) + ", " + std::to_string(c.keys) + " keys" +
                         (plus ? ", plus a residual" : ""));
            const Operands o = random_operands(c.k, 1, static_cast<uint32_t>(c.k + c.keys), kRows);
            const std::vector<float> apart =
                over_attention(o, c.type, c.heads, c.keys, c.masked_head, plus, false, false, 3);
            ASSERT_EQ(apart.size(), static_cast<size_t>(3 * kRows));
            for (const int threads : {1, 3, 8})
                EXPECT_EQ(
                    over_attention(o, c.type, c.heads, c.keys, c.masked_head, plus, true, c.merges, threads),
                    apart)
                    << threads << " threads";
            EXPECT_EQ(
                over_attention(o, c.type, c.heads, c.keys, c.masked_head, plus, true, c.merges, 1, &pool),
                apart)
                << "on the pool";
            for (transcribe::WorkPool* p : {&alone, &pool, &wide})
                EXPECT_EQ(over_attention(o, c.type, c.heads, c.keys, c.masked_head, plus, true, c.merges, 1,
                                         nullptr, p),
                          apart)
                    << "taken over on a pool of " << p->threads();
        }
    }
}

// A graph made again in a reset context puts its nodes where the last one's
// were (a decoder's step graph made anew for each window): the product made
// there merges its own attention's blocks, never a merge a thread kept from
// the node that stood there before.
TEST(VectorProduct, AProductMadeAgainWhereAnotherStoodMergesItsOwnBlocks) {
    transcribe::WorkPool pool(2);
    const Operands o = random_operands(96, 1, 11, kRows);
    constexpr int64_t kHeads = 4, kKeys = 100;
    for (const bool on_pool : {false, true}) {
        SCOPED_TRACE(on_pool ? "on the pool" : "on ggml's threads");
        engine_test::HostContext host(32u << 20);
        ggml_context* ctx = host.get();
        transcribe::WorkPoolScope scope(on_pool ? &pool : nullptr);
        const ggml_tensor* first_node = nullptr;
        for (int made = 0; made < 3; ++made) {
            ggml_reset(ctx);
            const auto [w, x, bias] = tensors_of(ctx, o, GGML_TYPE_F32, 1, true);
            std::mt19937 rng(static_cast<uint32_t>(17 + made));
            std::normal_distribution<float> normal(0.0f, 1.0f);
            const auto [q, a] =
                one_row_attention(ctx, o.k, kHeads, kKeys, rng, [](int64_t, int64_t) { return false; });
            for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = normal(rng);
            ggml_tensor* fused = transcribe::vector_product(ctx, w, a, bias);
            ggml_tensor* apart = transcribe::vector_product(ctx, w, ggml_cont(ctx, a), bias);
            ASSERT_NE(fused, nullptr);
            ASSERT_NE(apart, nullptr);
            ASSERT_EQ(fused->src[1], a->view_src->src[0]) << "the product takes the merge on";
            if (made == 0) first_node = fused;
            EXPECT_EQ(fused, first_node) << "the node stands where the last one stood";
            host.compute(fused, on_pool ? 1 : 3);
            const std::vector<float> merged_in_product = engine_test::tensor_values(fused);
            host.compute(apart, on_pool ? 1 : 3);
            EXPECT_EQ(merged_in_product, engine_test::tensor_values(apart))
                << "made " << made + 1 << " times";
        }
    }
}

// One thread kept for the calls a test runs on it, its thread-locals with it.
class KeptThread {
public:
    KeptThread() : thread_([this] { serve(); }) {}
    ~KeptThread() {
        run(nullptr);
        thread_.join();
    }
    // Runs job on the thread and waits for it; a null job ends the thread.
    void run(std::function<void()> job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = std::move(job);
        pending_ = true;
        wake_.notify_all();
        wake_.wait(lock, [this] { return !pending_; });
    }

private:
    void serve() {
        for (bool more = true; more;) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return pending_; });
            more = job_ != nullptr;
            if (more) job_();
            pending_ = false;
            wake_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> job_;
    bool pending_ = false;
    std::thread thread_;
};

// A thread that claims no rows of a merging product for a while (it keeps
// starting late) forgets its merge of the node: once the run numbers come
// round to the one it merged for, it merges the attention afresh. The
// node's calls are run one after another, a kept thread's first.
TEST(VectorProduct, AThreadThatClaimsNothingForgetsItsMerge) {
    const Operands o = random_operands(96, 1, 23, kRows);
    engine_test::HostContext host(32u << 20);
    ggml_context* ctx = host.get();
    const auto [w, x, bias] = tensors_of(ctx, o, GGML_TYPE_F32, 1, true);
    std::mt19937 rng(29);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const auto [q, a] = one_row_attention(ctx, o.k, 4, 100, rng, [](int64_t, int64_t) { return false; });
    ggml_tensor* fused = transcribe::vector_product(ctx, w, a, bias);
    ggml_tensor* apart = transcribe::vector_product(ctx, w, ggml_cont(ctx, a), bias);
    ASSERT_NE(fused, nullptr);
    ASSERT_NE(apart, nullptr);
    ASSERT_EQ(fused->src[1], a->view_src->src[0]) << "the product takes the merge on";
    // Four calls over these rows' two items: the first claims both.
    constexpr int kCalls = 4;
    const transcribe::CustomOp op = transcribe::custom_op_of(fused);
    int32_t first_run[transcribe::kOpParamSlots];
    std::memcpy(first_run, fused->op_params, sizeof first_run);
    KeptThread kept;
    // Computes the node with call `kept_call` on the kept thread, the rest
    // here; returns whether it gives the merge node's bits for a new query.
    auto compute = [&](int kept_call) {
        for (int64_t i = 0; i < ggml_nelements(q); ++i) static_cast<float*>(q->data)[i] = normal(rng);
        host.compute(apart, 1);
        host.compute(fused->src[1], 1);
        std::memset(fused->data, 0, ggml_nbytes(fused));
        for (int c = 0; c < kCalls; ++c) {
            if (c == kept_call)
                kept.run([&] { op.fun(fused, c, kCalls, op.userdata); });
            else
                op.fun(fused, c, kCalls, op.userdata);
        }
        return engine_test::tensor_values(fused) == engine_test::tensor_values(apart);
    };
    EXPECT_TRUE(compute(0)) << "the kept thread merges";
    EXPECT_TRUE(compute(1)) << "the kept thread claims nothing";
    // The run numbers come round to the kept thread's merge.
    std::memcpy(fused->op_params, first_run, sizeof first_run);
    EXPECT_TRUE(compute(0)) << "the kept thread merges again for the same run number";
}

}  // namespace
