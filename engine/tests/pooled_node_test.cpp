// The counters a node's calls share in its op_params: each call's shares
// claimed as the product's calls claim them, in turns, every item taken
// exactly once, and every counter's slot back at zero once the last call
// has finished.
#include "engine/core/runtime/pooled_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace transcribe {
namespace {

// nth calls over items, each taking one item at a time in turns: its own
// share first, then the others' from the next one on, as the few-column
// product's calls visit them. Returns how often each item was claimed.
std::vector<int> claim_in_turns(ggml_tensor* node, int nth, int64_t items) {
    std::vector<std::unique_ptr<ShareCounters>> calls;
    for (int c = 0; c < nth; ++c) calls.push_back(std::make_unique<ShareCounters>(node, nth, items));
    // The shares lie end to end over the items, none past the calls.
    const ShareCounters& any = *calls.front();
    EXPECT_LE(any.shares(), std::max<int64_t>(1, std::min<int64_t>(nth, ShareCounters::kShares)));
    EXPECT_EQ(any.begin(0), 0);
    EXPECT_EQ(any.begin(any.shares()), items);
    std::vector<int> claimed(static_cast<size_t>(items));
    std::vector<int> visited(static_cast<size_t>(nth));  // shares each call has emptied
    for (bool busy = true; busy;) {
        busy = false;
        for (int c = 0; c < nth; ++c) {
            ShareCounters& call = *calls[static_cast<size_t>(c)];
            auto& v = visited[static_cast<size_t>(c)];
            for (; v < call.shares(); ++v) {
                const int share = (c + v) % call.shares();
                const int64_t item = call.claim(share);
                if (item < 0) continue;
                EXPECT_GE(item, call.begin(share));
                EXPECT_LT(item, call.begin(share + 1));
                ++claimed[static_cast<size_t>(item)];
                busy = true;
                break;
            }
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
    };
    // Fewer items than shares; as many as the calls; the eight shares each
    // taken by two calls and more; no items at all; a long product's 32
    // items for each call on many calls, each share's count in the
    // thousands, past the low byte of its half.
    const Case cases[] = {{6, 3},    {3, 3}, {3, 100}, {8, 8}, {12, 188},      {16, 7},
                          {16, 512}, {3, 0}, {1, 0},   {1, 5}, {400, 32 * 400}};
    for (const auto& [nth, items] : cases) {
        SCOPED_TRACE(std::to_string(nth) + " calls, " + std::to_string(items) + " items");
        ggml_tensor node{};
        // The node's own parameters below the counters stay as they are.
        for (int s = 0; s < kCallsDoneSlot - ShareCounters::kShares / 2; ++s) node.op_params[s] = 100 + s;
        // A node computed three times: a count left over from one computation
        // shows only in the ones after it.
        for (int computation = 0; computation < 3; ++computation) {
            const std::vector<int> claimed = claim_in_turns(&node, nth, items);
            for (int64_t i = 0; i < items; ++i)
                ASSERT_EQ(claimed[static_cast<size_t>(i)], 1)
                    << "item " << i << ", computation " << computation;
            for (int s = 0; s < kOpParamSlots; ++s)
                ASSERT_EQ(node.op_params[s], s < kCallsDoneSlot - ShareCounters::kShares / 2 ? 100 + s : 0)
                    << "slot " << s;
        }
    }
}

// Each call's first claim starts its own share, which runs on from there.
TEST(PooledNode, ShareCountersGiveEachCallItsOwnShareFirst) {
    ggml_tensor node{};
    {
        constexpr int kCalls = 5;
        ShareCounters calls[kCalls] = {{&node, kCalls, 23},
                                       {&node, kCalls, 23},
                                       {&node, kCalls, 23},
                                       {&node, kCalls, 23},
                                       {&node, kCalls, 23}};
        ASSERT_EQ(calls[0].shares(), kCalls);
        for (int c = 0; c < kCalls; ++c) EXPECT_EQ(calls[c].claim(c), c * 23 / kCalls) << c;
        for (int c = 0; c < kCalls; ++c) EXPECT_EQ(calls[c].claim(c), c * 23 / kCalls + 1) << c;
    }
    for (int s = 0; s < kOpParamSlots; ++s) EXPECT_EQ(node.op_params[s], 0) << "slot " << s;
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
