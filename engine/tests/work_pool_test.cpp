// The helper pool: every item of every loop runs once, on the loop's own
// task, whoever claims it; a chain's loops run one after another, whichever
// thread opens them; nodes split into parts only on one ggml thread with a
// pool current. Loops whose items may be taken over are tested in
// work_pool_takeover_test.cpp.
#include "engine/core/runtime/work_pool.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/runtime/pooled_node.h"
#include "engine/core/runtime/threads.h"

namespace transcribe {
namespace {

struct Loop {
    int64_t items = 0;
    std::vector<std::atomic<int>> runs;
    std::atomic<int> out_of_range{0};
    explicit Loop(int64_t n) : items(n), runs(static_cast<size_t>(n)) {}
    static void task(void* context, int64_t i) {
        auto* loop = static_cast<Loop*>(context);
        if (i < 0 || i >= loop->items) {
            loop->out_of_range.fetch_add(1);
            return;
        }
        loop->runs[static_cast<size_t>(i)].fetch_add(1);
    }
};

TEST(WorkPool, EveryItemOfBackToBackLoopsRunsOnceOnItsOwnLoop) {
    // Loops of differing sizes follow each other at once, so workers late for
    // one loop meet the next: a claim read under one must never run an item
    // of the other, or an item twice.
    for (const int32_t workers : {0, 1, 3, 7}) {
        WorkPool pool(workers);
        EXPECT_EQ(pool.threads(), workers + 1);
        for (int round = 0; round < 400; ++round) {
            Loop loop(1 + (round * 37) % 97);
            pool.run(loop.items, &Loop::task, &loop);
            ASSERT_EQ(loop.out_of_range.load(), 0) << workers << " workers, round " << round;
            for (int64_t i = 0; i < loop.items; ++i)
                ASSERT_EQ(loop.runs[static_cast<size_t>(i)].load(), 1)
                    << workers << " workers, round " << round << ", item " << i;
        }
        pool.run(0, &Loop::task, nullptr);  // an empty loop touches nothing
    }
}

TEST(WorkPool, ALoopReturnsOnlyOnceEveryItemHasFinishedWhetherItsThreadsPolledOrSlept) {
    // Items far longer than the caller polls, so that it sleeps until the
    // worker finishing the loop wakes it; loops a pause apart longer than the
    // workers poll, so that each loop wakes them from sleep.
    struct Case {
        int32_t workers;
        int64_t item_us;
        int64_t pause_us;
    };
    for (const Case& c : {Case{1, 2000, 0}, Case{3, 2000, 2000}, Case{7, 300, 0}, Case{7, 300, 1000}}) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, items of " + std::to_string(c.item_us) + " us, " +
                     std::to_string(c.pause_us) + " us apart");
        WorkPool pool(c.workers);
        struct Items {
            int64_t us = 0;
            std::vector<std::atomic<int>> finished;
            std::mutex mutex;
            std::set<std::thread::id>* threads = nullptr;
            explicit Items(int64_t n) : finished(static_cast<size_t>(n)) {}
        };
        std::set<std::thread::id> threads;
        for (int round = 0; round < 6; ++round) {
            Items items(2 * (c.workers + 1));
            items.us = c.item_us;
            items.threads = &threads;
            pool.run(
                static_cast<int64_t>(items.finished.size()),
                [](void* context, int64_t i) {
                    auto* it = static_cast<Items*>(context);
                    std::this_thread::sleep_for(std::chrono::microseconds(it->us));
                    {
                        std::lock_guard<std::mutex> lock(it->mutex);
                        it->threads->insert(std::this_thread::get_id());
                    }
                    it->finished[static_cast<size_t>(i)].fetch_add(1);
                },
                &items);
            for (size_t i = 0; i < items.finished.size(); ++i)
                ASSERT_EQ(items.finished[i].load(), 1) << "round " << round << ", item " << i;
            std::this_thread::sleep_for(std::chrono::microseconds(c.pause_us));
        }
        // Workers took items beside the caller, which then waited for theirs.
        EXPECT_GE(threads.size(), 2u);
    }
}

TEST(WorkPool, WorkersTakeItemsBesideTheCallerInShortTurns) {
    WorkPool pool(3);
    struct Seen {
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::set<int64_t> worker_slices;
        std::set<int64_t> worker_slacks;
        std::thread::id caller = std::this_thread::get_id();
    } seen;
    const int caller_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    // Items long enough that the caller cannot finish them all before the
    // workers wake.
    for (int attempt = 0; attempt < 50 && seen.threads.size() < 2; ++attempt) {
        pool.run(
            64,
            [](void* context, int64_t) {
                auto* s = static_cast<Seen*>(context);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                const int64_t slice = thread_slice_ns();
                const int64_t slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
                std::lock_guard<std::mutex> lock(s->mutex);
                s->threads.insert(std::this_thread::get_id());
                if (std::this_thread::get_id() != s->caller) {
                    s->worker_slices.insert(slice);
                    s->worker_slacks.insert(slack);
                }
            },
            &seen);
    }
    EXPECT_GE(seen.threads.size(), 2u);
    // The pool's threads serve a busy machine: they wake into short turns.
    if (thread_slice_ns() > 0) {
        EXPECT_EQ(seen.worker_slices, std::set<int64_t>{kComputeSliceNs});
    }
    // They nap about as long as they ask; the caller's timer slack is its own.
    EXPECT_EQ(seen.worker_slacks, std::set<int64_t>{WorkPool::kWorkerTimerSlackNs});
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), caller_slack);
}

// A chain's loops of given sizes: each item checks, as it starts, that every
// item of the loop before has finished, and counts itself finished at its
// end; its task may hold one item of one loop until released.
struct Chain {
    std::vector<int64_t> items;
    std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
    std::unique_ptr<std::atomic<int64_t>[]> finished;
    std::unique_ptr<std::atomic<int64_t>[]> started;
    std::atomic<int> early{0};
    std::atomic<int> out_of_range{0};
    int64_t park_loop = -1, park_item = -1;
    std::atomic<bool> parked{false}, released{false};
    struct Item {
        Chain* chain;
        int64_t loop;
    };
    std::vector<Item> loops;

    explicit Chain(std::vector<int64_t> sizes) : items(std::move(sizes)) {
        const size_t n = items.size();
        finished.reset(new std::atomic<int64_t>[n]());
        started.reset(new std::atomic<int64_t>[n]());
        for (size_t k = 0; k < n; ++k) {
            runs.emplace_back(new std::atomic<int>[static_cast<size_t>(std::max<int64_t>(items[k], 1))]());
            loops.push_back({this, static_cast<int64_t>(k)});
        }
    }
    static WorkPool::Loop describe(void* context, int64_t k) {
        auto* c = static_cast<Chain*>(context);
        return {c->items[static_cast<size_t>(k)], &Chain::task, &c->loops[static_cast<size_t>(k)]};
    }
    static void task(void* context, int64_t i) {
        const auto* item = static_cast<const Item*>(context);
        Chain& c = *item->chain;
        const auto k = static_cast<size_t>(item->loop);
        if (i < 0 || i >= c.items[k]) {
            c.out_of_range.fetch_add(1);
            return;
        }
        c.started[k].fetch_add(1, std::memory_order_relaxed);
        for (size_t before = 0; before < k; ++before)
            if (c.finished[before].load(std::memory_order_relaxed) != c.items[before]) c.early.fetch_add(1);
        if (item->loop == c.park_loop && i == c.park_item) {
            c.parked.store(true);
            while (!c.released.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        c.runs[k][static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
        c.finished[k].fetch_add(1, std::memory_order_relaxed);
    }
    // Every item ran once, in its loop's turn.
    void expect_done(const std::string& what) const {
        ASSERT_EQ(out_of_range.load(), 0) << what;
        ASSERT_EQ(early.load(), 0) << what;
        for (size_t k = 0; k < items.size(); ++k)
            for (int64_t i = 0; i < items[k]; ++i)
                ASSERT_EQ(runs[k][static_cast<size_t>(i)].load(), 1)
                    << what << ", loop " << k << ", item " << i;
    }
};

TEST(WorkPool, AChainRunsItsLoopsInTurnEachItemOnceBetweenPlainLoops) {
    // Chains of differing shapes, loops of no items and of one among them,
    // back to back with plain loops: a worker late for one meets the next.
    // The items count without ordering of their own: only the chain orders
    // one loop's items before the next loop's.
    for (const int32_t workers : {0, 1, 3, 7}) {
        WorkPool pool(workers);
        for (int round = 0; round < 300; ++round) {
            std::vector<int64_t> sizes;
            for (int k = 0; k < 1 + round % 9; ++k)
                sizes.push_back(k % 4 == 3 ? k % 2 : (round * 7 + k * 13) % 41);
            Chain chain(sizes);
            // Every other chain has its loops timed: a loop passed over
            // takes no time, any other some.
            const bool timed = round % 2 == 1;
            std::vector<int64_t> loop_ns(sizes.size(), -7);
            pool.run_chain(static_cast<int64_t>(sizes.size()), &Chain::describe, &chain,
                           timed ? loop_ns.data() : nullptr);
            chain.expect_done(std::to_string(workers) + " workers, chain " + std::to_string(round));
            for (size_t k = 0; k < sizes.size(); ++k) {
                if (!timed)
                    ASSERT_EQ(loop_ns[k], -7);
                else if (sizes[k] == 0)
                    ASSERT_EQ(loop_ns[k], 0) << "loop " << k;
                else
                    ASSERT_GT(loop_ns[k], 0) << "loop " << k;
            }
            if (round % 3 == 0) {
                Loop loop(1 + round % 50);
                pool.run(loop.items, &Loop::task, &loop);
                for (int64_t i = 0; i < loop.items; ++i)
                    ASSERT_EQ(loop.runs[static_cast<size_t>(i)].load(), 1);
            }
        }
        pool.run_chain(0, &Chain::describe, nullptr);  // an empty chain touches nothing
    }
}

TEST(WorkPool, AChainWaitsForAnItemHeldInsideItAndGoesOnFromWhoeverFinishesIt) {
    // One item of a middle loop is held well past the time the caller and
    // the workers poll, so that every other thread sleeps: the next loop
    // must not start until it is let go, and then runs without the caller
    // being the one that opens it.
    for (const int32_t workers : {1, 3}) {
        WorkPool pool(workers);
        for (const int64_t park_item : {int64_t{0}, int64_t{11}}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, item " + std::to_string(park_item) + " held");
            Chain chain({16, 12, 16, 5});
            chain.park_loop = 1;
            chain.park_item = park_item;
            std::thread releaser([&] {
                while (!chain.parked.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
                // Loop 1's other items finish; loop 2 has not started, nor
                // does it once every other thread has had time to sleep.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (chain.finished[1].load() != 11 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                EXPECT_EQ(chain.finished[1].load(), 11);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                EXPECT_EQ(chain.started[2].load(), 0);
                chain.released.store(true);
            });
            // The loops' times add up to no more than the chain took, the
            // held loop's to at least the 2 ms its item was held after the
            // others had finished.
            int64_t loop_ns[4] = {};
            const auto start = std::chrono::steady_clock::now();
            pool.run_chain(4, &Chain::describe, &chain, loop_ns);
            const auto chain_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            releaser.join();
            chain.expect_done("held item");
            EXPECT_GT(loop_ns[0], 0);
            EXPECT_GE(loop_ns[1], std::chrono::nanoseconds(std::chrono::milliseconds(2)).count());
            EXPECT_GT(loop_ns[2], 0);
            EXPECT_GT(loop_ns[3], 0);
            EXPECT_LE(loop_ns[0] + loop_ns[1] + loop_ns[2] + loop_ns[3], chain_ns);
        }
    }
}

TEST(WorkPool, AChainWakesEveryThreadAsleepForEachOfItsLoops) {
    // After a pause long enough for every thread to sleep, each loop of a
    // chain has one item for each of the pool's threads, and each item waits
    // inside until every thread has entered the loop: a thread left asleep
    // keeps its item waiting out the deadline.
    struct Gathering {
        int32_t threads = 0;
        std::atomic<uint64_t> entered[3] = {};
        std::atomic<int> missed{0};
        struct Item {
            Gathering* gathering;
            int loop;
        } items[3] = {{this, 0}, {this, 1}, {this, 2}};
        static WorkPool::Loop describe(void* context, int64_t k) {
            auto* g = static_cast<Gathering*>(context);
            return {g->threads, &Gathering::task, &g->items[k]};
        }
        static void task(void* context, int64_t) {
            const auto* item = static_cast<const Item*>(context);
            Gathering& g = *item->gathering;
            std::atomic<uint64_t>& entered = g.entered[item->loop];
            entered.fetch_or(uint64_t{1} << WorkPool::current_thread().index);
            const uint64_t all = (uint64_t{1} << g.threads) - 1;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (entered.load() != all) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    g.missed.fetch_add(1);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    };
    for (const int32_t workers : {1, 5}) {
        WorkPool pool(workers);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(workers) + " workers, round " + std::to_string(round));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Gathering g;
            g.threads = pool.threads();
            pool.run_chain(3, &Gathering::describe, &g);
            EXPECT_EQ(g.missed.load(), 0);
            for (const auto& entered : g.entered) EXPECT_EQ(entered.load(), (uint64_t{1} << g.threads) - 1);
        }
    }
}

TEST(WorkPool, APoolGoesDownWhileItsWorkersSleepOrPollAfterChains) {
    for (const int pause_us : {0, 3000}) {
        WorkPool pool(5);
        for (int round = 0; round < 50; ++round) {
            Chain chain({30, 1, 30});
            pool.run_chain(3, &Chain::describe, &chain);
            chain.expect_done("round " + std::to_string(round));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
}

// Each thread that runs a loop's items names itself one of the pool's
// threads, its own number whatever it runs: the caller 0, each worker another;
// a thread outside any loop is none.
TEST(WorkPool, EachThreadRunningALoopKnowsWhichOfThePoolsThreadsItIs) {
    EXPECT_EQ(WorkPool::current_thread().threads, 0);
    WorkPool pool(3);
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<std::thread::id, WorkPool::Thread>> calls;
        std::atomic<int> started{0};
    } seen;
    const std::thread::id caller = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
        pool.run(
            64,
            [](void* context, int64_t) {
                auto* s = static_cast<Seen*>(context);
                // Each item waits a little for the others, so that workers join.
                s->started.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                std::lock_guard<std::mutex> lock(s->mutex);
                s->calls.emplace_back(std::this_thread::get_id(), WorkPool::current_thread());
            },
            &seen);
        EXPECT_EQ(WorkPool::current_thread().threads, 0) << "after loop " << round;
    }
    std::map<std::thread::id, int32_t> index_of;
    std::set<int32_t> indices;
    for (const auto& [id, t] : seen.calls) {
        EXPECT_EQ(t.threads, pool.threads());
        ASSERT_GE(t.index, 0);
        ASSERT_LT(t.index, pool.threads());
        EXPECT_EQ(t.index == 0, id == caller);
        const auto [it, fresh] = index_of.emplace(id, t.index);
        EXPECT_EQ(it->second, t.index) << "a thread that changed its number";
        if (fresh) {
            EXPECT_TRUE(indices.insert(t.index).second) << "two threads of number " << t.index;
        }
    }
    EXPECT_GE(index_of.size(), 2u);
}

TEST(WorkPool, NodePartsComeFromGgmlOrFromTheCurrentPool) {
    struct Parts {
        std::mutex mutex;
        std::vector<std::pair<int, int>> got;
        void add(int i, int n) {
            std::lock_guard<std::mutex> lock(mutex);
            got.emplace_back(i, n);
        }
    };
    {
        Parts parts;  // no pool: ggml's own part
        for_node_parts(2, 5, [&](int i, int n) { parts.add(i, n); });
        EXPECT_EQ(parts.got, (std::vector<std::pair<int, int>>{{2, 5}}));
    }
    WorkPool pool(2);
    WorkPoolScope scope(&pool);
    EXPECT_EQ(current_work_pool(), &pool);
    {
        Parts parts;  // several ggml threads: each keeps its own part
        for_node_parts(1, 4, [&](int i, int n) { parts.add(i, n); });
        EXPECT_EQ(parts.got, (std::vector<std::pair<int, int>>{{1, 4}}));
    }
    {
        Parts parts;  // one ggml thread: every part of the pool's split, once
        for_node_parts(0, 1, [&](int i, int n) { parts.add(i, n); });
        const int n = pool.threads() * kPartsPerPoolThread;
        std::sort(parts.got.begin(), parts.got.end());
        ASSERT_EQ(parts.got.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ(parts.got[static_cast<size_t>(i)], std::make_pair(i, n));
    }
}

TEST(WorkPool, AScopeRestoresThePoolBeforeIt) {
    WorkPool outer(1), inner(1);
    EXPECT_EQ(current_work_pool(), nullptr);
    {
        WorkPoolScope a(&outer);
        {
            WorkPoolScope b(&inner);
            EXPECT_EQ(current_work_pool(), &inner);
        }
        EXPECT_EQ(current_work_pool(), &outer);
    }
    EXPECT_EQ(current_work_pool(), nullptr);
}

}  // namespace
}  // namespace transcribe
