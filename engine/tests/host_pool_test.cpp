// The host pool: which block a buffer gets, when blocks go back to the
// system, how long the pool lives, and graphs computed on its buffers.
#include "engine/core/runtime/host_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using transcribe::HostPool;

constexpr size_t kMiB = size_t{1} << 20;

struct Buffer {
    ggml_backend_buffer_t handle = nullptr;
    Buffer(HostPool& pool, size_t size) : handle(ggml_backend_buft_alloc_buffer(pool.type(), size)) {}
    ~Buffer() { ggml_backend_buffer_free(handle); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    void* base() const { return ggml_backend_buffer_get_base(handle); }
};

TEST(HostPool, AFreedBlockGoesToTheNextBufferItFits) {
    auto pool = HostPool::create();
    void* first = nullptr;
    {
        Buffer a(*pool, 40 * kMiB);
        ASSERT_NE(a.handle, nullptr);
        first = a.base();
        std::memset(first, 0x5a, 40 * kMiB);  // every page is really there
        EXPECT_TRUE(ggml_backend_buffer_is_host(a.handle));
        EXPECT_EQ(ggml_backend_buffer_get_size(a.handle), 40 * kMiB);
    }
    const HostPool::Usage after_first = pool->usage();
    EXPECT_EQ(after_first.blocks, 1u);
    EXPECT_EQ(after_first.bytes_in_use, 0u);
    EXPECT_GE(after_first.bytes, 40 * kMiB);

    struct Case {
        size_t size;
        bool same_block;
    } cases[] = {
        {40 * kMiB, true},  // the same size again
        {41 * kMiB, true},  // a little more: the block's headroom holds it
        {25 * kMiB, true},  // less, but not so little that the block is wasted on it
        {4 * kMiB, false},  // a small buffer does not take a large block
    };
    for (const Case& c : cases) {
        Buffer b(*pool, c.size);
        ASSERT_NE(b.handle, nullptr) << c.size;
        EXPECT_EQ(b.base() == first, c.same_block) << c.size;
    }
}

TEST(HostPool, OutgrownAndUnusedBlocksAreUnmapped) {
    auto pool = HostPool::create();
    { Buffer small(*pool, 8 * kMiB); }
    {
        // Nothing free is large enough: the outgrown block goes.
        Buffer large(*pool, 64 * kMiB);
        EXPECT_EQ(pool->usage().blocks, 1u);
    }
    // A large block that small allocations keep passing over goes too.
    for (int i = 0; i < HostPool::kIdleAllocations; ++i) Buffer tiny(*pool, 1024);
    const HostPool::Usage u = pool->usage();
    EXPECT_EQ(u.blocks, 1u);  // the tiny one, used over and over
    EXPECT_LT(u.bytes, 1 * kMiB);
}

TEST(HostPool, BuffersKeepThePoolAlive) {
    auto pool = HostPool::create();
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(pool->type(), 3 * kMiB);
    ASSERT_NE(buffer, nullptr);
    pool.reset();
    ggml_backend_buffer_clear(buffer, 7);
    const auto* bytes = static_cast<const unsigned char*>(ggml_backend_buffer_get_base(buffer));
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[3 * kMiB - 1], 7);
    ggml_backend_buffer_free(buffer);  // the pool goes with its last buffer
}

TEST(HostPool, TheCpuBackEndComputesOnPooledBuffers) {
    auto pool = HostPool::create();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_buffer_type_t types[] = {pool->type()};
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, types, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);

    ggml_init_params params{};
    params.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
    params.no_alloc = true;
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_set_input(a);
    ggml_set_input(b);
    ggml_tensor* out = ggml_mul_mat(ctx, a, b);  // 3 x 2: rows of a against rows of b
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);

    for (int run = 0; run < 2; ++run) {  // the second run computes on recycled memory
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
        EXPECT_TRUE(out->buffer != nullptr && ggml_backend_buffer_get_type(out->buffer) == pool->type());
        const float av[12] = {1, 2, 3, 4, 0, 1, 0, 1, -1, 0, 2, 0};
        const float bv[8] = {1, 1, 1, 1, 2, 0, 0, 3};
        ggml_backend_tensor_set(a, av, 0, sizeof av);
        ggml_backend_tensor_set(b, bv, 0, sizeof bv);
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
        float got[6];
        ggml_backend_tensor_get(out, got, 0, sizeof got);
        const float want[6] = {10, 2, 1, 14, 3, -2};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], want[i]) << "run " << run << " element " << i;
        ggml_backend_sched_reset(sched);
    }
    EXPECT_GE(pool->usage().blocks, 1u);

    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
    EXPECT_EQ(pool->usage().bytes_in_use, 0u);
}

}  // namespace
