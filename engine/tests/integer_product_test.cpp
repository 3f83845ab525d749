// The integer product of Q5_K and Q8_0 weights against a double loop over the
// same quantised columns (the same sums, the same bits on any thread count or
// on the helper pool), against the F32 product of the dequantised weights
// within what 8-bit (16-bit for Q8_0) columns allow, a layer norm's columns
// made from its input and a product's columns from the product before it,
// and the products it leaves to others.
#include "engine/core/nn/integer_product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/core/nn/gelu.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/integer_weights.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"

// The CPU back end's SiLU, which ggml's SiLU node runs on each row.
extern "C" void ggml_vec_silu_f32(int n, float* y, const float* x);

namespace {

struct Case {
    int64_t k, rows, columns;
    bool bias;
    ggml_type type = GGML_TYPE_Q5_K;
};

std::string name_of(const Case& c) {
    return std::string(ggml_type_name(c.type)) + ", K " + std::to_string(c.k) + ", " +
           std::to_string(c.rows) + " rows, " + std::to_string(c.columns) + " columns" +
           (c.bias ? ", bias" : "");
}

std::vector<float> normal_values(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (float& f : v) f = normal(rng);
    return v;
}

// The operands: weights (F32, quantised to the case's type in the product), columns
// with one much larger value in some blocks (a block's scale follows its
// largest value) and a bias.
struct Operands {
    std::vector<float> w, x, bias;
};

Operands operands_of(const Case& c, uint32_t seed) {
    Operands o{normal_values(static_cast<size_t>(c.k * c.rows), seed, 0.05f),
               normal_values(static_cast<size_t>(c.k * c.columns), seed + 1, 1.0f),
               normal_values(static_cast<size_t>(c.rows), seed + 2, 1.0f)};
    for (size_t i = 0; i < o.x.size(); i += 97) o.x[i] *= 20.0f;
    return o;
}

// A weight of o's values in the case's type, with its integer layout, in ctx.
ggml_tensor* laid_out_weight(ggml_context* ctx, const Case& c, const Operands& o) {
    ggml_tensor* w = ggml_new_tensor_2d(ctx, c.type, c.k, c.rows);
    ggml_quantize_chunk(c.type, o.w.data(), w->data, 0, c.rows, c.k, nullptr);
    ggml_tensor* layout =
        ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(transcribe::integer_layout_bytes(w)));
    transcribe::lay_out_integer_rows(w, w->data, 0, c.rows, static_cast<uint8_t*>(layout->data));
    transcribe::attach_integer_layout(w, layout);
    return w;
}

struct Result {
    std::vector<float> y;
    std::vector<uint8_t> columns;  // the node's quantised columns
    std::vector<float> dequantised;
};

// An F32 tensor of ne0 by ne1 in ctx holding values.
ggml_tensor* f32_of(ggml_context* ctx, const std::vector<float>& values, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    engine_test::fill_values(t, values);
    return t;
}

// w·x (+ bias) through mul_mat_w on `threads`, or on the helper pool.
Result run(const Case& c, const Operands& o, int threads, transcribe::WorkPool* pool = nullptr) {
    engine_test::HostContext host(64u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = laid_out_weight(ctx, c, o);
    ggml_tensor* x = f32_of(ctx, o.x, c.k, c.columns);
    ggml_tensor* bias = c.bias ? f32_of(ctx, o.bias, c.rows) : nullptr;
    ggml_tensor* y = transcribe::linear(ctx, x, w, bias);
    EXPECT_STREQ(ggml_get_name(y), "integer product");
    transcribe::WorkPoolScope scope(pool);
    host.compute(y, threads);
    Result r;
    r.y = engine_test::tensor_values(y);
    const ggml_tensor* columns = y->src[2];
    const auto* bytes = static_cast<const uint8_t*>(columns->data);
    r.columns.assign(bytes, bytes + ggml_nbytes(columns));
    r.dequantised.resize(o.w.size());
    ggml_get_type_traits(c.type)->to_float(w->data, r.dequantised.data(), c.k * c.rows);
    return r;
}

// Column j of a result's quantised columns as values q and block scales s,
// with the largest magnitude q may take.
struct Column {
    std::vector<int> q;
    std::vector<float> scales;
    int top = 0;
};

Column column_of(const Case& c, const Result& r, int64_t j) {
    Column col;
    col.q.resize(static_cast<size_t>(c.k));
    col.scales.resize(static_cast<size_t>(c.k / 32));
    const uint8_t* base;
    size_t scales_at;
    if (c.type == GGML_TYPE_Q8_0) {
        const transcribe::WideColumns at{c.k};
        base = r.columns.data() + j * at.bytes();
        scales_at = at.scales();
        const auto* q = reinterpret_cast<const int16_t*>(base);
        for (int64_t i = 0; i < c.k; ++i) col.q[static_cast<size_t>(i)] = q[i];
        col.top = 32767;
    } else {
        const transcribe::IntegerColumns at{c.k};
        base = r.columns.data() + j * at.bytes();
        scales_at = at.scales();
        const auto* q = reinterpret_cast<const int8_t*>(base);
        const auto* sums = reinterpret_cast<const float*>(base + at.sums());
        for (int64_t i = 0; i < c.k; ++i) col.q[static_cast<size_t>(i)] = q[i];
        col.top = 127;
        // Each block's sum of q times s beside it.
        const auto* scales = reinterpret_cast<const float*>(base + scales_at);
        for (int64_t b = 0; b < c.k / 32; ++b) {
            int sum = 0;
            for (int64_t i = b * 32; i < b * 32 + 32; ++i) sum += q[i];
            EXPECT_FLOAT_EQ(sums[b], scales[b] * static_cast<float>(sum))
                << "column " << j << ", block " << b;
        }
    }
    std::memcpy(col.scales.data(), base + scales_at, col.scales.size() * sizeof(float));
    return col;
}

class IntegerProduct : public ::testing::Test {
protected:
    void SetUp() override {
        if (transcribe::cpu_kernels() != transcribe::CpuKernels::avx2)
            GTEST_SKIP() << "the integer product runs with the AVX2 kernels alone (this CPU: "
                         << transcribe::cpu_feature_names()
                         << "; TRANSCRIBE_CPU_KERNELS=avx2 holds a wider one)";
    }
};

// Odd column counts leave tiles and column blocks short; 24 rows leave a
// panel of one group; K of 2048 sums eight super-blocks; Q8_0's K of 32 is
// one block and of 4096 sums 128, with 375 columns as a 30 s encoder's.
const Case kCases[] = {
    {256, 16, 32, false},
    {512, 24, 100, true},
    {2048, 16, 50, true},
    {32, 16, 33, false, GGML_TYPE_Q8_0},
    {96, 24, 100, true, GGML_TYPE_Q8_0},
    {4096, 16, 375, true, GGML_TYPE_Q8_0},
};

TEST_F(IntegerProduct, GivesTheSumsOfItsQuantisedColumnsWithTheSameBitsOnAnyThreads) {
    transcribe::WorkPool pool(3);
    for (const Case& c : kCases) {
        SCOPED_TRACE(name_of(c));
        const Operands o = operands_of(c, static_cast<uint32_t>(c.k + c.rows));
        const Result r = run(c, o, 3);
        ASSERT_EQ(r.y.size(), static_cast<size_t>(c.rows * c.columns));
        for (int64_t j = 0; j < c.columns; ++j) {
            const Column col = column_of(c, r, j);
            // The column's quantisation: each value within half a step of
            // its q·s (and F32's rounding), the block's largest at top.
            for (int64_t b = 0; b < c.k / 32; ++b) {
                const float s = col.scales[static_cast<size_t>(b)];
                int largest = 0;
                for (int64_t i = b * 32; i < b * 32 + 32; ++i) {
                    const int q = col.q[static_cast<size_t>(i)];
                    // F32's x·(top/max) rounds by a few units of top.
                    ASSERT_LE(std::fabs(o.x[static_cast<size_t>(j * c.k + i)] - double(q) * s),
                              0.5 * s * (1.0 + 4e-7 * col.top))
                        << "column " << j << ", k " << i;
                    largest = std::max(largest, std::abs(q));
                }
                ASSERT_EQ(largest, col.top) << "column " << j << ", block " << b;
            }
            for (int64_t row = 0; row < c.rows; ++row) {
                double want = c.bias ? o.bias[static_cast<size_t>(row)] : 0.0, size = 0.0;
                for (int64_t i = 0; i < c.k; ++i) {
                    const double term = double(r.dequantised[static_cast<size_t>(row * c.k + i)]) *
                                        (double(col.q[static_cast<size_t>(i)]) * col.scales[i / 32]);
                    want += term;
                    size += std::fabs(term);
                }
                // The sums of integers are exact; what F32 rounds on the
                // way stays within a few units of the largest partial sum.
                ASSERT_NEAR(r.y[static_cast<size_t>(j * c.rows + row)], want, 1e-5 * size + 1e-6)
                    << "column " << j << ", row " << row;
            }
        }
        for (const int threads : {1, 8}) EXPECT_EQ(run(c, o, threads).y, r.y) << threads << " threads";
        EXPECT_EQ(run(c, o, 1, &pool).y, r.y) << "on the pool";
    }
}

// Against the F32 product of the dequantised weights over the columns
// themselves: each value of a column moves by at most half its block's step
// (the block's largest value over 127), so an output moves by at most
// Σ|w|·step/2, and over many outputs by about the root of Σ(w·step)²/12, as
// rounding errors spread evenly over the step would.
TEST_F(IntegerProduct, StaysWithinTheColumnsQuantisationOfTheF32Product) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(name_of(c));
        const Operands o = operands_of(c, static_cast<uint32_t>(c.k * 3 + c.rows));
        const Result r = run(c, o, 3);
        double error = 0.0, expected = 0.0;
        for (int64_t j = 0; j < c.columns; ++j) {
            const std::vector<float> scales = column_of(c, r, j).scales;
            for (int64_t row = 0; row < c.rows; ++row) {
                double want = c.bias ? o.bias[static_cast<size_t>(row)] : 0.0, bound = 0.0, spread = 0.0;
                for (int64_t i = 0; i < c.k; ++i) {
                    const double w = r.dequantised[static_cast<size_t>(row * c.k + i)];
                    want += w * o.x[static_cast<size_t>(j * c.k + i)];
                    bound += std::fabs(w) * scales[i / 32] / 2;
                    spread += w * scales[i / 32] * w * scales[i / 32] / 12;
                }
                const double e = r.y[static_cast<size_t>(j * c.rows + row)] - want;
                ASSERT_LE(std::fabs(e), bound * 1.001 + 1e-5) << "column " << j << ", row " << row;
                error += e * e;
                expected += spread;
            }
        }
        EXPECT_LT(error, 1.5 * expected);
    }
}

// A residual's addition and a GELU or SiLU after the product go into its
// own last pass, with the bits of the additions and activations it spares;
// a finished product takes nothing more.
TEST_F(IntegerProduct, FinishesInItsOwnPassWithTheBitsOfTheNodesItSpares) {
    for (const ggml_type type : {GGML_TYPE_Q5_K, GGML_TYPE_Q8_0}) {
        const Case c{512, 24, 40, true, type};
        SCOPED_TRACE(name_of(c));
        const Operands o = operands_of(c, 9);
        const std::vector<float> residual = normal_values(static_cast<size_t>(c.rows * c.columns), 10, 1.0f);
        const Result plain = run(c, o, 3);
        enum class Then { residual, gelu, silu };
        for (const Then then : {Then::residual, Then::gelu, Then::silu}) {
            SCOPED_TRACE(static_cast<int>(then));
            engine_test::HostContext host(64u << 20);
            ggml_context* ctx = host.get();
            ggml_tensor* w = laid_out_weight(ctx, c, o);
            ggml_tensor* x = f32_of(ctx, o.x, c.k, c.columns);
            ggml_tensor* bias = f32_of(ctx, o.bias, c.rows);
            ggml_tensor* r = f32_of(ctx, residual, c.rows, c.columns);
            ggml_tensor* product = transcribe::linear(ctx, x, w, bias);
            ggml_tensor* y = then == Then::residual ? transcribe::add_residual(ctx, r, product)
                             : then == Then::gelu   ? transcribe::gelu_erf(ctx, product)
                                                    : transcribe::silu(ctx, product);
            ASSERT_STREQ(ggml_get_name(y), "integer product") << "fused into the product";
            EXPECT_EQ(transcribe::integer_product_plus(ctx, y, r), nullptr);
            EXPECT_EQ(transcribe::integer_product_then(ctx, y, transcribe::Activation::gelu), nullptr);
            host.compute(y, 3);
            std::vector<float> want = plain.y;
            if (then == Then::residual)
                for (size_t i = 0; i < want.size(); ++i) want[i] = residual[i] + want[i];
            else if (then == Then::gelu)
                transcribe::gelu_erf_rows(want.data(), want.data(), static_cast<int64_t>(want.size()));
            else
                // Column by column, as ggml's node runs it: a short run's
                // tail takes the scalar loop.
                for (size_t j = 0; j < want.size(); j += static_cast<size_t>(c.rows))
                    ggml_vec_silu_f32(static_cast<int>(c.rows), want.data() + j, want.data() + j);
            EXPECT_EQ(engine_test::tensor_values(y), want);
        }
    }
}

// A layer norm's columns are quantised from the norm's input, normalised on
// the way, with the bits of the columns of the norm node's own output; the
// norm's node no longer feeds the products, which share the columns.
TEST_F(IntegerProduct, QuantisesALayerNormsColumnsFromItsInputWithTheNormsBits) {
    // 100 columns leave the last eight short.
    for (const Case& c : {Case{512, 24, 100, true}, Case{96, 16, 100, false, GGML_TYPE_Q8_0}}) {
        SCOPED_TRACE(name_of(c));
        Operands o = operands_of(c, 11);
        for (float& v : o.x) v += 3.0f;  // a mean the norm takes away
        const std::vector<float> norm_w = normal_values(static_cast<size_t>(c.k), 12, 1.0f);
        const std::vector<float> norm_b = normal_values(static_cast<size_t>(c.k), 13, 0.2f);
        const auto fused = [&](int threads, Operands* normed) {
            engine_test::HostContext host(64u << 20);
            ggml_context* ctx = host.get();
            ggml_tensor* w = laid_out_weight(ctx, c, o);
            ggml_tensor* x = f32_of(ctx, o.x, c.k, c.columns);
            ggml_tensor* nw = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.k);
            ggml_tensor* nb = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.k);
            std::memcpy(nw->data, norm_w.data(), ggml_nbytes(nw));
            std::memcpy(nb->data, norm_b.data(), ggml_nbytes(nb));
            ggml_tensor* bias = c.bias ? f32_of(ctx, o.bias, c.rows) : nullptr;
            ggml_tensor* norm = transcribe::fused_layer_norm(ctx, x, nw, nb, 1e-5f);
            ggml_tensor* y = transcribe::linear(ctx, norm, w, bias);
            ggml_tensor* again = transcribe::mul_mat_w(ctx, w, norm);
            EXPECT_STREQ(ggml_get_name(y), "integer product");
            EXPECT_EQ(y->src[2]->src[0], x) << "columns from the norm's input";
            EXPECT_EQ(again->src[2], y->src[2]) << "one node of columns for both products";
            host.compute(y, threads);
            if (normed != nullptr) {
                // The norm node on its own, for the columns it gives.
                host.compute(norm, threads);
                *normed = o;
                normed->x = engine_test::tensor_values(norm);
            }
            return engine_test::tensor_values(y);
        };
        Operands normed;
        const std::vector<float> y = fused(3, &normed);
        EXPECT_EQ(y, run(c, normed, 3).y) << "the columns of the norm's output";
        for (const int threads : {1, 8}) EXPECT_EQ(fused(threads, nullptr), y) << threads << " threads";
    }
}

// A product over another's output (a feed-forward's second, over the first
// one's activation or its plain sums) takes its columns from the first
// product's own pass, which quantises its sums as the columns node would:
// the bits of the two products run apart, the first one's F32 output never
// made unless something else reads it. A first product that adds a residual
// gives its sums to a columns node of their own.
TEST_F(IntegerProduct, AProductsOutputIsQuantisedAsTheNextProductsColumns) {
    enum class Between { gelu, plain, residual };
    // Q8_0's 96 rows are three blocks of the next columns; 100 columns leave
    // a short tile and block.
    const struct {
        Case first;
        ggml_type second;
        Between between;
    } chains[] = {
        {{512, 256, 100, true}, GGML_TYPE_Q5_K, Between::gelu},
        {{96, 96, 100, true, GGML_TYPE_Q8_0}, GGML_TYPE_Q8_0, Between::gelu},
        {{512, 256, 50, false}, GGML_TYPE_Q8_0, Between::gelu},
        {{512, 256, 50, true}, GGML_TYPE_Q5_K, Between::plain},
        {{512, 256, 100, true}, GGML_TYPE_Q5_K, Between::residual},
    };
    for (const auto& chain : chains) {
        const Case& c = chain.first;
        const Case next{c.rows, 40, c.columns, true, chain.second};
        const bool residual = chain.between == Between::residual;
        SCOPED_TRACE(name_of(c) + " into " + name_of(next) + ", between " +
                     std::to_string(static_cast<int>(chain.between)));
        const Operands o = operands_of(c, 21), o_next = operands_of(next, 22);
        const std::vector<float> r_values = normal_values(static_cast<size_t>(c.rows * c.columns), 23, 1.0f);
        const auto chained = [&](int threads, bool read_first, std::vector<float>* first) {
            engine_test::HostContext host(64u << 20);
            ggml_context* ctx = host.get();
            ggml_tensor* w = laid_out_weight(ctx, c, o);
            ggml_tensor* w_next = laid_out_weight(ctx, next, o_next);
            ggml_tensor* x = f32_of(ctx, o.x, c.k, c.columns);
            ggml_tensor* bias = c.bias ? f32_of(ctx, o.bias, c.rows) : nullptr;
            ggml_tensor* b_next = f32_of(ctx, o_next.bias, next.rows);
            ggml_tensor* r = f32_of(ctx, r_values, c.rows, c.columns);
            ggml_tensor* first_product = transcribe::linear(ctx, x, w, bias);
            ggml_tensor* h = chain.between == Between::gelu ? transcribe::gelu_erf(ctx, first_product)
                             : residual                     ? transcribe::add_residual(ctx, r, first_product)
                                                            : first_product;
            EXPECT_STREQ(ggml_get_name(h), "integer product") << "fused into the first product";
            ggml_tensor* y = transcribe::linear(ctx, h, w_next, b_next);
            EXPECT_STREQ(ggml_get_name(y), "integer product");
            if (residual) {
                EXPECT_STREQ(ggml_get_name(y->src[2]), "integer product columns");
                EXPECT_EQ(y->src[2]->src[0], h) << "columns of the sums with the residual";
            } else {
                EXPECT_STREQ(ggml_get_name(y->src[2]), "integer product as columns")
                    << "columns from the first product";
            }
            // Read beside the second product, the first one's sums are made too.
            ggml_tensor* out = read_first ? ggml_add(ctx, ggml_sum(ctx, h), ggml_sum(ctx, y)) : y;
            host.compute(out, threads);
            if (first != nullptr) *first = engine_test::tensor_values(h);
            return engine_test::tensor_values(y);
        };
        std::vector<float> first;
        const std::vector<float> y = chained(3, true, &first);
        Operands apart = o_next;
        apart.x = first;
        EXPECT_EQ(y, run(next, apart, 3).y) << "the second product over the first one's output";
        for (const int threads : {1, 8})
            EXPECT_EQ(chained(threads, false, nullptr), y) << threads << " threads";
    }
}

// Products over one output take their columns from one pass of the first
// product where they read the same kind (two over Q5_K weights), and from
// one pass for each kind otherwise (Q8_0 weights read 16-bit columns), each
// with the bits of the product run apart; a pass counts the first product's
// work, 2·K·OC·T, as the profile reads it.
TEST_F(IntegerProduct, ProductsOverOneOutputShareItsPassForColumnsOfOneKind) {
    const Case c{512, 256, 50, true};
    const Case nexts[] = {{c.rows, 40, c.columns, true},
                          {c.rows, 24, c.columns, true},
                          {c.rows, 40, c.columns, true, GGML_TYPE_Q8_0}};
    const Operands o = operands_of(c, 31);
    engine_test::HostContext host(64u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = laid_out_weight(ctx, c, o);
    ggml_tensor* x = f32_of(ctx, o.x, c.k, c.columns);
    ggml_tensor* bias = f32_of(ctx, o.bias, c.rows);
    ggml_tensor* h = transcribe::gelu_erf(ctx, transcribe::linear(ctx, x, w, bias));
    std::vector<Operands> o_next;
    std::vector<ggml_tensor*> ys;
    ggml_tensor* out = ggml_sum(ctx, h);  // the first product's sums, for the products run apart
    for (const Case& next : nexts) {
        o_next.push_back(operands_of(next, static_cast<uint32_t>(32 + ys.size())));
        ggml_tensor* b_next = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, next.rows);
        std::memcpy(b_next->data, o_next.back().bias.data(), ggml_nbytes(b_next));
        ys.push_back(transcribe::linear(ctx, h, laid_out_weight(ctx, next, o_next.back()), b_next));
        out = ggml_add(ctx, out, ggml_sum(ctx, ys.back()));
    }
    const ggml_tensor* narrow = ys[0]->src[2];
    const ggml_tensor* wide = ys[2]->src[2];
    EXPECT_STREQ(ggml_get_name(narrow), "integer product as columns");
    EXPECT_EQ(ys[1]->src[2], narrow) << "one pass for the two Q5_K products";
    EXPECT_NE(wide, narrow) << "16-bit columns of their own";
    EXPECT_STREQ(ggml_get_name(wide), "integer product as columns");
    EXPECT_EQ(wide->src[0], w);
    for (const ggml_tensor* pass : {narrow, wide})
        EXPECT_EQ(transcribe::op_profile::node_flops(pass), 2.0 * c.k * c.rows * c.columns);
    host.compute(out, 3);
    for (size_t i = 0; i < ys.size(); ++i) {
        SCOPED_TRACE(name_of(nexts[i]));
        Operands apart = o_next[i];
        apart.x = engine_test::tensor_values(h);
        EXPECT_EQ(engine_test::tensor_values(ys[i]), run(nexts[i], apart, 3).y);
    }
}

// A batch of inputs goes through one product over all their columns, seen
// through a 2-D view: a batch's layer norm still gives its columns from its
// input, and a batch's first product its sums as the next one's columns,
// with the bits of the products over the batch's columns run apart. Three
// inputs of 20 columns leave the norm's items of eight across two inputs.
TEST_F(IntegerProduct, ABatchsNormAndFirstProductGiveTheirColumnsAsOneInputsDo) {
    const Case c{512, 256, 60, true};
    const Case next{c.rows, 40, c.columns, true};
    const int64_t batches = 3;
    Operands o = operands_of(c, 41);
    for (float& v : o.x) v += 3.0f;
    const Operands o_next = operands_of(next, 42);
    const std::vector<float> norm_w = normal_values(static_cast<size_t>(c.k), 43, 1.0f);
    engine_test::HostContext host(64u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* w = laid_out_weight(ctx, c, o);
    ggml_tensor* w_next = laid_out_weight(ctx, next, o_next);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k, c.columns / batches, batches);
    std::memcpy(x->data, o.x.data(), ggml_nbytes(x));
    ggml_tensor* nw = f32_of(ctx, norm_w, c.k);
    ggml_tensor* bias = f32_of(ctx, o.bias, c.rows);
    ggml_tensor* b_next = f32_of(ctx, o_next.bias, next.rows);
    ggml_tensor* norm = transcribe::fused_layer_norm(ctx, x, nw, nullptr, 1e-5f);
    ggml_tensor* h = transcribe::gelu_erf(ctx, transcribe::linear(ctx, norm, w, bias));
    ggml_tensor* y = transcribe::linear(ctx, h, w_next, b_next);
    ASSERT_EQ(ggml_n_dims(y), 3);
    // Past the reshape back to the batch's shape: the product over all
    // its columns.
    const ggml_tensor* first = h->src[0];
    const ggml_tensor* second = y->src[0];
    ASSERT_STREQ(ggml_get_name(first), "integer product");
    ASSERT_STREQ(ggml_get_name(second), "integer product");
    EXPECT_STREQ(ggml_get_name(first->src[2]), "integer product columns");
    EXPECT_EQ(first->src[2]->src[0], x) << "columns from the norm's input";
    EXPECT_STREQ(ggml_get_name(second->src[2]), "integer product as columns")
        << "columns from the first product";
    host.compute(ggml_add(ctx, ggml_add(ctx, ggml_sum(ctx, norm), ggml_sum(ctx, h)), ggml_sum(ctx, y)), 3);
    Operands normed = o;
    normed.x = engine_test::tensor_values(norm);
    std::vector<float> activated = run(c, normed, 3).y;
    transcribe::gelu_erf_rows(activated.data(), activated.data(), static_cast<int64_t>(activated.size()));
    EXPECT_EQ(engine_test::tensor_values(h), activated) << "the first product";
    Operands apart = o_next;
    apart.x = engine_test::tensor_values(h);
    EXPECT_EQ(engine_test::tensor_values(y), run(next, apart, 3).y) << "the second product";
}

TEST_F(IntegerProduct, LeavesOtherWeightsAndShapesToOtherProducts) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    const Case c{256, 16, 40, false};
    const Operands o = operands_of(c, 5);
    ggml_tensor* w = laid_out_weight(ctx, c, o);
    ggml_tensor* bare = ggml_new_tensor_2d(ctx, GGML_TYPE_Q5_K, 256, 16);  // no layout
    ggml_tensor* q8_0 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 256, 16);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 40);
    ggml_tensor* few = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 31);
    ggml_tensor* half = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 256, 40);
    ggml_tensor* batch = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 256, 40, 2);
    ggml_tensor* long_bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 17);
    EXPECT_NE(transcribe::integer_product(ctx, w, x), nullptr);
    EXPECT_EQ(transcribe::integer_product(ctx, bare, x), nullptr) << "no layout";
    EXPECT_EQ(transcribe::integer_product(ctx, q8_0, x), nullptr) << "no layout";
    EXPECT_EQ(transcribe::integer_product(ctx, w, few), nullptr) << "fewer than 32 columns";
    EXPECT_EQ(transcribe::integer_product(ctx, w, half), nullptr);
    EXPECT_EQ(transcribe::integer_product(ctx, w, batch), nullptr) << "mul_mat_w takes batches as columns";
    EXPECT_EQ(transcribe::integer_product(ctx, w, x, long_bias), nullptr);
    {
        transcribe_test::ScopedEnv portable(transcribe::env::kCpuKernels, "portable");
        EXPECT_EQ(transcribe::integer_product(ctx, w, x), nullptr);
    }
    // A layout made for a weight of other rows is not this weight's.
    ggml_tensor* longer = ggml_new_tensor_2d(ctx, GGML_TYPE_Q5_K, 256, 24);
    transcribe::attach_integer_layout(longer, static_cast<ggml_tensor*>(w->extra));
    EXPECT_EQ(transcribe::integer_layout_of(longer), nullptr);
    EXPECT_EQ(transcribe::integer_product(ctx, longer, x), nullptr);
    // Batches go through mul_mat_w as one product over all their columns.
    EXPECT_STREQ(ggml_get_name(transcribe::mul_mat_w(ctx, w, batch)->src[0]), "integer product");
}

}  // namespace
