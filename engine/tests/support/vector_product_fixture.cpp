// The few-column product's tests' shared operands, tensors and taken-over items.
#include "support/vector_product_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "engine/core/runtime/pooled_node.h"
#include "engine/testing/tensor_compare.h"

namespace engine_test {
namespace {

// The first worker to start an item, once armed, held before it computes it.
struct Hold {
    // Taken with an exchange, so exactly one worker wins the hold in each computation.
    std::atomic<bool> armed{false};
    // Set by the worker that stopped, read by the caller after the chain returns.
    std::atomic<bool> held{false};
    // Set by the caller to let the holder go on.
    std::atomic<bool> released{false};
};
// One global for all calls, so two calls of taken_over must not overlap.
Hold g_hold;

}  // namespace

Operands random_operands(int64_t k, int64_t columns, uint32_t seed, int64_t rows) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Operands o;
    o.k = k;
    o.rows = rows;
    o.w.resize(static_cast<size_t>(k * rows));
    o.x.resize(static_cast<size_t>(k * columns));
    o.bias.resize(static_cast<size_t>(rows));
    // All three come from one generator in this order: for the same seed, k and rows, w stays the
    // same whatever the number of columns, while bias changes with it.
    for (auto* v : {&o.w, &o.x, &o.bias})
        for (float& f : *v) f = normal(rng);
    return o;
}

std::vector<float> taken_over(ggml_tensor* y, transcribe::WorkPool& pool) {
    const transcribe::ItemNode* node = transcribe::item_node_of(transcribe::custom_op_of(y).fun);
    // An empty result means that y is not an item node, or below that it has no items.
    if (node == nullptr) return {};
    struct Context {
        const transcribe::ItemNode* node;
        ggml_tensor* y;
        int threads;
        uint64_t computation;
    } context{node, y, pool.threads(), 0};
    // Takes a new computation number each time it describes the loop; compute and publish both
    // pass that number on, so an item finished late still carries the number of its own
    // computation.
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
                        // The chain can return only if another thread takes this item over, as the
                        // release comes after run_chain.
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
    // A pool of one thread has no worker to hold, so it counts as held and runs the minimum of
    // three computations.
    bool held = pool.threads() == 1;
    std::vector<float> values;
    // Whether a worker claims an item in time is up to the scheduler, so computations repeat until
    // one was held, 100 at most.
    for (int computation = 0; computation < 3 || (!held && computation < 100); ++computation) {
        // Cleared so that values of the previous computation cannot pass for this one's.
        std::memset(y->data, 0, ggml_nbytes(y));
        // The old flags go down before armed goes up; otherwise a worker could find released still
        // true and not wait at all.
        g_hold.held.store(false);
        g_hold.released.store(false);
        g_hold.armed.store(true);
        pool.run_chain(1, describe, &context);
        // If no worker stopped, none may do so once the chain is over.
        g_hold.armed.store(false);
        held = held || g_hold.held.load();
        // The holder, let go once the node's values are put aside and its
        // memory filled with a marker, computes its item and writes nothing
        // of it there.
        values = engine_test::tensor_values(y);
        std::memset(y->data, 0x5a, ggml_nbytes(y));
        g_hold.released.store(true);
        // Has to come before the bytes are compared, before the next round resets the flags, and
        // before context leaves the stack, since the holder still uses it.
        pool.wait_for_late_holders();
        const std::vector<unsigned char> after(static_cast<const unsigned char*>(y->data),
                                               static_cast<const unsigned char*>(y->data) + ggml_nbytes(y));
        EXPECT_EQ(after, std::vector<unsigned char>(ggml_nbytes(y), 0x5a))
            << "a late holder wrote to the node";
    }
    EXPECT_TRUE(held) << "no worker was ever held";
    return values;
}

Tensors tensors_of(ggml_context* ctx, const Operands& o, ggml_type type, int64_t columns, bool with_bias) {
    Tensors t{ggml_new_tensor_2d(ctx, type, o.k, o.rows),
              ggml_new_tensor_2d(ctx, GGML_TYPE_F32, o.k, columns), nullptr};
    // Converts o.rows rows of o.k floats to the chosen type, so k must be a multiple of that
    // type's block size.
    ggml_quantize_chunk(type, o.w.data(), t.w->data, 0, o.rows, o.k, nullptr);
    // Copies k * columns floats, so o must have been drawn with at least that many columns.
    std::memcpy(t.x->data, o.x.data(), ggml_nbytes(t.x));
    if (with_bias) {
        t.bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, o.rows);
        std::memcpy(t.bias->data, o.bias.data(), ggml_nbytes(t.bias));
    }
    return t;
}

}  // namespace engine_test
