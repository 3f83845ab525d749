// The few-column product against ggml's own product for each weight type it
// takes, with and without a bias: the same sums, the same bits whatever the
// thread count or the helper pool or the kernels, alone or stacked with
// others over one input, and the shapes it leaves to ggml.
#include "engine/core/nn/vector_product.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "engine/core/nn/gelu.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/pooled_node.h"
#include "engine/core/runtime/thread_governor.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

constexpr int64_t kK = 512;
constexpr int64_t kRows = 100;  // not a whole number of row blocks
// As long as a vocabulary's product against its threads' count of items:
// items longer than a small matrix's, still a whole number of lines each.
constexpr int64_t kLongRows = 3000;

struct Operands {
    int64_t k = kK;
    int64_t rows = kRows;
    std::vector<float> w, x, bias;
};

Operands random_operands(int64_t k, int64_t columns, uint32_t seed, int64_t rows = kRows) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Operands o;
    o.k = k;
    o.rows = rows;
    o.w.resize(static_cast<size_t>(k * rows));
    o.x.resize(static_cast<size_t>(k * columns));
    o.bias.resize(static_cast<size_t>(rows));
    for (auto* v : {&o.w, &o.x, &o.bias})
        for (float& f : *v) f = normal(rng);
    return o;
}

enum class Form { kOurs, kGgml };

// y computed three times, its values cleared between: the rows its threads
// hand out start afresh each time (a count that one computation leaves
// behind can show only in the one after the next).
void compute_afresh(engine_test::HostContext& host, ggml_tensor* y, int threads) {
    for (int computation = 0; computation < 3; ++computation) {
        std::memset(y->data, 0, ggml_nbytes(y));
        host.compute(y, threads);
    }
}

// The first worker to start an item, once armed, held before it computes it.
struct Hold {
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
};
Hold g_hold;

// y, whose sources all hold their values, computed as one loop of a chain on
// pool, its items taken over from each other by the pool's threads: afresh
// until a worker was held at the start of an item until the chain had
// returned (so that another thread computed that item; at least three
// times), the holder let go each time before the next, to compute its item
// late. y's values with every holder back.
std::vector<float> taken_over(ggml_tensor* y, transcribe::WorkPool& pool) {
    const transcribe::ItemNode* node = transcribe::item_node_of(transcribe::custom_op_of(y).fun);
    if (node == nullptr) return {};
    struct Context {
        const transcribe::ItemNode* node;
        ggml_tensor* y;
        int threads;
        uint64_t computation;
    } context{node, y, pool.threads(), 0};
    const auto describe = [](void* c, int64_t) -> transcribe::WorkPool::Loop {
        auto* ctx = static_cast<Context*>(c);
        ctx->computation = transcribe::next_item_computation();
        return {ctx->node->items(ctx->y, ctx->threads),
                [](void* c, int64_t i) {
                    const auto* ctx = static_cast<const Context*>(c);
                    // The caller lets the workers wake and claim items first.
                    if (transcribe::WorkPool::current_thread().index == 0) {
                        if (g_hold.armed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    } else if (g_hold.armed.exchange(false)) {
                        g_hold.held.store(true);
                        while (!g_hold.released.load())
                            std::this_thread::sleep_for(std::chrono::microseconds(50));
                    }
                    ctx->node->compute(ctx->y, ctx->threads, ctx->computation, i);
                },
                c,
                [](void* c, int64_t i) {
                    const auto* ctx = static_cast<const Context*>(c);
                    ctx->node->publish(ctx->y, ctx->threads, ctx->computation, i);
                }};
    };
    if (node->items(y, pool.threads()) <= 0) return {};
    bool held = pool.threads() == 1;
    std::vector<float> values;
    for (int computation = 0; computation < 3 || (!held && computation < 100); ++computation) {
        std::memset(y->data, 0, ggml_nbytes(y));
        g_hold.held.store(false);
        g_hold.released.store(false);
        g_hold.armed.store(true);
        pool.run_chain(1, describe, &context);
        g_hold.armed.store(false);
        held = held || g_hold.held.load();
        // The holder, let go once the node's values are put aside and its
        // memory filled with a marker, computes its item and writes nothing
        // of it there.
        values = engine_test::tensor_values(y);
        std::memset(y->data, 0x5a, ggml_nbytes(y));
        g_hold.released.store(true);
        pool.wait_for_late_holders();
        const std::vector<unsigned char> after(static_cast<const unsigned char*>(y->data),
                                               static_cast<const unsigned char*>(y->data) + ggml_nbytes(y));
        EXPECT_EQ(after, std::vector<unsigned char>(ggml_nbytes(y), 0x5a))
            << "a late holder wrote to the node";
    }
    EXPECT_TRUE(held) << "no worker was ever held";
    return values;
}

struct Tensors {
    ggml_tensor* w;
    ggml_tensor* x;
    ggml_tensor* bias;  // null without one
};

// The operands in ctx, w stored as `type`.
Tensors tensors_of(ggml_context* ctx, const Operands& o, ggml_type type, int64_t columns, bool with_bias) {
    Tensors t{ggml_new_tensor_2d(ctx, type, o.k, o.rows),
              ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.k, columns), nullptr};
    ggml_quantize_chunk(type, o.w.data(), t.w->data, 0, o.rows, o.k, nullptr);
    std::memcpy(t.x->data, o.x.data(), ggml_nbytes(t.x));
    if (with_bias) {
        t.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, o.rows);
        std::memcpy(t.bias->data, o.bias.data(), ggml_nbytes(t.bias));
    }
    return t;
}

// y = w·x (+ bias) with w stored as `type`, by our node or by ggml's product
// and addition; `pool` makes the helper pool current for a one-thread run.
std::vector<float> product(const Operands& o, ggml_type type, int64_t columns, bool with_bias, Form form,
                           int threads, transcribe::WorkPool* pool = nullptr,
                           transcribe::WorkPool* chain = nullptr) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    const auto [w, x, bias] = tensors_of(ctx, o, type, columns, with_bias);
    ggml_tensor* y = nullptr;
    if (form == Form::kOurs) {
        y = transcribe::vector_product(ctx, w, x, bias);
        if (y == nullptr) return {};
        if (chain != nullptr) return taken_over(y, *chain);
    } else {
        y = ggml_mul_mat(ctx, w, x);
        if (bias != nullptr) y = ggml_add(ctx, y, bias);
    }
    transcribe::WorkPoolScope scope(pool);
    compute_afresh(host, y, threads);
    return engine_test::tensor_values(y);
}

TEST(VectorProduct, GivesGgmlsSumsForEachWeightTypeWithTheSameBitsOnAnyThreads) {
    // On a pool the items are laid out for its threads, each thread running
    // several calls: four threads, eight, as many as the shares, and twelve,
    // where two threads start on each of the first four shares.
    transcribe::WorkPool pool(3), wide(7), wider(11), alone(0), pair(2);
    // K of 2048 as a decoder's last product has it: more blocks of each row,
    // summed in the dot product's order, and the rows fetched ahead reaching
    // past an item's end.
    struct Case {
        ggml_type type;
        int64_t k;
    };
    const Case cases[] = {{GGML_TYPE_F32, kK},  {GGML_TYPE_F16, kK},      {GGML_TYPE_Q8_0, kK},
                          {GGML_TYPE_Q5_K, kK}, {GGML_TYPE_Q8_0, 4 * kK}, {GGML_TYPE_Q5_K, 4 * kK}};
    for (const auto& [type, k] : cases) {
        for (const int64_t columns : {1, 3, 8}) {
            for (const bool with_bias : {false, true}) {
                SCOPED_TRACE(std::string(ggml_type_name(type)) + ", K " + std::to_string(k) + ", " +
                             std::to_string(columns) + " columns" + (with_bias ? ", bias" : ""));
                const Operands o = random_operands(k, columns, static_cast<uint32_t>(type * 10 + columns));
                const std::vector<float> ours = product(o, type, columns, with_bias, Form::kOurs, 3);
                const std::vector<float> ggml = product(o, type, columns, with_bias, Form::kGgml, 3);
                ASSERT_EQ(ours.size(), static_cast<size_t>(kRows * columns));
                ASSERT_EQ(ggml.size(), ours.size());
                // ggml takes a K-quant through the same dot product, bit for
                // bit; the others may go through its matrix kernels, whose
                // sums run in another order. Each sum of K unit normals
                // times unit normals has a size of about K·0.8.
                const float tolerance = type == GGML_TYPE_Q5_K ? 0.0f : 1e-4f * 0.8f * static_cast<float>(k);
                for (size_t i = 0; i < ours.size(); ++i) ASSERT_NEAR(ours[i], ggml[i], tolerance) << i;
                // 16 threads: two calls for each of the eight shares.
                for (const int threads : {1, 8, 16})
                    EXPECT_EQ(product(o, type, columns, with_bias, Form::kOurs, threads), ours) << threads;
                for (transcribe::WorkPool* p : {&pool, &wide, &wider})
                    EXPECT_EQ(product(o, type, columns, with_bias, Form::kOurs, 1, p), ours)
                        << "on a pool of " << p->threads();
                // Items a chain's threads take over from each other keep
                // their bits, whoever computes them.
                for (transcribe::WorkPool* p : {&alone, &pair, &wide, &wider})
                    EXPECT_EQ(product(o, type, columns, with_bias, Form::kOurs, 1, nullptr, p), ours)
                        << "taken over on a pool of " << p->threads();
                // Held to the portable kernels each row is the CPU back end's
                // own dot product; the vector kernels (Q8_0 and Q5_K rows four
                // at a time) keep its bits.
                const transcribe_test::ScopedEnv portable(transcribe::env::kCpuKernels, "portable");
                EXPECT_EQ(product(o, type, columns, with_bias, Form::kOurs, 3), ours) << "one row at a time";
            }
        }
    }
}

enum class Finish { kPlus, kGelu, kNorm };

// (w·x + bias) then a residual added or the GELU taken, or w·layer_norm(x) +
// bias: in the product's own pass when fused, else by ggml's addition, the
// activation's or the layer norm's own node.
std::vector<float> finished(const Operands& o, ggml_type type, int64_t columns, Finish finish, bool fused,
                            int threads, transcribe::WorkPool* pool = nullptr,
                            transcribe::WorkPool* chain = nullptr) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    const auto [w, x, bias] = tensors_of(ctx, o, type, columns, true);
    // The residual: the columns' values over again, scaled up so that the
    // addition rounds.
    ggml_tensor* residual = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.rows, columns);
    for (int64_t i = 0; i < o.rows * columns; ++i)
        static_cast<float*>(residual->data)[i] = 37.0f * o.x[static_cast<size_t>(i) % o.x.size()];
    if (finish == Finish::kNorm) {
        ggml_tensor* nw = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, o.k);
        ggml_tensor* nb = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, o.k);
        for (int64_t i = 0; i < o.k; ++i) {
            static_cast<float*>(nw->data)[i] = 1.0f + 0.01f * static_cast<float>(i % 7);
            static_cast<float*>(nb->data)[i] = 0.1f * static_cast<float>(i % 5) - 0.2f;
        }
        ggml_tensor* h = transcribe::fused_layer_norm(ctx, x, nw, nb, 1e-5f);
        // The copy keeps the product from finding the norm to fuse with.
        ggml_tensor* y = transcribe::vector_product(ctx, w, fused ? h : ggml_cont(ctx, h), bias);
        if (y == nullptr || (y->src[1] == x) != fused) return {};
        if (chain != nullptr) return taken_over(y, *chain);
        transcribe::WorkPoolScope scope(pool);
        compute_afresh(host, y, threads);
        return engine_test::tensor_values(y);
    }
    ggml_tensor* y = transcribe::vector_product(ctx, w, x, bias);
    if (y == nullptr) return {};
    if (fused) {
        y = finish == Finish::kPlus ? transcribe::vector_product_plus(ctx, y, residual)
                                    : transcribe::vector_product_gelu(ctx, y);
        if (y == nullptr) return {};
        if (chain != nullptr) return taken_over(y, *chain);
    } else {
        // The copy keeps the activation from finding the product to fuse with.
        y = finish == Finish::kPlus ? ggml_add(ctx, residual, y)
                                    : transcribe::gelu_erf(ctx, ggml_cont(ctx, y));
    }
    transcribe::WorkPoolScope scope(pool);
    compute_afresh(host, y, threads);
    return engine_test::tensor_values(y);
}

// A step's residual additions and GELU go into the products before them, and
// its layer norms into the products after them: the same bits as the nodes
// they spare, on any thread count, over a small matrix's rows and a long
// product's (whose items grow: on the pool's 12 parts, eight shares of
// several items each).
TEST(VectorProduct, FinishesInItsOwnPassWithTheBitsOfTheNodesItSpares) {
    transcribe::WorkPool pool(2), alone(0), wide(7), wider(11);
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K}) {
        for (const int64_t columns : {1, 3}) {
            for (const Finish finish : {Finish::kPlus, Finish::kGelu, Finish::kNorm}) {
                for (const int64_t rows : {kRows, kLongRows}) {
                    SCOPED_TRACE(std::string(ggml_type_name(type)) + ", " + std::to_string(columns) +
                                 " columns, " + std::to_string(rows) + " rows, " +
                                 (finish == Finish::kPlus   ? "plus a residual"
                                  : finish == Finish::kGelu ? "GELU"
                                                            : "layer norm"));
                    const Operands o =
                        random_operands(kK, columns, static_cast<uint32_t>(type + 7 * columns), rows);
                    const std::vector<float> apart = finished(o, type, columns, finish, false, 3);
                    ASSERT_EQ(apart.size(), static_cast<size_t>(rows * columns));
                    for (const int threads : {1, 3, 8, 12})
                        EXPECT_EQ(finished(o, type, columns, finish, true, threads), apart)
                            << threads << " threads";
                    EXPECT_EQ(finished(o, type, columns, finish, true, 1, &pool), apart) << "on the pool";
                    for (transcribe::WorkPool* p : {&alone, &pool, &wide, &wider})
                        EXPECT_EQ(finished(o, type, columns, finish, true, 1, nullptr, p), apart)
                            << "taken over on a pool of " << p->threads();
                }
            }
        }
    }
}

// Only a plain product takes a finish, and only a residual of its own shape.
TEST(VectorProduct, FinishesOnlyAPlainProduct) {
    engine_test::HostContext host(4u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, kRows);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, 2);
    ggml_tensor* y = transcribe::vector_product(ctx, w, x);
    ASSERT_NE(y, nullptr);
    ggml_tensor* same = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kRows, 2);
    ggml_tensor* plus = transcribe::vector_product_plus(ctx, y, same);
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(plus->src[3], same);
    EXPECT_EQ(transcribe::vector_product_plus(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kRows, 1)),
              nullptr);
    EXPECT_EQ(transcribe::vector_product_plus(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kRows, 2)),
              nullptr);
    EXPECT_EQ(transcribe::vector_product_plus(ctx, plus, same), nullptr) << "a residual on a residual";
    EXPECT_EQ(transcribe::vector_product_gelu(ctx, plus), nullptr);
    EXPECT_EQ(transcribe::vector_product_plus(ctx, ggml_add(ctx, same, same), same), nullptr)
        << "not a product";
    EXPECT_EQ(transcribe::vector_product_gelu(ctx, ggml_mul_mat(ctx, w, x)), nullptr) << "ggml's product";
    // A node a tensor dump reads stays in the graph.
    ggml_tensor* h = transcribe::fused_layer_norm(ctx, x, nullptr, nullptr, 1e-5f);
    EXPECT_EQ(transcribe::vector_product(ctx, w, h)->src[1], x) << "the norm goes into the product";
    ggml_set_output(h);
    EXPECT_EQ(transcribe::vector_product(ctx, w, h)->src[1], h) << "a kept norm";
    ggml_set_output(y);
    EXPECT_EQ(transcribe::vector_product_plus(ctx, y, same), nullptr) << "a kept product";
    EXPECT_EQ(transcribe::vector_product_gelu(ctx, y), nullptr) << "a kept product";
}

// Three weights of 98, 37 and 70 rows (parts that end inside a group of
// four rows and inside an item) stacked in one node over x, the second
// without a bias, x normalised in the node when `norm`; or each weight's own
// product, their rows put one after another.
std::vector<float> stacked(const Operands& o, ggml_type type, int64_t columns, bool norm, bool together,
                           int threads, transcribe::WorkPool* pool = nullptr,
                           transcribe::WorkPool* chain = nullptr) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    constexpr int64_t kPartRows[3] = {kRows - 2, 37, 70};
    ggml_tensor* w[3];
    ggml_tensor* bias[3] = {};
    for (int p = 0; p < 3; ++p) {
        w[p] = ggml_new_tensor_2d(ctx, type, o.k, kPartRows[p]);
        // Each part's weights from its own rows of o.w, so no two are alike.
        ggml_quantize_chunk(type, o.w.data() + p * 7 * o.k, w[p]->data, 0, kPartRows[p], o.k, nullptr);
        if (p == 1) continue;
        bias[p] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kPartRows[p]);
        std::memcpy(bias[p]->data, o.bias.data(), ggml_nbytes(bias[p]));
    }
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.k, columns);
    std::memcpy(x->data, o.x.data(), ggml_nbytes(x));
    if (norm) {
        ggml_tensor* nw = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, o.k);
        for (int64_t i = 0; i < o.k; ++i) static_cast<float*>(nw->data)[i] = 1.0f + 0.01f * (i % 7);
        x = transcribe::fused_layer_norm(ctx, x, nw, nullptr, 1e-5f);
    }
    std::vector<float> out;
    if (together) {
        ggml_tensor* y = transcribe::vector_products(ctx, w, bias, 3, x);
        if (y == nullptr || y->ne[0] != kPartRows[0] + kPartRows[1] + kPartRows[2] ||
            (y->src[1] == x) == norm)
            return {};
        std::vector<float> all;
        if (chain != nullptr) {
            all = taken_over(y, *chain);
        } else {
            transcribe::WorkPoolScope scope(pool);
            compute_afresh(host, y, threads);
            all = engine_test::tensor_values(y);
        }
        if (all.size() != static_cast<size_t>(ggml_nelements(y))) return {};
        // Column by column, part after part, as the products apart are put below.
        for (int p = 0, row = 0; p < 3; row += static_cast<int>(kPartRows[p]), ++p)
            for (int64_t c = 0; c < columns; ++c)
                for (int64_t r = 0; r < kPartRows[p]; ++r)
                    out.push_back(all[static_cast<size_t>(c * y->ne[0] + row + r)]);
        return out;
    }
    for (int p = 0; p < 3; ++p) {
        ggml_tensor* y = transcribe::vector_product(ctx, w[p], x, bias[p]);
        if (y == nullptr) return {};
        host.compute(y, threads);
        const std::vector<float> part = engine_test::tensor_values(y);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A step's query, key and value in one node: each the bits of its own
// product, on any thread count, on the pool and with the portable kernels.
TEST(VectorProduct, StacksTheProductsOfOneInputWithTheBitsOfEach) {
    transcribe::WorkPool pool(3), alone(0), pair(2), wide(7), wider(11);
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K}) {
        for (const int64_t columns : {1, 3}) {
            for (const bool norm : {false, true}) {
                SCOPED_TRACE(std::string(ggml_type_name(type)) + ", " + std::to_string(columns) + " columns" +
                             (norm ? ", layer norm" : ""));
                const Operands o = random_operands(kK, columns, static_cast<uint32_t>(3 * type + columns));
                const std::vector<float> apart = stacked(o, type, columns, norm, false, 3);
                ASSERT_EQ(apart.size(), static_cast<size_t>(205 * columns));
                for (const int threads : {1, 3, 8, 12})
                    EXPECT_EQ(stacked(o, type, columns, norm, true, threads), apart) << threads << " threads";
                EXPECT_EQ(stacked(o, type, columns, norm, true, 1, &pool), apart) << "on the pool";
                for (transcribe::WorkPool* p : {&alone, &pair, &wide, &wider})
                    EXPECT_EQ(stacked(o, type, columns, norm, true, 1, nullptr, p), apart)
                        << "taken over on a pool of " << p->threads();
                const transcribe_test::ScopedEnv portable(transcribe::env::kCpuKernels, "portable");
                EXPECT_EQ(stacked(o, type, columns, norm, true, 3), apart) << "one row at a time";
            }
        }
    }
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

// The items of takeover loops that the pool's workers (never the caller)
// have computed.
std::atomic<int64_t> g_items_computed_by_workers{0};
void count_worker_item(int64_t) {
    g_items_computed_by_workers.fetch_add(1);
}

// Runs every graph on the helper pool, counting the workers' items, for the
// scope's life, and puts both back however the test ends.
struct PooledItemsScope {
    PooledItemsScope() {
        g_items_computed_by_workers.store(0);
        transcribe::testing::set_pooled(true);
        transcribe::testing::set_takeover_hook(&count_worker_item);
    }
    ~PooledItemsScope() {
        transcribe::testing::set_takeover_hook(nullptr);
        transcribe::testing::set_pooled(false);
    }
    PooledItemsScope(const PooledItemsScope&) = delete;
    PooledItemsScope& operator=(const PooledItemsScope&) = delete;
};

// A decoder step's products as compute_graph runs them on a busy machine: a
// graph of products alone is a chain on the helper pool, each product a loop
// of items the pool's threads take over from each other. Computed again over
// new columns, each computation's items read its own columns, not those a
// thread made for the computation before, and give the bits of ggml's own
// single thread: for one product alone, whose threads meet the same node
// computation after computation, and for two one after another.
TEST(VectorProduct, AGraphOfProductsRunsAsAChainOfItemsReadingEachComputationsOwnColumns) {
    const Operands first = random_operands(kK, 3, 71, kLongRows);
    const Operands second = random_operands(kLongRows, 3, 72, kRows);
    for (const int products : {1, 2}) {
        SCOPED_TRACE(products == 1 ? "one product" : "two products");
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_t backends[] = {cpu};
        ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
        ggml_init_params p{};
        p.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ggml_context* ctx = ggml_init(p);
        // The weights and the columns have memory of their own, as a model's do.
        ggml_context* weights = ggml_init(p);
        ggml_tensor* w1 = ggml_new_tensor_2d(weights, GGML_TYPE_Q8_0, kK, kLongRows);
        ggml_tensor* w2 = ggml_new_tensor_2d(weights, GGML_TYPE_F32, kLongRows, kRows);
        ggml_tensor* x = ggml_new_tensor_2d(weights, GGML_TYPE_F32, kK, 3);
        ggml_backend_buffer_t weight_buffer = ggml_backend_alloc_ctx_tensors(weights, cpu);
        ASSERT_NE(weight_buffer, nullptr);
        std::vector<ggml_tensor*> outputs{transcribe::vector_product(ctx, w1, x, nullptr)};
        ASSERT_NE(outputs[0], nullptr);
        if (products == 2) {
            outputs.push_back(transcribe::vector_product(ctx, w2, outputs[0], nullptr));
            ASSERT_NE(outputs[1], nullptr);
        }
        for (ggml_tensor* y : outputs) ggml_set_output(y);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, outputs.back());
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        std::vector<char> q(ggml_nbytes(w1));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, first.w.data(), q.data(), 0, kLongRows, kK, nullptr);
        ggml_backend_tensor_set(w1, q.data(), 0, q.size());
        ggml_backend_tensor_set(w2, second.w.data(), 0, ggml_nbytes(w2));

        transcribe::ThreadGovernor governor(8);
        const PooledItemsScope pooled;
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> nan(static_cast<size_t>(ggml_nelements(outputs[0])), std::nanf(""));
        // A few computations, and more until a worker has computed an item:
        // on a loaded machine of few CPUs the caller may finish a graph's
        // items before any worker wakes.
        for (int computation = 0;
             computation < 4 || (g_items_computed_by_workers.load() == 0 && computation < 200);
             ++computation) {
            SCOPED_TRACE("computation " + std::to_string(computation));
            std::vector<float> columns(static_cast<size_t>(ggml_nelements(x)));
            for (float& v : columns) v = normal(rng);
            ggml_backend_tensor_set(x, columns.data(), 0, ggml_nbytes(x));
            ggml_backend_cpu_set_n_threads(cpu, 1);
            ASSERT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
            std::vector<std::vector<float>> want;
            for (ggml_tensor* y : outputs) {
                want.push_back(engine_test::tensor_values(y));
                ggml_backend_tensor_set(y, nan.data(), 0, ggml_nbytes(y));
            }
            ASSERT_EQ(transcribe::compute_graph(sched, graph, cpu, &governor), GGML_STATUS_SUCCESS);
            for (size_t k = 0; k < outputs.size(); ++k)
                ASSERT_EQ(engine_test::tensor_values(outputs[k]), want[k]) << "product " << k;
        }
        // The products ran as items, some of them on the pool's workers.
        EXPECT_GT(g_items_computed_by_workers.load(), 0);
        ggml_free(ctx);
        ggml_backend_buffer_free(weight_buffer);
        ggml_free(weights);
        ggml_backend_sched_free(sched);
        ggml_backend_free(cpu);
    }
}

// Stacked weights share a type and a row length, and their node takes no finish.
TEST(VectorProduct, StacksOnlyWeightsOfOneKind) {
    engine_test::HostContext host(4u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, 1);
    ggml_tensor* f32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, kRows);
    ggml_tensor* q8 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, kK, kRows);
    ggml_tensor* shorter = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK / 2, kRows);
    ggml_tensor* none[3] = {};
    ggml_tensor* mixed[] = {f32, q8};
    EXPECT_EQ(transcribe::vector_products(ctx, mixed, none, 2, x), nullptr) << "two types";
    ggml_tensor* two_k[] = {f32, shorter};
    EXPECT_EQ(transcribe::vector_products(ctx, two_k, none, 2, x), nullptr) << "two row lengths";
    ggml_tensor* four[] = {f32, f32, f32, f32};
    EXPECT_EQ(transcribe::vector_products(ctx, four, none, 4, x), nullptr) << "four weights";
    ggml_tensor* wrong_bias[] = {nullptr, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kRows + 1)};
    ggml_tensor* same[] = {f32, f32};
    EXPECT_EQ(transcribe::vector_products(ctx, same, wrong_bias, 2, x), nullptr)
        << "a bias of another length";
    ggml_tensor* y = transcribe::vector_products(ctx, same, none, 2, x);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->ne[0], 2 * kRows);
    EXPECT_EQ(transcribe::vector_product_plus(ctx, y, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * kRows, 1)),
              nullptr);
    EXPECT_EQ(transcribe::vector_product_gelu(ctx, y), nullptr);
}

// A weight without rows makes an empty product, on ggml's threads or the pool.
TEST(VectorProduct, TakesAWeightWithoutRows) {
    transcribe::WorkPool pool(2);
    for (const bool on_pool : {false, true}) {
        engine_test::HostContext host(4u << 20);
        ggml_context* ctx = host.get();
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, 0);
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, 2);
        std::memset(x->data, 0, ggml_nbytes(x));
        ggml_tensor* y = transcribe::vector_product(ctx, w, x);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->ne[0], 0);
        EXPECT_EQ(y->ne[1], 2);
        transcribe::WorkPoolScope scope(on_pool ? &pool : nullptr);
        for (int computation = 0; computation < 3; ++computation) host.compute(y, on_pool ? 1 : 3);
    }
}

TEST(VectorProduct, LeavesOtherShapesToGgml) {
    engine_test::HostContext host(4u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, kRows);
    struct Case {
        const char* what;
        ggml_tensor* x;
        ggml_tensor* bias;
    };
    const Case cases[] = {
        {"nine columns", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, 9), nullptr},
        {"a batch", ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kK, 1, 2), nullptr},
        {"F16 columns", ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kK, 1), nullptr},
        {"another K", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK - 1, 1), nullptr},
        {"a bias of another length", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kK, 1),
         ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kRows + 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(transcribe::vector_product(ctx, w, c.x, c.bias), nullptr) << c.what;
    // A K-quant weight is taken like the others.
    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q5_K, 256, 4);
    EXPECT_NE(transcribe::vector_product(ctx, q, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 1)), nullptr);
}

}  // namespace
