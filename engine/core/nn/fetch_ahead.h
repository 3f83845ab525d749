// A decoder step's nodes are small enough that a thread of the CPU back end
// done with its share of one waits at the barrier after it for a good part of
// the node's time. Such a thread instead fetches its share of the next
// few-column product's weights into its own cache meanwhile: ggml hands call
// ith of every node to the same thread, so the rows it fetches are the ones
// it reads next. Fetches change no result.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "engine/core/nn/node_timeline.h"
#include "engine/core/runtime/pooled_node.h"
#include "ggml.h"

namespace transcribe {

// The slots of a node's op_params past ggml's custom-op parameters (and past
// the few-column product's own) that hold the next product node, null
// without one.
inline constexpr int kNextProductSlot = 14;
static_assert(kNextProductSlot + 2 <= GGML_MAX_OP_PARAMS / static_cast<int>(sizeof(int32_t)));

inline const ggml_tensor* next_product(const ggml_tensor* t) {
    const ggml_tensor* next = nullptr;
    std::memcpy(&next, &t->op_params[kNextProductSlot], sizeof next);
    return next;
}

// Fetches call ith of nth's share of product's weights (a few-column product
// node), as far as it knows which rows those are before the node runs.
void fetch_product_share(const ggml_tensor* product, int ith, int nth);

// A pooled node that fetches its thread's share of the next product after
// its own. Run as parts on the helper pool (ggml's one thread) it fetches
// nothing: which pool thread takes which part is not known.
// Only a call done while at least two others still run fetches: fetching
// takes as long as reading, and the node ends with its last call. The count
// of calls done lives in the node's op_params (kArrivedSlot); the last one
// sets it back to zero, which ggml's barrier after the node orders before the
// node's next computation.
inline constexpr int kArrivedSlot = 11;

template <void (*Node)(ggml_tensor*, int, int, void*)>
void fetching_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const bool timed = node_timeline::enabled();
    const int64_t start = timed ? node_timeline::now_ns() : 0;
    pooled_node<Node>(dst, ith, nth, userdata);
    if (timed) node_timeline::record(dst, ith, nth, start, node_timeline::now_ns());
    const ggml_tensor* next = next_product(dst);
    if (nth == 1 || next == nullptr) return;
    std::atomic_ref<int32_t> arrived(dst->op_params[kArrivedSlot]);
    const int32_t before = arrived.fetch_add(1, std::memory_order_acq_rel);
    if (before + 1 == nth) arrived.store(0, std::memory_order_relaxed);
    if (before + 2 < nth) fetch_product_share(next, ith, nth);
}

// Whether t is a one-row attention node (query_attention.cpp), which fetches.
bool is_query_attention(const ggml_tensor* t);

// Links each few-column product and one-row attention node of graph to the
// next few-column product after it in the graph's order. Call once the graph
// is built; a graph left unlinked computes the same values.
void fetch_ahead(ggml_cgraph* graph);

}  // namespace transcribe
