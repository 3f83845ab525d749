// The conformer's relative-position attention: the positions a rectangular
// call needs, the joined q/k/v projections, the position scores in bands, the
// split position weight and the table's halves, and the flash attention's
// key/value type by the weights' type, the CPU's kernels and the buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/nn/conformer.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/host_pool.h"
#include "engine/testing/fake_devices.h"
#include "engine/testing/scoped_env.h"
#include "engine/testing/tensor_compare.h"
#include "ggml-backend.h"
#include "support/conformer_fixture.h"

namespace {

using namespace transcribe::conformer;
using engine_test::Case;
using engine_test::kD;
using engine_test::kHeads;
using engine_test::random_layer;
using engine_test::test_layer_options;

TEST(ConformerAttention, RectangularCallNeedsTqPlusTkvMinusOnePositions) {
    Case c(7);
    LayerWeights w;
    w.q_w = c.rand("q_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.k_w = c.rand("k_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.v_w = c.rand("v_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.pos_w = c.rand("pos_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    w.pos_bias_u = c.rand("pos_bias_u", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
    w.pos_bias_v = c.rand("pos_bias_v", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
    w.out_w = c.rand("out_w", GGML_TYPE_F32, {kD, kD}, 0.1f);
    LayerOptions o;
    o.d_model = kD;
    o.n_heads = kHeads;
    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kD, 12, 1}, 1.0f);
    ggml_tensor* q = c.rand("q", GGML_TYPE_F32, {kD, 4, 1}, 1.0f);

    testing::internal::CaptureStderr();
    ggml_tensor* pos14 = c.rand("pos14", GGML_TYPE_F32, {kD, 14}, 1.0f);
    EXPECT_EQ(rel_pos_mhsa(c.ctx(), x, pos14, w, o, q, nullptr, nullptr), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("conformer rel_pos_mhsa: rectangular pos_emb length 14 != T_q + T_kv - 1 = 15\n"),
              std::string::npos)
        << err;

    ggml_tensor* pos15 = c.rand("pos15", GGML_TYPE_F32, {kD, 15}, 1.0f);
    ggml_tensor* a = rel_pos_mhsa(c.ctx(), x, pos15, w, o, q, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ne[0], kD);
    EXPECT_EQ(a->ne[1], 4);
}

// q, k and v joined into one matrix (and their biases into one vector) take
// one product, and the block's output keeps every bit of the three products
// apart, on any thread count.
TEST(ConformerAttention, JoinedProjectionsKeepEveryBit) {
    struct Row {
        const char* label;
        ggml_type wt;
        bool biased;
        bool flash;
        int64_t batch;
    };
    const Row rows[] = {
        {"F32, biases, flash", GGML_TYPE_F32, true, true, 1},
        {"F32, no biases, soft-max, batch of 2", GGML_TYPE_F32, false, false, 2},
        {"F16, biases, flash, batch of 2", GGML_TYPE_F16, true, true, 2},
        // Quantised q, k and v without copies beside them take ggml's own product.
        {"Q8_0, biases, flash", GGML_TYPE_Q8_0, true, true, 1},
    };
    const int64_t d = kD, t = 40;  // enough frames for the blocked product
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Case c(91);
        LayerWeights apart = random_layer(c, ggml_is_quantized(r.wt) ? GGML_TYPE_F32 : r.wt);
        ggml_tensor* qkv_w = c.rand("qkv_w", r.wt, {d, 3 * d}, 1.0f / std::sqrt(static_cast<float>(d)));
        ggml_tensor* qkv_b = r.biased ? c.rand("qkv_b", GGML_TYPE_F32, {3 * d}, 0.1f) : nullptr;
        // The third i of the joined rows, as the loader leaves them.
        const auto third = [&](ggml_tensor* joined, int64_t i) -> ggml_tensor* {
            if (joined == nullptr) return nullptr;
            if (ggml_n_dims(joined) == 1)
                return ggml_view_1d(c.ctx(), joined, d, static_cast<size_t>(i * d) * joined->nb[0]);
            return ggml_view_2d(c.ctx(), joined, d, d, joined->nb[1],
                                static_cast<size_t>(i * d) * joined->nb[1]);
        };
        apart.q_w = third(qkv_w, 0);
        apart.k_w = third(qkv_w, 1);
        apart.v_w = third(qkv_w, 2);
        apart.q_b = third(qkv_b, 0);
        apart.k_b = third(qkv_b, 1);
        apart.v_b = third(qkv_b, 2);
        LayerWeights joined = apart;
        joined.qkv_w = qkv_w;
        joined.qkv_b = qkv_b;

        LayerOptions o = test_layer_options();
        o.use_flash = r.flash;
        o.conv_flags = ConvFlags{{1, 0, 0, 0}};
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, r.batch}, 1.0f);
        ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {d, 2 * t - 1}, 1.0f);
        ggml_cgraph* apart_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_cgraph* joined_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_tensor* apart_out = block(c.ctx(), x, pos, apart, o, nullptr);
        ggml_tensor* joined_out = block(c.ctx(), x, pos, joined, o, nullptr);
        ASSERT_NE(apart_out, nullptr);
        ASSERT_NE(joined_out, nullptr);
        ggml_build_forward_expand(apart_graph, apart_out);
        ggml_build_forward_expand(joined_graph, joined_out);

        // The products that read each weight: three apart, one joined.
        const auto products_of = [](ggml_cgraph* g, const ggml_tensor* w) {
            int n = 0;
            for (int i = 0; i < ggml_graph_n_nodes(g); ++i) n += ggml_graph_node(g, i)->src[0] == w ? 1 : 0;
            return n;
        };
        EXPECT_EQ(products_of(apart_graph, apart.q_w) + products_of(apart_graph, apart.k_w) +
                      products_of(apart_graph, apart.v_w),
                  3);
        EXPECT_EQ(products_of(joined_graph, qkv_w), 1);
        EXPECT_EQ(products_of(joined_graph, apart.q_w) + products_of(joined_graph, apart.k_w) +
                      products_of(joined_graph, apart.v_w),
                  0);

        engine_test::compute_on_cpu(c.ctx(), apart_graph, 3);
        const std::vector<float> want = engine_test::tensor_values(apart_out);
        for (const int threads : {1, 3, 8}) {
            engine_test::compute_on_cpu(c.ctx(), joined_graph, threads);
            EXPECT_EQ(engine_test::tensor_values(joined_out), want) << threads << " threads";
        }
    }
}

// The position scores in bands of query rows keep every bit of the one
// product over all positions, at frame counts whose even split into four
// leaves a last band too short for the blocked product (200: fewer bands
// then) and at parakeet's 376; the attention reads the bands themselves.
TEST(ConformerAttention, PositionScoresInBandsKeepEveryBitOfTheOneProduct) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD;
    for (const int64_t t : {200, 376}) {
        SCOPED_TRACE(testing::Message() << "T " << t);
        std::vector<float> want;
        for (const bool banded : {false, true}) {
            Case c(93);  // the same weights and input for both
            const LayerWeights w = random_layer(c, GGML_TYPE_F32);
            LayerOptions o = test_layer_options();
            o.use_flash = true;
            o.banded_positions = banded;
            o.conv_flags = ConvFlags{{1, 0, 0, 0}};
            ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, 1}, 1.0f);
            ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {d, 2 * t - 1}, 1.0f);
            ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
            ggml_tensor* out = block(c.ctx(), x, pos, w, o, nullptr);
            ASSERT_NE(out, nullptr);
            ggml_build_forward_expand(graph, out);
            // The bands of scores the attention reads (its sources from the
            // fourth on): one for the one product. The attention writes the
            // output projection's columns itself: its plain node and that
            // product's own layout of them stay out of the graph.
            int bands = 0, laid_out = 0;
            for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
                const ggml_tensor* n = ggml_graph_node(graph, i);
                const std::string name = ggml_get_name(n);
                EXPECT_NE(name, "attention");
                if (n->src[1] != nullptr && std::string(ggml_get_name(n->src[1])) == "attention as columns")
                    ++laid_out;
                if (name != "attention as columns") continue;
                for (int j = 3; j < GGML_MAX_SRC && n->src[j] != nullptr; ++j) ++bands;
            }
            EXPECT_EQ(bands, banded ? (t == 200 ? 3 : 4) : 1);
            EXPECT_EQ(laid_out, 1) << "the output projection reads the attention's columns";
            for (const int threads : {1, 3, 8}) {
                engine_test::compute_on_cpu(c.ctx(), graph, threads);
                if (want.empty()) want = engine_test::tensor_values(out);
                EXPECT_EQ(engine_test::tensor_values(out), want) << threads << " threads";
            }
        }
    }
}

// The sine table of relative positions centre - i at row i, as the loaders
// fill it: sin(q·f_k) at 2k, cos(q·f_k) at 2k + 1.
std::vector<float> sine_table(int64_t d, int64_t centre, int64_t rows) {
    std::vector<float> table(static_cast<size_t>(d * rows));
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t k = 0; k < d / 2; ++k) {
            const float f = std::exp(static_cast<float>(2 * k) * (-9.2103405f / static_cast<float>(d)));
            const float q = static_cast<float>(centre - i);
            table[static_cast<size_t>(i * d + 2 * k)] = std::sin(q * f);
            table[static_cast<size_t>(i * d + 2 * k + 1)] = std::cos(q * f);
        }
    return table;
}

// Every tensor the graph computes into its own memory filled with NaN (all
// bits set, a NaN in F32 and F16 alike), so that a value a run fails to
// write shows instead of the one an earlier run left.
void fill_nodes_with_nan(ggml_cgraph* graph) {
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        ggml_tensor* n = ggml_graph_node(graph, i);
        if (n->view_src == nullptr && n->data != nullptr) std::memset(n->data, 0xFF, ggml_nbytes(n));
    }
}

// A position weight split into the columns the table's sines meet and those
// its cosines meet gives the whole weight's attention to the products'
// rounding: from the table's halves, whose products take the rows from the
// centre down only, and from the whole table where the layer is given no
// halves or another table's; the same bits on any thread count, each run
// over outputs filled with NaN. Splitting the weight again leaves it split
// as it was.
TEST(ConformerAttention, SplitPositionWeightGivesTheWholeWeightsAttention) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD, t = 40, l = 2 * t - 1;
    struct Row {
        const char* label;
        int64_t halves_of;  // rows of the table whose halves the layer is given, 0 none
        bool split_twice;
    };
    const Row rows[] = {
        {"from the table's halves", l, false},
        {"from the table's halves, the weight split twice", l, true},
        {"from the whole table", 0, false},
        {"from the whole table, given a longer table's halves", l + 2, false},
        {"from the whole table, given another table's halves of its length", -l, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        Case c(97);
        const LayerWeights whole = random_layer(c, GGML_TYPE_F32);
        LayerWeights split = whole;
        split.pos_w = c.values("pos_w_split", GGML_TYPE_F32, {d, d}, engine_test::tensor_values(whole.pos_w));
        ggml_init_params meta_params{};
        meta_params.mem_size = 2 * ggml_tensor_overhead();
        meta_params.no_alloc = true;
        ggml_context* meta = ggml_init(meta_params);
        ASSERT_TRUE(split_position_weight(meta, split));
        if (r.split_twice) {
            ggml_tensor* halves = split.pos_w_halves;
            const std::vector<float> once = engine_test::tensor_values(split.pos_w);
            ASSERT_TRUE(split_position_weight(meta, split));
            EXPECT_EQ(split.pos_w_halves, halves);
            ASSERT_EQ(engine_test::tensor_values(split.pos_w), once);
        }
        LayerOptions o = test_layer_options();
        o.use_flash = true;
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, 1}, 1.0f);
        ggml_tensor* pos = c.values("pos", GGML_TYPE_F32, {d, l}, sine_table(d, t - 1, l));
        ggml_tensor* want = rel_pos_mhsa(c.ctx(), x, pos, whole, o, nullptr, nullptr, nullptr);
        if (r.halves_of != 0) {
            const int64_t n = r.halves_of < 0 ? -r.halves_of : r.halves_of;
            ggml_tensor* table =
                r.halves_of == l ? pos : c.values("other", GGML_TYPE_F32, {d, n}, sine_table(d, n / 2, n));
            o.pos_halves = position_halves(c.ctx(), table, n / 2);
            ASSERT_NE(o.pos_halves, nullptr);
        }
        ggml_tensor* got = rel_pos_mhsa(c.ctx(), x, pos, split, o, nullptr, nullptr, nullptr);
        ASSERT_NE(want, nullptr);
        ASSERT_NE(got, nullptr);
        ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(graph, got);
        // One product of the split weight, over as many table rows as the halves have or the table.
        int products = 0;
        for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
            const ggml_tensor* n = ggml_graph_node(graph, i);
            if (n->src[0] != split.pos_w_halves) continue;
            ++products;
            EXPECT_EQ(n->ne[1], r.halves_of == l ? t : l);
        }
        EXPECT_EQ(products, 1);
        ggml_cgraph* want_graph = ggml_new_graph_custom(c.ctx(), 4096, false);
        ggml_build_forward_expand(want_graph, want);
        engine_test::compute_on_cpu(c.ctx(), want_graph, 3);
        const std::vector<float> want_values = engine_test::tensor_values(want);
        std::vector<float> first;
        for (const int threads : {1, 3, 8}) {
            fill_nodes_with_nan(graph);
            engine_test::compute_on_cpu(c.ctx(), graph, threads);
            const std::vector<float> got_values = engine_test::tensor_values(got);
            ASSERT_EQ(got_values.size(), want_values.size());
            for (size_t i = 0; i < got_values.size(); ++i)
                ASSERT_NEAR(got_values[i], want_values[i], 2e-5f) << i << ", " << threads << " threads";
            if (first.empty()) first = got_values;
            EXPECT_EQ(got_values, first) << threads << " threads";
        }
        ggml_free(meta);
    }
}

// The halves of a table come only from one centred on its middle row: a
// window wider on one side has as many rows as a centred one of its length
// but mirrors about another row.
TEST(ConformerAttention, PositionHalvesRefuseATableCentredElsewhere) {
    Case c(98);
    struct Row {
        int64_t rows, centre;
        bool halves;
    };
    const Row rows[] = {{7, 3, true},  {1, 0, true},  {77, 70, false},
                        {5, 3, false}, {8, 3, false}, {8, 4, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.rows << " rows, centre " << r.centre);
        ggml_tensor* pos = c.values("pos", GGML_TYPE_F32, {kD, r.rows}, sine_table(kD, r.centre, r.rows));
        ggml_tensor* halves = position_halves(c.ctx(), pos, r.centre);
        EXPECT_EQ(halves != nullptr, r.halves);
        if (halves != nullptr) {
            EXPECT_EQ(halves->ne[1], r.centre + 1);
        }
    }
}

// Layers that read one computed table with split weights and no halves share
// one node of its planes: each layer then makes only its own product and the
// sum of its two planes.
TEST(ConformerAttention, LayersWithoutHalvesShareTheTablesPlanes) {
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable)
        GTEST_SKIP() << "the blocked product needs AVX2";
    const int64_t d = kD, t = 12, l = 2 * t;  // even: no halves
    Case c(99);
    ggml_init_params meta_params{};
    meta_params.mem_size = 4 * ggml_tensor_overhead();
    meta_params.no_alloc = true;
    ggml_context* meta = ggml_init(meta_params);
    std::vector<LayerWeights> layers;
    for (int i = 0; i < 3; ++i) {
        LayerWeights w = random_layer(c, GGML_TYPE_F32);
        ASSERT_TRUE(split_position_weight(meta, w));
        layers.push_back(w);
    }
    ggml_tensor* input = c.values("pos", GGML_TYPE_F32, {d, l}, sine_table(d, t, l));
    ggml_tensor* pos = ggml_view_2d(c.ctx(), input, d, l, input->nb[1], 0);
    ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {d, t, 1}, 1.0f);
    LayerOptions o = test_layer_options();
    o.use_flash = true;
    o.att_mask_mode = 0;
    ggml_cgraph* graph = ggml_new_graph_custom(c.ctx(), 8192, false);
    for (const LayerWeights& w : layers) {
        x = rel_pos_mhsa(c.ctx(), x, pos, w, o, nullptr, nullptr, nullptr);
        ASSERT_NE(x, nullptr);
    }
    ggml_build_forward_expand(graph, x);
    std::vector<const ggml_tensor*> planes, read;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* n = ggml_graph_node(graph, i);
        if (std::string(ggml_get_name(n)) == "sine planes") planes.push_back(n);
        for (const LayerWeights& w : layers)
            if (n->src[0] == w.pos_w_halves) read.push_back(n->src[1]);
    }
    ASSERT_EQ(planes.size(), 1u);
    ASSERT_EQ(read.size(), layers.size());
    for (const ggml_tensor* r : read) EXPECT_EQ(r, planes[0]) << "a layer's product reads its own planes";
    ggml_free(meta);
}

// Weights in host memory keep the flash attention's keys and values F32 where
// the CPU's own attention kernels run, whatever the weights' type: the F16
// cast would send the attention to ggml's flash node instead.
TEST(ConformerAttention, AutomaticKeyValueTypeFollowsTheWeightsAndKernels) {
    struct Row {
        ggml_type wtype;
        const char* kernels;  // TRANSCRIBE_CPU_KERNELS
        bool own_attention;   // false: ggml's flash node over F16 keys and values
    };
    const Row rows[] = {
        {GGML_TYPE_F32, nullptr, true},
        {GGML_TYPE_F16, nullptr, true},
        {GGML_TYPE_BF16, nullptr, true},
        {GGML_TYPE_F16, "portable", false},
    };
    for (const Row& r : rows) {
        transcribe_test::ScopedEnv env("TRANSCRIBE_CPU_KERNELS", r.kernels);
        const bool vector_kernels = transcribe::cpu_kernels() != transcribe::CpuKernels::portable;
        if (r.kernels == nullptr && !vector_kernels) continue;  // the portable row covers this CPU
        Case c(11);
        LayerWeights w;
        w.q_w = c.rand("q_w", r.wtype, {kD, kD}, 0.1f);
        w.k_w = c.rand("k_w", r.wtype, {kD, kD}, 0.1f);
        w.v_w = c.rand("v_w", r.wtype, {kD, kD}, 0.1f);
        w.pos_w = c.rand("pos_w", r.wtype, {kD, kD}, 0.1f);
        w.pos_bias_u = c.rand("pos_bias_u", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
        w.pos_bias_v = c.rand("pos_bias_v", GGML_TYPE_F32, {kD / kHeads, kHeads}, 0.1f);
        w.out_w = c.rand("out_w", r.wtype, {kD, kD}, 0.1f);
        LayerOptions o;
        o.d_model = kD;
        o.n_heads = kHeads;
        o.use_flash = true;
        ggml_tensor* x = c.rand("x", GGML_TYPE_F32, {kD, 40, 1}, 1.0f);
        ggml_tensor* pos = c.rand("pos", GGML_TYPE_F32, {kD, 79}, 1.0f);
        EXPECT_EQ(auto_flash_kv_type(w.k_w), r.own_attention ? GGML_TYPE_F32 : GGML_TYPE_F16)
            << ggml_type_name(r.wtype) << " " << (r.kernels ? r.kernels : "-");
        ggml_tensor* a = rel_pos_mhsa(c.ctx(), x, pos, w, o, nullptr, nullptr, nullptr);
        ASSERT_NE(a, nullptr);
        ggml_build_forward_expand(c.graph(), a);
        int flash = 0, own = 0;
        for (int i = 0; i < ggml_graph_n_nodes(c.graph()); ++i) {
            const ggml_tensor* n = ggml_graph_node(c.graph(), i);
            if (n->op == GGML_OP_FLASH_ATTN_EXT) {
                ++flash;
                EXPECT_EQ(n->src[1]->type, GGML_TYPE_F16);
            }
            // The node itself, or the same writing the next product's columns.
            const std::string name = n->name;
            if (n->op == GGML_OP_CUSTOM && (name == "attention" || name == "attention as columns")) ++own;
        }
        EXPECT_EQ(flash, r.own_attention ? 0 : 1)
            << ggml_type_name(r.wtype) << " " << (r.kernels ? r.kernels : "-");
        EXPECT_EQ(own, r.own_attention ? 1 : 0)
            << ggml_type_name(r.wtype) << " " << (r.kernels ? r.kernels : "-");
    }
    // Weights whose data is not in host memory (a device's buffer) keep F16.
    Case c(12);
    ggml_tensor* k_w = c.rand("k_w", GGML_TYPE_F16, {kD, kD}, 0.1f);
    k_w->data = nullptr;
    EXPECT_EQ(auto_flash_kv_type(k_w), GGML_TYPE_F16);
}

// The CPU's buffers keep F32 keys and values for the CPU's own attention; a
// device's host buffer (pinned memory the CPU can read, attention run on the
// device) keeps F16 like the device's own memory.
TEST(ConformerFlash, OnlyTheCpuDevicesBuffersCountAsTheCpus) {
    transcribe_test::ScopedEnv env("TRANSCRIBE_CPU_KERNELS", nullptr);
    if (transcribe::cpu_kernels() == transcribe::CpuKernels::portable) {
        GTEST_SKIP() << "this CPU runs the portable kernels, which take F16 from any buffer";
    }
    Case c(13);
    ggml_tensor* k_w = c.rand("k_w", GGML_TYPE_F16, {kD, kD}, 0.1f);
    const std::shared_ptr<transcribe::HostPool> pool = transcribe::HostPool::create();
    ggml_backend_buffer_t cpu_buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 64);
    ggml_backend_buffer_t pool_buffer = ggml_backend_buft_alloc_buffer(pool->type(), 64);
    transcribe_test::DeviceHostBuffer pinned;
    ASSERT_TRUE(ggml_backend_buffer_is_host(pinned.buffer()));
    const struct {
        const char* label;
        ggml_backend_buffer_t buffer;
        ggml_type kv;
    } rows[] = {
        {"the CPU's buffer", cpu_buffer, GGML_TYPE_F32},
        {"the host pool's buffer", pool_buffer, GGML_TYPE_F32},
        {"a GPU's host buffer", pinned.buffer(), GGML_TYPE_F16},
    };
    for (const auto& r : rows) {
        ASSERT_NE(r.buffer, nullptr) << r.label;
        k_w->buffer = r.buffer;
        EXPECT_EQ(auto_flash_kv_type(k_w), r.kv) << r.label;
    }
    k_w->buffer = nullptr;
    ggml_backend_buffer_free(pool_buffer);
    ggml_backend_buffer_free(cpu_buffer);
}

}  // namespace
