// The few-column product against ggml's own product for each weight type it
// takes, with and without a bias: the same sums, the same bits whatever the
// thread count or the helper pool or the kernels, with a finish in its own
// pass, alone or stacked with others over one input, as a graph's chain of
// items, and the shapes it leaves to ggml.
#include "engine/core/nn/vector_product.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/gelu.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/thread_governor.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/vector_product_fixture.h"

namespace {

using engine_test::kK;
using engine_test::kRows;
using engine_test::Operands;
using engine_test::random_operands;
using engine_test::taken_over;
using engine_test::tensors_of;

// As long as a vocabulary's product against its threads' count of items:
// items longer than a small matrix's, still a whole number of lines each.
constexpr int64_t kLongRows = 3000;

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
