// Custom graph nodes that also run on the helper pool. ggml calls a node on
// each of its threads with that thread's part (ith of nth). On a busy machine
// a graph is computed on one ggml thread with a helper pool current (see
// thread_governor.cpp); the node is then cut into more parts than the pool
// has threads, which the pool's threads claim as they get the CPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/core/runtime/work_pool.h"
#include "ggml.h"

namespace transcribe {

// Parts per pool thread: several, so that a thread the kernel sets aside
// leaves its share to the others and holds up only the part it is on.
inline constexpr int kPartsPerPoolThread = 4;

// Calls part(i, n) for this thread's share: part (ith, nth) as ggml gave it,
// or all of n parts on the current pool when ggml gave one thread.
template <class Part>
void for_node_parts(int ith, int nth, const Part& part) {
    WorkPool* pool = nth == 1 ? current_work_pool() : nullptr;
    if (pool == nullptr || pool->threads() == 1) {
        part(ith, nth);
        return;
    }
    const int n = pool->threads() * kPartsPerPoolThread;
    struct Call {
        const Part* part;
        int n;
    } call{&part, n};
    pool->run(
        n,
        [](void* context, int64_t i) {
            const auto* c = static_cast<const Call*>(context);
            (*c->part)(static_cast<int>(i), c->n);
        },
        &call);
}

// Hands out a node's runs after the first nth (one per call) to whichever of
// its nth calls asks next, from a counter kept in the node's own op_params,
// past ggml's custom-op parameters (24 bytes), so that concurrent graphs never
// share it: a thread slowed by other work takes fewer runs instead of holding
// up the node's end. It starts at zero and the last of the node's calls to
// finish sets it back to zero; ggml's barrier after a node (or the pool's
// loop, which waits for every part) orders that before the node's next
// computation.
class RunCounter {
public:
    RunCounter(ggml_tensor* dst, int nth)
        : taken_(dst->op_params[kTakenSlot]), left_(dst->op_params[kLeftSlot]), nth_(nth) {}
    RunCounter(const RunCounter&) = delete;
    RunCounter& operator=(const RunCounter&) = delete;
    ~RunCounter() {
        if (left_.fetch_add(1, std::memory_order_acq_rel) + 1 == nth_) {
            taken_.store(0, std::memory_order_relaxed);
            left_.store(0, std::memory_order_release);
        }
    }

    int64_t next() { return nth_ + taken_.fetch_add(1, std::memory_order_relaxed); }

private:
    static constexpr int kTakenSlot = 12;
    static constexpr int kLeftSlot = 13;
    static_assert(kLeftSlot < GGML_MAX_OP_PARAMS / static_cast<int>(sizeof(int32_t)));
    std::atomic_ref<int32_t> taken_;
    std::atomic_ref<int32_t> left_;
    const int nth_;
};

// A ggml_custom_4d node function run as parts of Node.
template <void (*Node)(ggml_tensor*, int, int, void*)>
void pooled_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    for_node_parts(ith, nth, [&](int i, int n) { Node(dst, i, n, userdata); });
}

// A ggml_custom_4d node's parameters as ggml lays them out at the start of its
// op_params (all zero for a node of another op): which function it runs, on
// how many threads at most, with which userdata.
struct CustomOp {
    ggml_custom_op_t fun;
    int n_tasks;
    void* userdata;
};
inline CustomOp custom_op_of(const ggml_tensor* t) {
    CustomOp op{};
    if (t->op == GGML_OP_CUSTOM) std::memcpy(&op, t->op_params, sizeof op);
    return op;
}

// The same for a ggml_map_custom1 node function.
template <void (*Node)(ggml_tensor*, const ggml_tensor*, int, int, void*)>
void pooled_node1(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
    for_node_parts(ith, nth, [&](int i, int n) { Node(dst, a, i, n, userdata); });
}

}  // namespace transcribe
