// The per-op profile: graph computations on the CPU back end are summed per
// graph kind, op type, operand shape and node name, only while switched on,
// and the results stay those of an unprofiled computation.
#include "engine/core/runtime/op_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/nn/attention.h"
#include "engine/core/nn/blocked_product.h"
#include "engine/core/nn/conv1d_channels_first.h"
#include "engine/core/nn/depthwise_conv2d.h"
#include "engine/core/nn/layer_norm.h"
#include "engine/core/runtime/thread_governor.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe {
namespace {

// Each whole run of digits becomes one #, so "12" gives one mark and not two, and the layers of a
// model share one key. Text without digits, the empty string included, comes back unchanged.
TEST(OpProfile, FoldsDigitRunsInNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"enc.block.12.out", "enc.block.#.out"},
        {"node_7", "node_#"},
        {"a1b22c333", "a#b#c#"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(op_profile::fold_digits(in), want) << in;
}

// y = relu(w x + b) over a 6 x 4 weight, computed on a scheduler.
class ProfiledGraph : public ::testing::Test {
protected:
    // Builds the graph, has the scheduler allocate it and fills the inputs once, so that compute()
    // can run it repeatedly. The product of w [4,6] and x [4,3] is [6,3], and the 6 values of b
    // are added to each of its 3 columns.
    void SetUp() override {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_t backends[] = {backend_};
        sched_ = ggml_backend_sched_new(backends, nullptr, 1, 256, false, true);
        ggml_init_params p{};
        p.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead();
        // The context holds only descriptions. The tensors get their memory from the scheduler
        // further down, so the inputs can't be written before that allocation succeeds.
        p.no_alloc = true;
        ctx_ = ggml_init(p);
        w_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 4, 6);
        x_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 4, 3);
        b_ = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 6);
        for (ggml_tensor* t : {w_, x_, b_}) ggml_set_input(t);
        ggml_tensor* y = ggml_relu(ctx_, ggml_add(ctx_, ggml_mul_mat(ctx_, w_, x_), b_));
        // The graph's last node also names its kind in the profile: the tests expect the totals
        // under "block.#.out".
        ggml_set_name(y, "block.3.out");
        ggml_set_output(y);
        y_ = y;
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, y_);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched_, graph_));
        // The inputs are small multiples of one half with both signs, so every product and sum is
        // exact in float and repeated results can be compared with ==.
        std::vector<float> w(24), x(12), b(6);
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 5) - 2.0f;
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) * 0.5f - 3.0f;
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) - 1.0f;
        ggml_backend_tensor_set(w_, w.data(), 0, sizeof(float) * w.size());
        ggml_backend_tensor_set(x_, x.data(), 0, sizeof(float) * x.size());
        ggml_backend_tensor_set(b_, b.data(), 0, sizeof(float) * b.size());
        // The profile is shared by the whole process, so anything recorded before this test is
        // thrown away here.
        op_profile::take();
    }
    // This runs even when an ASSERT ended the test early, so the profile is switched off here as
    // well, before it is drained. The scheduler goes before the back end it was built on.
    void TearDown() override {
        op_profile::set_enabled(false);
        op_profile::take();
        ggml_free(ctx_);
        ggml_backend_sched_free(sched_);
        ggml_backend_free(backend_);
    }
    // Runs the fixture's graph through the engine's compute_graph and copies out the 6 x 3 = 18
    // results. It changes no profile switch: the caller decides whether the run is recorded.
    std::vector<float> compute() {
        EXPECT_EQ(compute_graph(sched_, graph_, backend_, nullptr), GGML_STATUS_SUCCESS);
        std::vector<float> out(18);
        ggml_backend_tensor_get(y_, out.data(), 0, sizeof(float) * out.size());
        return out;
    }

    // The fixture owns the back end, the scheduler and the context. The tensors and the graph
    // below are descriptions inside ctx_ and are freed with it, while their data lives in the
    // scheduler's buffers.
    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_tensor *w_ = nullptr, *x_ = nullptr, *b_ = nullptr, *y_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
};

// A context for the descriptions of n tensors, without their data.
ggml_context* descriptions(int n) {
    // The size has no slack for a graph: n must cover the results of operations and any helper
    // tensors they create, not just the operands.
    ggml_init_params p{};
    p.mem_size = static_cast<size_t>(n) * ggml_tensor_overhead();
    p.no_alloc = true;
    return ggml_init(p);
}

// Nothing is computed here: the count comes from the node's description alone. A multiply and an
// add make two operations, so the product's 5 x 3 x 2 = 30 dot products of length 8 give 480.
TEST(OpProfile, CountsTheWorkOfProductsAndAttentionOnly) {
    ggml_context* ctx = descriptions(16);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 5);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 3, 2);
    // The 4 query heads share 2 key and value heads, and the work follows the query heads. Each of
    // the 10 x 4 queries meets 20 keys of width 64 and sums 20 values of width 32: 2 x 96 x 20 x
    // 40 = 153600.
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 10, 4);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 20, 2);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 32, 20, 2);
    const std::pair<ggml_tensor*, double> cases[] = {
        {ggml_mul_mat(ctx, w, x), 2.0 * 8 * 5 * 3 * 2},
        {ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f, 0.0f, 0.0f), 2.0 * (64 + 32) * 20 * 10 * 4},
        {ggml_add(ctx, x, x), 0},
        {ggml_soft_max(ctx, q), 0},
    };
    for (const auto& [node, want] : cases)
        EXPECT_EQ(op_profile::node_flops(node), want) << ggml_op_desc(node);
    ggml_free(ctx);
}

// The engine's own nodes are told apart by kind and count their work as the
// product, attention or convolution they compute; ggml's own nodes keep
// ggml's name.
TEST(OpProfile, NamesAndCountsTheEnginesOwnNodes) {
    ggml_context* ctx = descriptions(64);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 48);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
    ggml_tensor* product = blocked_f32_product(ctx, w, x);
    // Without the blocked product there is no node to inspect. The context is freed first because
    // the skip returns from the test.
    if (product == nullptr) {
        ggml_free(ctx);
        GTEST_SKIP() << "this CPU has neither AVX-512 nor AVX2 with FMA and F16C: no blocked product";
    }
    // A product with this finish set must keep the kind and the count of the plain one.
    ColumnFinish turned;
    turned.turned = true;
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 10, 4, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 20, 2, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 32, 20, 2, 1);
    ggml_tensor* attention = encoder_attention(ctx, q, k, v, nullptr, 0.125f);
    // Work is counted per output value: 9 taps for each of 16 channels at 30 frames, twice, is
    // 8640.
    ggml_tensor* taps = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 9, 16);
    ggml_tensor* frames = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 30);
    ggml_tensor* depthwise = conv1d_depthwise_channels_first(ctx, taps, frames, 4);
    // The stride halves the 12 x 10 image to 6 x 5, and the count uses that output size: 2 x 9 x 6
    // x 5 x 8 = 4320.
    ggml_tensor* kernel_3x3 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 8);
    ggml_tensor* image = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 12, 10, 8, 1);
    ggml_tensor* depthwise_3x3 = depthwise_conv2d_3x3_s2(ctx, kernel_3x3, image, 1, nullptr);  // [6, 5, 8]
    // The helper nodes reached through src[1] have kinds of their own and count 0, so adding up a
    // graph's nodes counts each product or attention once.
    const struct {
        ggml_tensor* node;
        const char* kind;
        double flops;
    } cases[] = {
        {product, "CUSTOM product", 2.0 * 64 * 48 * 40},
        {blocked_f32_product(ctx, w, x, nullptr, turned), "CUSTOM product", 2.0 * 64 * 48 * 40},
        {product->src[1], "CUSTOM product columns", 0},
        {attention, "CUSTOM attention", 2.0 * (64 + 32) * 20 * 10 * 4},
        {attention->src[1], "CUSTOM attention keys and values", 0},
        {depthwise, "CUSTOM depthwise conv", 2.0 * 9 * 16 * 30},
        {depthwise_3x3, "CUSTOM depthwise conv", 2.0 * 9 * 6 * 5 * 8},
        {fused_layer_norm(ctx, x, nullptr, nullptr, 1e-5f), "CUSTOM layer norm", 0},
        {ggml_mul_mat(ctx, w, x), "MUL_MAT", 2.0 * 64 * 48 * 40},
        {ggml_add(ctx, x, x), "ADD", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(op_profile::op_kind(c.node), c.kind) << c.kind;
        EXPECT_EQ(op_profile::node_flops(c.node), c.flops) << c.kind;
    }
    ggml_free(ctx);
}

// Looks for an exact key and returns null when it is absent. The pointer leads into the list, so
// it is valid only as long as that list is.
const op_profile::Entry* find(const std::vector<op_profile::Entry>& list, const std::string& key) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const op_profile::Entry& e) { return e.key == key; });
    return it == list.end() ? nullptr : &*it;
}

// Computes once before, twice during and once after the switch is on. Only the middle two may show
// up in the totals, and all four must give identical values.
TEST_F(ProfiledGraph, SumsEveryNodePerOpShapeAndNameOnlyWhileSwitchedOn) {
    const std::vector<float> plain = compute();
    EXPECT_TRUE(op_profile::take().empty());

    op_profile::set_enabled(true);
    EXPECT_EQ(compute(), plain);
    EXPECT_EQ(compute(), plain);
    op_profile::set_enabled(false);
    EXPECT_EQ(compute(), plain);

    const std::vector<op_profile::GraphTotals> totals = op_profile::take();
    ASSERT_EQ(totals.size(), 1u);
    const op_profile::GraphTotals& g = totals[0];
    EXPECT_EQ(g.graph, "block.#.out");
    EXPECT_EQ(g.computes, 2);
    for (const char* op : {"MUL_MAT", "ADD", "RELU"}) {
        // One node of each type over two computes makes 2. The input leaves add no entry, hence
        // exactly three op types.
        const op_profile::Entry* e = find(g.by_op, op);
        ASSERT_NE(e, nullptr) << op;
        EXPECT_EQ(e->nodes, 2) << op;
    }
    EXPECT_EQ(g.by_op.size(), 3u);
    // A shape key lists both operands with all four dimensions in ggml's order, the row length
    // first.
    const op_profile::Entry* product = find(g.by_shape, "MUL_MAT f32[4,6,1,1] x f32[4,3,1,1]");
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->flops, 2 * 2.0 * 4 * 6 * 3);  // two computes of 6 x 3 dot products of 4
    // The entry can be used without a null check because the loop above has already asserted that
    // it exists.
    EXPECT_EQ(find(g.by_op, "MUL_MAT")->flops, product->flops);
    EXPECT_EQ(find(g.by_op, "ADD")->flops, 0.0);
    ASSERT_NE(find(g.by_shape, "ADD f32[6,3,1,1] x f32[6,1,1,1]"), nullptr);
    ASSERT_NE(find(g.by_name, "RELU block.#.out"), nullptr);
    // Every node falls into exactly one op type, so the entries must add up to the graph's node
    // times to the nanosecond, for elapsed and for CPU time alike.
    int64_t sum = 0, cpu_sum = 0;
    for (const op_profile::Entry& e : g.by_op) {
        sum += e.ns;
        cpu_sum += e.cpu_ns;
        EXPECT_GE(e.cpu_ns, 0) << e.key;
    }
    EXPECT_EQ(sum, g.node_ns);
    EXPECT_EQ(cpu_sum, g.node_cpu_ns);
    EXPECT_GT(g.node_cpu_ns, 0);
    EXPECT_LE(g.node_ns, g.wall_ns);
    // Entries come sorted by time, the largest first.
    for (size_t i = 1; i < g.by_op.size(); ++i) EXPECT_GE(g.by_op[i - 1].ns, g.by_op[i].ns);
    // The earlier take() handed over the totals and emptied the profile.
    EXPECT_TRUE(op_profile::take().empty());
}

// A graph run as a chain has its nodes timed by their loops, summed as a
// node-by-node profile's are, and the waits for late holders after it kept
// apart; it is a kind of its own beside the same graph computed node by node.
TEST_F(ProfiledGraph, AChainedGraphAddsItsLoopsAndItsWaitsForLateHolders) {
    // Room for exactly the three tensors below. They are never computed and have no operation,
    // which is why their keys start with NONE.
    ggml_context* ctx = descriptions(3);
    ggml_tensor* q0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 1);
    ggml_tensor* q1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 1);
    ggml_tensor* out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 1);
    ggml_set_name(q0, "dec.block.0.q");
    ggml_set_name(q1, "dec.block.1.q");
    // This is the name of the fixture's last node, so only the "(chained)" suffix keeps the two
    // kinds apart.
    ggml_set_name(out, "block.3.out");
    const ggml_tensor* nodes[] = {q0, q1, out};
    // Loop times in nanoseconds, one per node: 3.6 ms in the first run and 1.6 ms in the second,
    // 5.2 ms together. The zero still counts as a loop that ran.
    const int64_t first[] = {1'000'000, 2'000'000, 600'000}, second[] = {500'000, 0, 1'100'000};

    op_profile::set_chains_timed(true);
    EXPECT_TRUE(op_profile::chains_timed());
    // The last two arguments are the run's wall time and the part of it spent waiting for late
    // holders. Over both runs they add up to 6.2 ms and 0.5 ms.
    op_profile::record_chain(out, nodes, first, 3, 4'100'000, 400'000);
    op_profile::record_chain(out, nodes, second, 3, 2'100'000, 100'000);
    // Timing of chains has its own switch, apart from set_enabled, which is turned on only for the
    // node-by-node compute that follows.
    op_profile::set_chains_timed(false);
    EXPECT_FALSE(op_profile::chains_timed());
    op_profile::set_enabled(true);
    compute();
    op_profile::set_enabled(false);

    const std::vector<op_profile::GraphTotals> totals = op_profile::take();
    ASSERT_EQ(totals.size(), 2u);
    const op_profile::GraphTotals& g = totals[0];
    EXPECT_EQ(g.graph, "block.#.out (chained)");
    EXPECT_TRUE(g.chained);
    EXPECT_EQ(g.computes, 2);
    EXPECT_EQ(g.node_ns, 5'200'000);
    EXPECT_EQ(g.late_ns, 500'000);
    EXPECT_EQ(g.wall_ns, 6'200'000);
    EXPECT_EQ(g.node_cpu_ns, 0);
    ASSERT_EQ(g.by_name.size(), 2u);
    // Both q tensors fold into one key: 1.0 + 2.0 + 0.5 + 0 = 3.5 ms over 2 nodes x 2 runs = 4
    // loops.
    EXPECT_EQ(g.by_name[0].key, "NONE dec.block.#.q");
    EXPECT_EQ(g.by_name[0].ns, 3'500'000);
    EXPECT_EQ(g.by_name[0].nodes, 4);
    EXPECT_EQ(g.by_name[1].key, "NONE block.#.out");
    EXPECT_EQ(g.by_name[1].ns, 1'700'000);
    EXPECT_EQ(totals[1].graph, "block.#.out");
    EXPECT_FALSE(totals[1].chained);
    EXPECT_EQ(totals[1].late_ns, 0);

    // Its table says what a loop's time is, with no CPU time.
    char* text = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    op_profile::print(f, totals, 4);
    // Closing the stream completes the buffer and its size, so the text is read only afterwards.
    // The buffer belongs to the caller and is released with free.
    std::fclose(f);
    const std::string printed(text, size);
    std::free(text);
    // Per compute: 6.2 / 2 = 3.1 ms of wall time, 5.2 / 2 = 2.6 ms in loops and 0.5 / 2 = 0.25 ms
    // waiting. The remaining 0.25 ms is put down to the caller.
    EXPECT_NE(
        printed.find("ops of block.#.out (chained): 2 computes, 3.100 ms per compute (its loops 2.600 ms, "
                     "then waiting for late holders 0.250 ms, the caller's start and return 0.250 ms)"),
        std::string::npos)
        << printed;
    // Shares are of the loop time, not of the wall time: 3.5 / 5.2 = 67.3% and 1.7 / 5.2 = 32.7%.
    EXPECT_NE(printed.find("by name: share; ms per compute; loops per compute\n"
                           "     67.3%     1.750 ms      2  NONE dec.block.#.q\n"
                           "     32.7%     0.850 ms      1  NONE block.#.out\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("the caller's CPU"), std::string::npos) << printed;  // the node-by-node kind's
    ggml_free(ctx);
}

// A product over a permuted operand is told apart from one over the same
// values laid out in order.
TEST_F(ProfiledGraph, MarksAStridedOperandInTheShape) {
    ggml_init_params p{};
    p.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 2, 3);
    ggml_tensor* b = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
    ggml_set_input(a);
    ggml_set_input(b);
    // The permutation turns b from [4,3,2] into [4,2,3] by swapping strides without moving data,
    // so both operands have the same shape and only the ~ in the key shows the difference.
    ggml_tensor* y = ggml_mul_mat(ctx, a, ggml_permute(ctx, b, 0, 2, 1, 3));
    ggml_set_output(y);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    // The scheduler still holds the graph allocated in SetUp and must let go of it before it can
    // take another. From here on the fixture's own tensors are no longer backed by it, so
    // compute() must not be called.
    ggml_backend_sched_reset(sched_);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched_, graph));
    // Both operands hold 4 x 2 x 3 = 24 floats, so one vector fills either. The values don't
    // matter, since only the key is checked.
    const std::vector<float> ones(24, 1.0f);
    ggml_backend_tensor_set(a, ones.data(), 0, ggml_nbytes(a));
    ggml_backend_tensor_set(b, ones.data(), 0, ggml_nbytes(b));
    op_profile::set_enabled(true);
    EXPECT_EQ(compute_graph(sched_, graph, backend_, nullptr), GGML_STATUS_SUCCESS);
    op_profile::set_enabled(false);
    const std::vector<op_profile::GraphTotals> totals = op_profile::take();
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_NE(find(totals[0].by_shape, "MUL_MAT f32[4,2,3,1] x f32[4,2,3,1]~"), nullptr);
    ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe
