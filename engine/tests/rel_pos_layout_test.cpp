// The relative-position layout nodes against their definitions: the queries
// with their two position biases, heads first, against ggml's additions and
// copies; the position heads with a zero row in front, and the shifted scores
// as a scaled F16 mask (result[c, r] = x[T - 1 + c - r, r] over the unpadded
// scores x); a sine table's projection joined from its halves' products
// against the whole table's in double.
#include "engine/core/nn/rel_pos_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/blocked_product.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/env.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

float value(int64_t i) {
    return std::sin(static_cast<float>(i) * 0.731f) * 9.0f;
}

TEST(RelPosLayout, BiasedQueryHeadsGiveGgmlsAdditionsAndCopiesOnEveryThreadCount) {
    // The queries a third of a joined projection's rows (strided), with a
    // batch, frame counts that do and do not divide among the threads.
    const int64_t d_head = 16, heads = 3, d = d_head * heads;
    for (int64_t t : {1, 7, 40}) {
        for (int64_t batch : {1, 2}) {
            for (int threads : {1, 3, 8}) {
                SCOPED_TRACE(testing::Message()
                             << "T " << t << ", B " << batch << ", " << threads << " threads");
                engine_test::HostContext g(64u << 20);
                ggml_context* ctx = g.get();
                ggml_tensor* qkv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3 * d, t, batch);
                ggml_tensor* u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_head, heads);
                ggml_tensor* v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_head, heads);
                for (ggml_tensor* x : {qkv, u, v}) {
                    auto* xs = static_cast<float*>(x->data);
                    for (int64_t i = 0; i < ggml_nelements(x); ++i) xs[i] = value(i + 7 * x->ne[0]);
                }
                ggml_tensor* q = ggml_view_3d(ctx, qkv, d, t, batch, qkv->nb[1], qkv->nb[2], 0);
                const BiasedQueries got = biased_query_heads(ctx, q, u, v, d_head, heads);
                ASSERT_NE(got.u, nullptr);
                ASSERT_NE(got.v, nullptr);
                ggml_tensor* split =
                    ggml_view_4d(ctx, q, d_head, heads, t, batch, q->nb[0] * d_head, q->nb[1], q->nb[2], 0);
                ggml_tensor* want_u = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, split, u), 0, 2, 1, 3));
                ggml_tensor* want_v = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, split, v), 0, 2, 1, 3));
                ggml_cgraph* graph = ggml_new_graph(ctx);
                for (ggml_tensor* out : {got.u, got.v, want_u, want_v}) ggml_build_forward_expand(graph, out);
                ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
                for (int i = 0; i < 2; ++i) {
                    ggml_tensor* out = i == 0 ? got.u : got.v;
                    ggml_tensor* want = i == 0 ? want_u : want_v;
                    ASSERT_TRUE(ggml_are_same_shape(out, want));
                    ASSERT_TRUE(ggml_is_contiguous(out));
                    EXPECT_EQ(engine_test::tensor_values(out), engine_test::tensor_values(want))
                        << (i == 0 ? "u" : "v");
                }
            }
        }
    }
    engine_test::HostContext g(64u << 20);
    ggml_context* ctx = g.get();
    ggml_tensor* u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 3);
    EXPECT_EQ(biased_query_heads(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 5), u, u, 16, 3).u, nullptr)
        << "rows that are not the heads' width";
    EXPECT_EQ(biased_query_heads(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 48, 5), u,
                                 ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 3), 16, 3)
                  .u,
              nullptr)
        << "a bias that is not F32";
}

TEST(RelPosLayout, PositionHeadsCarryAZeroRowInFront) {
    const int64_t d_head = 16, heads = 3, l = 9;
    for (int threads : {1, 4}) {
        engine_test::HostContext g(64u << 20);
        ggml_tensor* p = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, d_head * heads, l);
        auto* ps = static_cast<float*>(p->data);
        for (int64_t i = 0; i < ggml_nelements(p); ++i) ps[i] = value(i);
        ggml_tensor* out = heads_zero_led(g.get(), p, d_head, heads);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->ne[0], d_head);
        ASSERT_EQ(out->ne[1], l + 1);
        ASSERT_EQ(out->ne[2], heads);
        g.compute(out, threads);
        const auto* os = static_cast<const float*>(out->data);
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t j = 0; j <= l; ++j)
                for (int64_t e = 0; e < d_head; ++e) {
                    const float want = j == 0 ? 0.0f : ps[(j - 1) * d_head * heads + h * d_head + e];
                    ASSERT_EQ(os[(h * (l + 1) + j) * d_head + e], want) << h << " " << j << " " << e;
                }
    }
    engine_test::HostContext g(64u << 20);
    EXPECT_EQ(heads_zero_led(g.get(), ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, 40, 5), 16, 3), nullptr)
        << "rows that are not the heads' width";
}

// The projection of a whole sine table from the products of its halves over
// the distances from the centre down: against W·pos in double at each row,
// on both sides of the centre and at a centre of nothing but itself.
TEST(RelPosLayout, PositionsFromHalvesAreTheWholeTablesProjection) {
    const int64_t d = 16, half = d / 2;
    std::vector<double> w(static_cast<size_t>(d * d));  // w[r·d + k]: output r, input k
    for (size_t i = 0; i < w.size(); ++i) w[i] = value(static_cast<int64_t>(i)) / 9.0;
    const auto freq = [&](int64_t k) { return std::exp(-9.2103405 * static_cast<double>(2 * k) / d); };
    for (const int64_t centre : {0, 5}) {
        const int64_t n = centre + 1, l = 2 * centre + 1;
        std::vector<float> got_first;
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "centre " << centre << ", " << threads << " threads");
            engine_test::HostContext g(16u << 20);
            ggml_tensor* sines = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, d, n);
            ggml_tensor* cosines = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, d, n);
            // Column j: the distance centre - j, each output the sum over its half of W's columns.
            for (int64_t j = 0; j < n; ++j)
                for (int64_t r = 0; r < d; ++r) {
                    double s = 0, c = 0;
                    for (int64_t k = 0; k < half; ++k) {
                        const double a = static_cast<double>(centre - j) * freq(k);
                        s += w[static_cast<size_t>(r * d + 2 * k)] * std::sin(a);
                        c += w[static_cast<size_t>(r * d + 2 * k + 1)] * std::cos(a);
                    }
                    static_cast<float*>(sines->data)[j * d + r] = static_cast<float>(s);
                    static_cast<float*>(cosines->data)[j * d + r] = static_cast<float>(c);
                }
            ggml_tensor* out = positions_from_halves(g.get(), sines, cosines);
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->ne[0], d);
            ASSERT_EQ(out->ne[1], l);
            g.compute(out, threads);
            const auto* os = static_cast<const float*>(out->data);
            for (int64_t i = 0; i < l; ++i)
                for (int64_t r = 0; r < d; ++r) {
                    double want = 0;  // W·pos for the relative position centre - i
                    for (int64_t k = 0; k < half; ++k) {
                        const double a = static_cast<double>(centre - i) * freq(k);
                        want += w[static_cast<size_t>(r * d + 2 * k)] * std::sin(a) +
                                w[static_cast<size_t>(r * d + 2 * k + 1)] * std::cos(a);
                    }
                    ASSERT_NEAR(os[i * d + r], want, 1e-5) << "row " << i << ", output " << r;
                }
            const std::vector<float> got = engine_test::tensor_values(out);
            if (got_first.empty()) got_first = got;
            EXPECT_EQ(got, got_first);
        }
    }
    engine_test::HostContext g(16u << 20);
    EXPECT_EQ(positions_from_halves(g.get(), ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, 16, 3),
                                    ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, 16, 4)),
              nullptr)
        << "halves of different lengths";
}

// A sine table's first n rows with their sines and cosines apart, from a
// table whose rows lie further apart than their width (a view of a wider
// one), into an output filled with NaN so that a row no thread writes shows;
// every row on each thread count, more threads than rows among them. A
// second call over the same computed table gives the first's node, over an
// input (a leaf) a node of its own.
TEST(RelPosLayout, SinePlanesSetEveryRowsSinesAndCosinesApart) {
    const int64_t d = 6, l = 7, wide = 10;
    for (const int64_t n : {l, int64_t{4}, int64_t{1}}) {
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << n << " rows, " << threads << " threads");
            engine_test::HostContext g(16u << 20);
            ggml_tensor* table = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, wide, l);
            auto* ts = static_cast<float*>(table->data);
            for (int64_t i = 0; i < ggml_nelements(table); ++i) ts[i] = value(i);
            ggml_tensor* pos = ggml_view_2d(g.get(), table, d, l, table->nb[1], sizeof(float));
            ggml_tensor* out = sine_planes(g.get(), pos, n);
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(out->ne[0], d / 2);
            ASSERT_EQ(out->ne[1], n);
            ASSERT_EQ(out->ne[2], 2);
            EXPECT_EQ(sine_planes(g.get(), pos, n), out) << "the same table's planes again";
            EXPECT_NE(sine_planes(g.get(), table, n), out) << "another table's";
            auto* os = static_cast<float*>(out->data);
            std::fill(os, os + ggml_nelements(out), std::numeric_limits<float>::quiet_NaN());
            g.compute(out, threads);
            for (int64_t j = 0; j < n; ++j)
                for (int64_t k = 0; k < d / 2; ++k) {
                    ASSERT_EQ(os[j * (d / 2) + k], ts[j * wide + 1 + 2 * k]) << "sine " << k << ", row " << j;
                    ASSERT_EQ(os[(n + j) * (d / 2) + k], ts[j * wide + 2 + 2 * k])
                        << "cosine " << k << ", row " << j;
                }
        }
    }
    engine_test::HostContext g(16u << 20);
    ggml_tensor* odd = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, 5, 3);
    EXPECT_EQ(sine_planes(g.get(), odd, 3), nullptr) << "an odd width";
    ggml_tensor* even = ggml_new_tensor_2d(g.get(), GGML_TYPE_F32, 6, 3);
    EXPECT_EQ(sine_planes(g.get(), even, 4), nullptr) << "more rows than the table's";
    EXPECT_EQ(sine_planes(g.get(), even, 0), nullptr) << "no rows";
}

TEST(RelPosLayout, ScoresOverPositionRowsReadInPlaceKeepTheZeroLedHeadsBits) {
    if (cpu_kernels() == CpuKernels::portable) GTEST_SKIP() << "the blocked product needs AVX2";
    // The product takes each head's rows of p as its weights where they lie;
    // each score must be the one the laid-out heads give, one row further on.
    const int64_t d_head = 16, heads = 3, l = 45, t = 40;
    for (int threads : {1, 3}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        engine_test::HostContext g(64u << 20);
        ggml_context* ctx = g.get();
        ggml_tensor* p = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_head * heads, l);
        ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_head, t, heads);
        for (ggml_tensor* x : {p, q}) {
            auto* xs = static_cast<float*>(x->data);
            for (int64_t i = 0; i < ggml_nelements(x); ++i) xs[i] = value(i + 3 * x->ne[1]);
        }
        ggml_tensor* led = blocked_f32_product(ctx, heads_zero_led(ctx, p, d_head, heads), q);
        ggml_tensor* in_place = blocked_f32_product(
            ctx, ggml_view_3d(ctx, p, d_head, l, heads, p->nb[1], d_head * p->nb[0], 0), q);
        ASSERT_NE(led, nullptr);
        ASSERT_NE(in_place, nullptr);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, led);
        ggml_build_forward_expand(graph, in_place);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
        const std::vector<float> a = engine_test::tensor_values(led),
                                 b = engine_test::tensor_values(in_place);
        for (int64_t h = 0; h < heads; ++h)
            for (int64_t i = 0; i < t; ++i)
                for (int64_t j = 0; j < l; ++j)
                    ASSERT_EQ(b[static_cast<size_t>((h * t + i) * l + j)],
                              a[static_cast<size_t>((h * t + i) * (l + 1) + j + 1)])
                        << h << " " << i << " " << j;
    }
}

// The mask from products over bands of query rows against the mask from one
// product over all positions, bit for bit as halves, and as the encoder
// attention reads either from its scores: bands that divide the rows, a last
// band of fewer rows, one band for all, the most bands the attention takes,
// and a band too short for the product's columns (no mask, for the one
// product to take over).
TEST(RelPosLayout, PositionScoresInBandsOfQueryRowsGiveTheWholeProductsMask) {
    if (cpu_kernels() == CpuKernels::portable) GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d_head = 32, heads = 2;
    const float scale = 0.2f;
    struct Bands {
        int64_t t, band_rows;
    };
    for (const Bands& c : {Bands{100, 50}, Bands{100, 34}, Bands{100, 100}, Bands{kMaxScoreBands * 32, 32}}) {
        const int64_t t = c.t, l = 2 * t - 1, band_rows = c.band_rows;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message()
                         << "T " << t << ", " << band_rows << " rows a band, " << threads << " threads");
            engine_test::HostContext g(128u << 20);
            ggml_context* ctx = g.get();
            ggml_tensor* p = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_head * heads, l);
            ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_head, t, heads);
            ggml_tensor* qa = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_head, t, heads);
            ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_head, t, heads);
            ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_head, t, heads);
            for (ggml_tensor* x : {p, q, qa, k, v}) {
                auto* xs = static_cast<float*>(x->data);
                for (int64_t i = 0; i < ggml_nelements(x); ++i)
                    xs[i] = value(i + 7 * x->ne[1] + x->ne[2]) * 0.3f;
            }
            ggml_tensor* ph = ggml_view_3d(ctx, p, d_head, l, heads, p->nb[1], d_head * p->nb[0], 0);
            ggml_tensor* whole = shifted_scores_mask_unled(ctx, blocked_f32_product(ctx, ph, q), t, scale);
            ggml_tensor* banded = banded_shifted_scores_mask(ctx, ph, q, t, scale, band_rows);
            ASSERT_NE(whole, nullptr);
            ASSERT_NE(banded, nullptr);
            const ShiftedScores bands = shifted_scores_of(banded);
            EXPECT_EQ(bands.bands, (t + band_rows - 1) / band_rows);
            g.compute(whole, threads);
            g.compute(banded, threads);
            const auto* a = static_cast<const uint16_t*>(whole->data);
            const auto* b = static_cast<const uint16_t*>(banded->data);
            ASSERT_TRUE(std::equal(a, a + ggml_nelements(whole), b));
            // The attention, reading the bands' scores in place of the halves.
            ggml_tensor* over_whole = encoder_attention(ctx, qa, k, v, whole, 0.125f);
            ggml_tensor* over_bands = encoder_attention(ctx, qa, k, v, banded, 0.125f);
            EXPECT_EQ(over_bands->src[3], bands.band[0]);
            g.compute(over_whole, threads);
            g.compute(over_bands, threads);
            EXPECT_EQ(engine_test::tensor_values(over_bands), engine_test::tensor_values(over_whole));
        }
    }
    const int64_t t = 100, l = 2 * t - 1;
    engine_test::HostContext g(16u << 20);
    ggml_tensor* p = ggml_new_tensor_3d(g.get(), GGML_TYPE_F32, d_head, l, heads);
    ggml_tensor* q = ggml_new_tensor_3d(g.get(), GGML_TYPE_F32, d_head, t, heads);
    EXPECT_EQ(banded_shifted_scores_mask(g.get(), p, q, t, scale, 20), nullptr) << "bands of too few columns";
    EXPECT_EQ(banded_shifted_scores_mask(g.get(), p, q, t + 1, scale, 50), nullptr)
        << "more keys than positions";
}

// The bands over the queries of biased_query_heads, read from the node that
// writes the queries' v half as the bands' columns: the mask and the u half
// bit for bit as the two nodes before it give them, with neither of those
// nodes (nor the products' own layouts) left in the graph. Bands of whole
// tiles of twelve rows and of others, a last band of fewer rows, heads wider
// than one slice of the product's K.
TEST(RelPosLayout, BandsOverBiasedQueriesTakeTheirColumnsFromTheQueriesNode) {
    if (cpu_kernels() == CpuKernels::portable) GTEST_SKIP() << "the blocked product needs AVX2";
    const float scale = 0.2f;
    struct Case {
        int64_t d_head, heads, t, band_rows;
    };
    for (const Case c : {Case{32, 2, 100, 50}, Case{32, 2, 100, 34}, Case{32, 2, 108, 36},
                         Case{16, 3, 130, 48}, Case{264, 1, 70, 36}}) {
        const int64_t d = c.d_head * c.heads, t = c.t, l = 2 * t - 1;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "d_head " << c.d_head << ", T " << t << ", " << c.band_rows
                                            << " rows a band, " << threads << " threads");
            engine_test::HostContext g(128u << 20);
            ggml_context* ctx = g.get();
            ggml_tensor* p = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, l);
            ggml_tensor* qkv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3 * d, t);
            ggml_tensor* bu = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.d_head, c.heads);
            ggml_tensor* bv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.d_head, c.heads);
            for (ggml_tensor* x : {p, qkv, bu, bv}) {
                auto* xs = static_cast<float*>(x->data);
                for (int64_t i = 0; i < ggml_nelements(x); ++i) xs[i] = value(i + 5 * x->ne[1]) * 0.3f;
            }
            ggml_tensor* q = ggml_view_3d(ctx, qkv, d, t, 1, qkv->nb[1], qkv->nb[1] * t, 0);
            const BiasedQueries biased = biased_query_heads(ctx, q, bu, bv, c.d_head, c.heads);
            ASSERT_NE(biased.v, nullptr);
            ggml_tensor* ph = ggml_view_3d(ctx, p, c.d_head, l, c.heads, p->nb[1], c.d_head * p->nb[0], 0);
            ggml_tensor* before = banded_shifted_scores_mask(ctx, ph, biased.v, t, scale, c.band_rows);
            ggml_tensor* u = biased.u;
            ggml_tensor* made = banded_shifted_scores_mask(ctx, ph, biased.v, t, scale, c.band_rows, &u);
            ASSERT_NE(before, nullptr);
            ASSERT_NE(made, nullptr);
            ASSERT_NE(u, biased.u) << "the u half of the node that writes the columns";
            ASSERT_TRUE(ggml_are_same_shape(u, biased.u));
            const ShiftedScores bands = shifted_scores_of(made);
            ASSERT_EQ(bands.bands, (t + c.band_rows - 1) / c.band_rows);
            for (int i = 0; i < bands.bands; ++i)
                EXPECT_EQ(bands.band[i]->src[1]->view_src, u->view_src) << "band " << i << "'s columns";
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, made);
            ggml_build_forward_expand(graph, u);
            for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
                EXPECT_NE(ggml_graph_node(graph, i), biased.v->view_src) << "the first queries node runs";
                EXPECT_NE(ggml_graph_node(graph, i), before->src[0]->src[1]) << "a band's own layout runs";
            }
            g.compute(
                ggml_add(ctx, ggml_sum(ctx, ggml_cast(ctx, before, GGML_TYPE_F32)), ggml_sum(ctx, biased.u)),
                3);
            const std::vector<float> u_before = engine_test::tensor_values(biased.u);
            const auto* a = static_cast<const uint16_t*>(before->data);
            const std::vector<uint16_t> mask_before(a, a + ggml_nelements(before));
            g.compute(ggml_add(ctx, ggml_sum(ctx, ggml_cast(ctx, made, GGML_TYPE_F32)), ggml_sum(ctx, u)),
                      threads);
            const auto* b = static_cast<const uint16_t*>(made->data);
            EXPECT_TRUE(std::equal(mask_before.begin(), mask_before.end(), b)) << "the mask";
            EXPECT_EQ(engine_test::tensor_values(u), u_before) << "the u half";
        }
    }
    // Queries of another node keep the bands' own layouts and the u given.
    engine_test::HostContext g(16u << 20);
    ggml_tensor* p = ggml_new_tensor_3d(g.get(), GGML_TYPE_F32, 32, 199, 2);
    ggml_tensor* q = ggml_new_tensor_3d(g.get(), GGML_TYPE_F32, 32, 100, 2);
    ggml_tensor* u = q;
    EXPECT_NE(banded_shifted_scores_mask(g.get(), p, q, 100, scale, 50, &u), nullptr);
    EXPECT_EQ(u, q);
}

TEST(RelPosLayout, ShiftedScoresAreTheRelativeShiftScaledToHalves) {
    // T queries over 2T - 1 relative positions, with heads and a batch; the
    // values reach past F16's range so the rounding of overflow shows too.
    const float scale = 0.125f;
    // The vector path on this CPU's kernels and the plain loop held to
    // portable ones; rows of 37 keys end in a part that fills no vector.
    for (const char* kernels : {static_cast<const char*>(nullptr), "portable"}) {
        const transcribe_test::ScopedEnv held(env::kCpuKernels, kernels);
        for (int64_t t : {1, 5, 37}) {
            for (int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message() << "T " << t << ", " << threads << " threads, kernels "
                                                << (kernels != nullptr ? kernels : "best"));
                const int64_t l = 2 * t - 1, heads = 2, batch = 2;
                engine_test::HostContext g(64u << 20);
                ggml_tensor* s = ggml_new_tensor_4d(g.get(), GGML_TYPE_F32, l + 1, t, heads, batch);
                auto* ss = static_cast<float*>(s->data);
                for (int64_t i = 0; i < ggml_nelements(s); ++i)
                    ss[i] = value(i) * (i % 11 == 0 ? 1e5f : 1.0f);
                for (int64_t row = 0; row < t * heads * batch; ++row)
                    ss[row * (l + 1)] = 0.0f;  // the zero column
                // The same scores without the zero column, for the mask that
                // reads them so.
                ggml_tensor* unled = ggml_new_tensor_4d(g.get(), GGML_TYPE_F32, l, t, heads, batch);
                auto* us = static_cast<float*>(unled->data);
                for (int64_t row = 0; row < t * heads * batch; ++row)
                    for (int64_t j = 0; j < l; ++j) us[row * l + j] = ss[row * (l + 1) + j + 1];
                ggml_tensor* masks[] = {shifted_scores_mask(g.get(), s, t, scale),
                                        shifted_scores_mask_unled(g.get(), unled, t, scale)};
                for (ggml_tensor* out : masks) {
                    SCOPED_TRACE(out == masks[0] ? "zero-led scores" : "scores without the zero column");
                    ASSERT_NE(out, nullptr);
                    ASSERT_EQ(out->type, GGML_TYPE_F16);
                    g.compute(out, threads);
                    const auto* os = static_cast<const ggml_fp16_t*>(out->data);
                    for (int64_t b = 0; b < batch; ++b)
                        for (int64_t h = 0; h < heads; ++h)
                            for (int64_t r = 0; r < t; ++r)
                                for (int64_t c = 0; c < t; ++c) {
                                    // x[j, r] is the padded row's entry j + 1.
                                    const int64_t j = t - 1 + c - r;
                                    const float x = ss[((b * heads + h) * t + r) * (l + 1) + j + 1];
                                    const uint16_t want = ggml_fp32_to_fp16(x * scale);
                                    const uint16_t got = os[((b * heads + h) * t + r) * t + c];
                                    ASSERT_EQ(got, want) << b << " " << h << " " << r << " " << c;
                                }
                }
            }
        }
    }
    engine_test::HostContext g(64u << 20);
    EXPECT_EQ(shifted_scores_mask(g.get(), ggml_new_tensor_4d(g.get(), GGML_TYPE_F32, 4, 3, 1, 1), 4, scale),
              nullptr)
        << "more keys than relative positions";
    EXPECT_EQ(
        shifted_scores_mask_unled(g.get(), ggml_new_tensor_4d(g.get(), GGML_TYPE_F32, 5, 3, 1, 1), 4, scale),
        nullptr)
        << "fewer relative positions than the shift reads";
}

}  // namespace
}  // namespace transcribe
