// The step nodes' timeline: every call of every timed node of a graph
// computed while it is on, each thread's once with its index and the thread
// count, nothing while it is off.
#include "engine/core/nn/node_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "engine/core/nn/vector_product.h"
#include "engine/testing/tensor_compare.h"

namespace {

namespace timeline = transcribe::node_timeline;

// Computes a graph of two chained vector products with the timeline off and then on, and checks
// the calls that take() hands back. Recording is shared state: set_enabled switches it, and take()
// returns what has gathered and empties it, which is why it is called once before the first
// computation.
TEST(NodeTimeline, RecordsEachCallOfEachNodeOnlyWhileOn) {
    engine_test::HostContext host(16u << 20);
    ggml_context* ctx = host.get();
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 1);
    ggml_tensor* first = transcribe::vector_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 256), x);
    ggml_tensor* second =
        transcribe::vector_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 64), first);
    ASSERT_NE(second, nullptr);
    for (ggml_tensor* t : {x, first->src[0], second->src[0]})
        std::fill_n(static_cast<float*>(t->data), ggml_nelements(t), 0.5f);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, second);

    timeline::take();
    engine_test::compute_on_cpu(ctx, graph, 3);
    EXPECT_TRUE(timeline::take().empty()) << "off";

    timeline::set_enabled(true);
    engine_test::compute_on_cpu(ctx, graph, 3);
    engine_test::compute_on_cpu(ctx, graph, 2);
    timeline::set_enabled(false);
    const std::vector<timeline::Call> calls = timeline::take();
    std::set<std::pair<const ggml_tensor*, int>> seen;
    for (const timeline::Call& c : calls) {
        EXPECT_TRUE(c.node == first || c.node == second);
        EXPECT_STREQ(c.name, "vector product");
        EXPECT_LE(c.start_ns, c.end_ns);
        EXPECT_TRUE(c.nth == 3 || c.nth == 2);
        // Packs thread index and thread count into one number: thread 2 of 3 gives 32, thread 1 of
        // 2 gives 21. They cannot collide with so few threads.
        EXPECT_TRUE(seen.insert({c.node, c.ith + 10 * c.nth}).second) << "one call per thread and pass";
    }
    // Two nodes, each called by 3 threads and then by 2, make 10 calls.
    EXPECT_EQ(calls.size(), size_t{2 * (3 + 2)});
}

}  // namespace
