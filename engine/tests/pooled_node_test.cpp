// The counters a node's calls share in its op_params: each call's shares
// claimed as the product's calls claim them, side by side or one call after
// another as on the helper pool, every item taken exactly once, and every
// counter's slot back at zero once the last call has finished.
#include "engine/core/runtime/pooled_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace transcribe {
namespace {

// How a node's calls take their turns: one item each in turn, as ggml's
// threads do side by side; or each call all it can before the next starts,
// as on the helper pool, where a thread's first call takes every item it
// reaches and a thread set aside starts its calls only when the rest are done.
enum class Turns { kSideBySide, kOneAfterAnother };

// nth calls over items laid out for `threads` threads, call c running on
// thread c % threads as a pool's calls may: each takes its own thread's share
// first, then the others' from the next one on, as the few-column product's
// calls visit them. Returns how often each item was claimed.
std::vector<int> claim_in_turns(ggml_tensor* node, int nth, int64_t items, int threads, Turns turns) {
    std::vector<std::unique_ptr<ShareCounters>> calls;
    for (int c = 0; c < nth; ++c) calls.push_back(std::make_unique<ShareCounters>(node, nth, items, threads));
    // The shares lie end to end over the items, none past the threads.
    const ShareCounters& any = *calls.front();
    EXPECT_LE(any.shares(), std::max<int64_t>(1, std::min<int64_t>(threads, ShareCounters::kShares)));
    EXPECT_EQ(any.begin(0), 0);
    EXPECT_EQ(any.begin(any.shares()), items);
    std::vector<int> claimed(static_cast<size_t>(items));
    std::vector<int> visited(static_cast<size_t>(nth));  // shares each call has emptied
    // One claim of call c; false once it has found every share taken.
    auto claim_one = [&](int c) {
        ShareCounters& call = *calls[static_cast<size_t>(c)];
        auto& v = visited[static_cast<size_t>(c)];
        const int before = v;
        const int64_t item = call.next(c % threads, v);
        if (item < 0) return false;
        // Only the share the call was on or the ones it went on to.
        const int share = (c % threads + v) % call.shares();
        EXPECT_GE(v, before);
        EXPECT_GE(item, call.begin(share));
        EXPECT_LT(item, call.begin(share + 1));
        ++claimed[static_cast<size_t>(item)];
        return true;
    };
    if (turns == Turns::kSideBySide) {
        for (bool busy = true; busy;) {
            busy = false;
            for (int c = 0; c < nth; ++c) busy = claim_one(c) || busy;
        }
    } else {
        for (int c = 0; c < nth; ++c)
            while (claim_one(c)) {
            }
    }
    // The calls finish in another order than they started.
    for (int c = nth - 1; c >= 0; --c) calls[static_cast<size_t>(c)].reset();
    return claimed;
}

TEST(PooledNode, ShareCountersHandOutEveryItemOnceAndEndAtZero) {
    struct Case {
        int nth;
        int64_t items;
        int threads;
    };
    // Fewer items than shares; as many as the calls; the eight shares each
    // taken by two calls and more; no items at all; a long product's 32
    // items for each call on many calls, each share's count in the
    // thousands, past the low byte of its half; and on the helper pool four
    // calls for each thread: a vocabulary's items over six threads and over
    // eight, a thread's even run each, more threads than shares.
    const Case cases[] = {{6, 3, 6},     {3, 3, 3},   {3, 100, 3},          {8, 8, 8},
                          {12, 188, 12}, {16, 7, 16}, {16, 512, 16},        {3, 0, 3},
                          {1, 0, 1},     {1, 5, 1},   {400, 32 * 400, 400}, {24, 191, 6},
                          {32, 250, 8},  {24, 6, 6},  {48, 40, 12}};
    for (const auto& [nth, items, threads] : cases) {
        for (const Turns turns : {Turns::kSideBySide, Turns::kOneAfterAnother}) {
            SCOPED_TRACE(std::to_string(nth) + " calls, " + std::to_string(items) + " items, " +
                         std::to_string(threads) + " threads" +
                         (turns == Turns::kSideBySide ? ", side by side" : ", one after another"));
            ggml_tensor node{};
            // The node's own parameters below the counters stay as they are.
            for (int s = 0; s < kCallsDoneSlot - ShareCounters::kShares / 2; ++s) node.op_params[s] = 100 + s;
            // A node computed three times: a count left over from one computation
            // shows only in the ones after it.
            for (int computation = 0; computation < 3; ++computation) {
                const std::vector<int> claimed = claim_in_turns(&node, nth, items, threads, turns);
                for (int64_t i = 0; i < items; ++i)
                    ASSERT_EQ(claimed[static_cast<size_t>(i)], 1)
                        << "item " << i << ", computation " << computation;
                for (int s = 0; s < kOpParamSlots; ++s)
                    ASSERT_EQ(node.op_params[s],
                              s < kCallsDoneSlot - ShareCounters::kShares / 2 ? 100 + s : 0)
                        << "slot " << s;
            }
        }
    }
}

// Each call's first claim starts its own share, which runs on from there.
TEST(PooledNode, ShareCountersGiveEachCallItsOwnShareFirst) {
    ggml_tensor node{};
    {
        constexpr int kCalls = 5;
        ShareCounters calls[kCalls] = {{&node, kCalls, 23, kCalls},
                                       {&node, kCalls, 23, kCalls},
                                       {&node, kCalls, 23, kCalls},
                                       {&node, kCalls, 23, kCalls},
                                       {&node, kCalls, 23, kCalls}};
        ASSERT_EQ(calls[0].shares(), kCalls);
        for (int c = 0; c < kCalls; ++c) EXPECT_EQ(calls[c].claim(c), c * 23 / kCalls) << c;
        for (int c = 0; c < kCalls; ++c) EXPECT_EQ(calls[c].claim(c), c * 23 / kCalls + 1) << c;
    }
    for (int s = 0; s < kOpParamSlots; ++s) EXPECT_EQ(node.op_params[s], 0) << "slot " << s;
}

// On the helper pool a call's thread is the pool thread that runs it, each
// of the pool's threads with a number of its own, and outside a pool's loop
// a call's thread is its own.
TEST(PooledNode, ItemsAreLaidOutForThePoolsThreadsOnThePool) {
    const NodeThread own = node_thread(2, 5);
    EXPECT_EQ(own.index, 2);
    EXPECT_EQ(own.threads, 5);
    EXPECT_FALSE(own.on_pool);
    WorkPool pool(3);
    WorkPoolScope scope(&pool);
    std::mutex mutex;
    std::map<std::thread::id, std::set<int>> numbers;  // each thread's numbers
    for (int computation = 0; computation < 20; ++computation) {
        for_node_parts(0, 1, [&](int i, int n) {
            const NodeThread t = node_thread(i, n);
            // A node ggml cuts in its own parts from inside a pool's item
            // keeps them, whatever number the pool's thread has.
            const NodeThread inside = node_thread(1, 3);
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_TRUE(t.on_pool);
            EXPECT_EQ(t.threads, pool.threads());
            EXPECT_GE(t.index, 0);
            EXPECT_LT(t.index, t.threads);
            EXPECT_FALSE(inside.on_pool);
            EXPECT_EQ(inside.index, 1);
            EXPECT_EQ(inside.threads, 3);
            numbers[std::this_thread::get_id()].insert(t.index);
        });
    }
    std::set<int> taken;
    for (const auto& [id, of_thread] : numbers) {
        ASSERT_EQ(of_thread.size(), 1u) << "a thread keeps one number";
        EXPECT_TRUE(taken.insert(*of_thread.begin()).second)
            << "two threads share number " << *of_thread.begin();
    }
}

// A node's runs after the first nth go out once each, from nth on, and the
// count starts afresh for the node's next computation.
TEST(PooledNode, RunCounterHandsOutTheRunsAfterTheFirstOnceEach) {
    ggml_tensor node{};
    for (int computation = 0; computation < 3; ++computation) {
        constexpr int kCalls = 4;
        std::vector<std::unique_ptr<RunCounter>> calls;
        for (int c = 0; c < kCalls; ++c) calls.push_back(std::make_unique<RunCounter>(&node, kCalls));
        for (int64_t run = kCalls; run < 3 * kCalls; ++run)
            EXPECT_EQ(calls[static_cast<size_t>(run % kCalls)]->next(), run) << "computation " << computation;
        calls.clear();
        for (int s = 0; s < kOpParamSlots; ++s) ASSERT_EQ(node.op_params[s], 0) << "slot " << s;
    }
}

}  // namespace
}  // namespace transcribe
