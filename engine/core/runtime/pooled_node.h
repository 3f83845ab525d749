// Custom graph nodes that also run on the helper pool. ggml calls a node on
// each of its threads with that thread's part (ith of nth). On a busy machine
// a graph is computed on one ggml thread with a helper pool current (see
// thread_governor.cpp); the node is then cut into more parts than the pool
// has threads, which the pool's threads claim as they get the CPU.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "engine/core/runtime/work_pool.h"
#include "ggml.h"

namespace transcribe {

// Parts per pool thread: several, so that a thread the kernel sets aside
// leaves its share to the others and holds up only the part it is on.
inline constexpr int kPartsPerPoolThread = 4;

// The parts a node is cut into on pool.
inline int node_parts(const WorkPool& pool) {
    return pool.threads() * kPartsPerPoolThread;
}

// Calls part(i, n) for this thread's share: part (ith, nth) as ggml gave it,
// or all of n parts on the current pool when ggml gave one thread.
template <class Part>
void for_node_parts(int ith, int nth, const Part& part) {
    WorkPool* pool = nth == 1 ? current_work_pool() : nullptr;
    if (pool == nullptr || pool->threads() == 1) {
        part(ith, nth);
        return;
    }
    const int n = node_parts(*pool);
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

// A pooled node's op_params, sixteen 32-bit slots: ggml's custom-op
// parameters take slots 0-5 (CustomOp below), the node's own parameters
// follow from slot 6 up, and the counters its calls share take the top:
// slot 15 counts the calls that have finished and the counters lie just
// below it, RunCounter's one in slot 14 and ShareCounters' four in 11-14. A
// node keeps its own parameters clear of the counters it uses. Kept in the
// node's own op_params, the counters are never shared by concurrent graphs.
inline constexpr int kOpParamSlots = GGML_MAX_OP_PARAMS / static_cast<int>(sizeof(int32_t));
inline constexpr int kCallsDoneSlot = kOpParamSlots - 1;

// N counters in the slots below kCallsDoneSlot, one object for each of the
// node's nth calls. They start at zero and the last of the calls to finish
// sets them back to zero; ggml's barrier after a node (or the pool's loop,
// which waits for every part) orders that before the node's next
// computation.
template <int N>
class NodeCounters {
public:
    static_assert(N >= 1 && kCallsDoneSlot - N >= 6, "the counters stay clear of ggml's parameters");
    NodeCounters(ggml_tensor* dst, int nth) : slots_(&dst->op_params[kCallsDoneSlot - N]), nth_(nth) {}
    NodeCounters(const NodeCounters&) = delete;
    NodeCounters& operator=(const NodeCounters&) = delete;
    ~NodeCounters() {
        std::atomic_ref<int32_t> done(slots_[N]);
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == nth_) {
            for (int i = 0; i < N; ++i) (*this)[i].store(0, std::memory_order_relaxed);
            done.store(0, std::memory_order_release);
        }
    }

    std::atomic_ref<int32_t> operator[](int i) const { return std::atomic_ref<int32_t>(slots_[i]); }

private:
    int32_t* slots_;
    const int nth_;
};

// Hands out a node's runs after the first nth (one per call) to whichever of
// its nth calls asks next: a thread slowed by other work takes fewer runs
// instead of holding up the node's end.
class RunCounter {
public:
    RunCounter(ggml_tensor* dst, int nth) : taken_(dst, nth), nth_(nth) {}

    int64_t next() { return nth_ + taken_[0].fetch_add(1, std::memory_order_relaxed); }

private:
    NodeCounters<1> taken_;
    const int nth_;
};

// The thread a node's call runs on, of how many, for a node that lays its
// items out by thread: a call of ggml's is its own (ith of nth); a call on
// the helper pool is the pool thread that runs it, of the pool's threads.
// A pool thread runs several of a node's calls one after another, whichever
// it claims next: laid out by call, its items would lie scattered over the
// node's shares, each a short stream of reads of its own.
// Every call of one computation of a node sees the same threads and on_pool.
// A pool's workers keep their number between loops, so a call counts as the
// pool's only when its node is cut as the pool cuts one (node_parts): ggml's
// threads computing a node from inside a pool's item keep their own parts.
struct NodeThread {
    int index;
    int threads;
    bool on_pool;
};
inline NodeThread node_thread(int ith, int nth) {
    const WorkPool::Thread pool = WorkPool::current_thread();
    if (pool.threads > 1 && nth == pool.threads * kPartsPerPoolThread)
        return {pool.index, pool.threads, true};
    return {ith, nth, false};
}

// A node's items in one contiguous share for each of up to kShares threads,
// each share claimed from its front: a call takes its own thread's share's
// items one after another, so that on a quiet machine each thread reads one
// run of memory from end to end, then takes what is left of the other shares
// in turn, so that a thread the kernel has set aside holds up only the item
// it is on. On the helper pool the first call a thread runs takes all it
// can; its later calls find every share taken. Each share's count of claims
// is 16 bits, two to a slot: a call claims once past the end of each share
// it visits, so a share's count ends at its size plus nth; with at most
// kMaxItemsPerCall items for each thread a share holds at most 4·threads
// items (32 where the threads are fewer than the shares), so the count stays
// below 2^16 for up to 13000 calls.
class ShareCounters {
public:
    static constexpr int kShares = 8;
    static constexpr int64_t kMaxItemsPerCall = 32;

    // threads: those the items are laid out for (node_thread's).
    ShareCounters(ggml_tensor* dst, int nth, int64_t items, int threads)
        : taken_(dst, nth),
          shares_(std::max<int64_t>(1, std::min<int64_t>({kShares, threads, items}))),
          items_(items) {
        // Past this a share's 16-bit count would wrap and hand out items
        // twice: checked in every build.
        GGML_ASSERT((items + shares_ - 1) / shares_ + nth <= kCountMask);
    }

    int shares() const { return shares_; }
    // Share s's items are [begin(s), begin(s + 1)).
    int64_t begin(int s) const { return s * items_ / shares_; }
    // The next item of share s, or -1 when all of its items are taken.
    int64_t claim(int s) {
        const int shift = kCountBits * (s % 2);
        // A count only grows: one read that finds the share taken spares the
        // write that every thread's line would have to pass through, as a
        // pool thread's later calls find every share taken.
        const auto seen = static_cast<uint32_t>(taken_[s / 2].load(std::memory_order_relaxed));
        if (begin(s) + ((seen >> shift) & kCountMask) >= begin(s + 1)) return -1;
        const auto before =
            static_cast<uint32_t>(taken_[s / 2].fetch_add(int32_t{1} << shift, std::memory_order_relaxed));
        const int64_t at = begin(s) + ((before >> shift) & kCountMask);
        return at < begin(s + 1) ? at : -1;
    }
    // The next item for a call of thread `first`: its own share first, then
    // what is left of the others' in turn, or -1 once every share is taken.
    // visited counts the shares the call has found taken; it starts at zero.
    int64_t next(int first, int& visited) {
        for (; visited < shares_; ++visited) {
            const int64_t item = claim((first + visited) % shares_);
            if (item >= 0) return item;
        }
        return -1;
    }

private:
    static constexpr int kCountBits = 16;
    static constexpr uint32_t kCountMask = (1u << kCountBits) - 1;
    NodeCounters<kShares / 2> taken_;
    const int shares_;
    const int64_t items_;
};

// A ggml_custom_4d node function run as parts of Node.
template <void (*Node)(ggml_tensor*, int, int, void*)>
void pooled_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    for_node_parts(ith, nth, [&](int i, int n) { Node(dst, i, n, userdata); });
}

// A custom node's parameters as ggml lays them out at the start of its
// op_params (all zero for a node of another op): which function it runs, on
// how many threads at most, with which userdata. Fun is the function's kind:
// ggml_custom_op_t for a ggml_custom_4d node, ggml_custom1_op_t for a
// ggml_map_custom1 one.
template <class Fun>
struct CustomParams {
    Fun fun;
    int n_tasks;
    void* userdata;
};
template <class Fun>
CustomParams<Fun> custom_params_of(const ggml_tensor* t, ggml_op op) {
    CustomParams<Fun> params{};
    if (t->op == op) std::memcpy(&params, t->op_params, sizeof params);
    return params;
}
using CustomOp = CustomParams<ggml_custom_op_t>;
using Custom1Op = CustomParams<ggml_custom1_op_t>;
inline CustomOp custom_op_of(const ggml_tensor* t) {
    return custom_params_of<ggml_custom_op_t>(t, GGML_OP_CUSTOM);
}
inline Custom1Op custom1_op_of(const ggml_tensor* t) {
    return custom_params_of<ggml_custom1_op_t>(t, GGML_OP_MAP_CUSTOM1);
}

// A pooled ggml_custom_4d node that a chain may run as items that threads
// take over from each other (see WorkPool::Loop's publish): item i's result
// depends on the node and i alone, whichever thread computes it. items() says
// how many items the node makes for a pool of `threads` threads (0: run it
// as parts instead; past WorkPool::kMaxTakeoverItems they run as plain
// items, none taken over, each still computed and then copied); compute()
// computes item i into memory of the calling thread's own, which publish()
// copies into the node's output. A computation is a number that no other
// computation of any node shares, so that what a thread makes once a
// computation (its columns) is told apart from what it made for an earlier
// one. compute() may run on after the node's loop, its chain and its graph
// have ended, until the pool's wait for late holders: it reads only what the
// graph holds, writes only the thread's own memory, and leaves the node's
// counters alone.
struct ItemNode {
    int64_t (*items)(const ggml_tensor* node, int threads);
    void (*compute)(const ggml_tensor* node, int threads, uint64_t computation, int64_t item);
    void (*publish)(ggml_tensor* node, int threads, uint64_t computation, int64_t item);
};

// The custom functions whose nodes are also ItemNodes, few and registered
// once each by the code that makes such nodes.
inline constexpr int kMaxItemNodes = 8;
struct ItemNodeEntry {
    std::atomic<ggml_custom_op_t> fun{nullptr};
    std::atomic<const ItemNode*> node{nullptr};
};
inline ItemNodeEntry* item_node_table() {
    static ItemNodeEntry table[kMaxItemNodes];
    return table;
}
inline const ItemNode* item_node_of(ggml_custom_op_t fun) {
    for (int i = 0; i < kMaxItemNodes; ++i) {
        const ItemNodeEntry& e = item_node_table()[i];
        const ggml_custom_op_t f = e.fun.load(std::memory_order_acquire);
        if (f == nullptr) return nullptr;
        if (f == fun) return e.node.load(std::memory_order_acquire);
    }
    return nullptr;
}
// Registers fun's nodes as `node`'s; a second call for fun changes nothing.
inline void add_item_node(ggml_custom_op_t fun, const ItemNode* node) {
    static std::mutex adding;
    const std::lock_guard<std::mutex> lock(adding);
    for (int i = 0; i < kMaxItemNodes; ++i) {
        ItemNodeEntry& e = item_node_table()[i];
        const ggml_custom_op_t f = e.fun.load(std::memory_order_relaxed);
        if (f == fun) return;
        if (f != nullptr) continue;
        // The node before the function that readers find it by.
        e.node.store(node, std::memory_order_relaxed);
        e.fun.store(fun, std::memory_order_release);
        return;
    }
    GGML_ABORT("more item nodes than kMaxItemNodes");
}
// A fresh computation's number.
inline uint64_t next_item_computation() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A ggml_map_custom1 node function run as parts of Node.
template <void (*Node)(ggml_tensor*, const ggml_tensor*, int, int, void*)>
void pooled_node1(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
    for_node_parts(ith, nth, [&](int i, int n) { Node(dst, a, i, n, userdata); });
}

}  // namespace transcribe
