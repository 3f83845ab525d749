// Custom graph nodes that also run on the helper pool. ggml calls a node on
// each of its threads with that thread's part (ith of nth). On a busy machine
// a graph is computed on one ggml thread with a helper pool current (see
// thread_governor.cpp); the node is then cut into more parts than the pool
// has threads, which the pool's threads claim as they get the CPU.
#pragma once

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

// A ggml_custom_4d node function run as parts of Node.
template <void (*Node)(ggml_tensor*, int, int, void*)>
void pooled_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    for_node_parts(ith, nth, [&](int i, int n) { Node(dst, i, n, userdata); });
}

// The same for a ggml_map_custom1 node function.
template <void (*Node)(ggml_tensor*, const ggml_tensor*, int, int, void*)>
void pooled_node1(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
    for_node_parts(ith, nth, [&](int i, int n) { Node(dst, a, i, n, userdata); });
}

}  // namespace transcribe
