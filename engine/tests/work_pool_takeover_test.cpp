// The helper pool's loops whose items may be taken over: an item held by a
// thread the kernel set aside is computed again by one out of items and
// published once, with its own value, by whichever thread gets there first;
// the holder's late result is dropped, never published into a later loop,
// and the pool's scope ends only once the holder is back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/runtime/work_pool.h"

namespace transcribe {
namespace {

// A chain of takeover loops: item i of loop k computes its value into the
// computing thread's own memory, and its publication copies that into the
// loop's output and counts itself. A loop named plain has no publication:
// its item writes its output and counts itself published at once.
struct TakeoverChain {
    struct Ref {
        TakeoverChain* chain;
        int64_t loop;
    };
    int64_t tag;
    std::vector<int64_t> items;
    std::vector<std::unique_ptr<std::atomic<int64_t>[]>> out;
    std::vector<std::unique_ptr<std::atomic<int>[]>> computed, published, publisher;
    std::vector<Ref> loops;
    std::set<int64_t> plain;
    std::atomic<int> early{0};
    std::atomic<int> wrong_publish{0};
    // Called with the item at the start of each of its tasks, when set.
    void (*on_task)(TakeoverChain*, int64_t loop, int64_t item) = nullptr;

    // The thread's own memory: what its last task computed.
    static thread_local const Ref* t_ref;
    static thread_local int64_t t_item;
    static thread_local int64_t t_value;

    TakeoverChain(int64_t tag_, std::vector<int64_t> sizes) : tag(tag_), items(std::move(sizes)) {
        for (size_t k = 0; k < items.size(); ++k) {
            const auto n = static_cast<size_t>(std::max<int64_t>(items[k], 1));
            out.emplace_back(new std::atomic<int64_t>[n]());
            computed.emplace_back(new std::atomic<int>[n]());
            published.emplace_back(new std::atomic<int>[n]());
            publisher.emplace_back(new std::atomic<int>[n]());
            loops.push_back({this, static_cast<int64_t>(k)});
        }
    }
    int64_t value(int64_t k, int64_t i) const { return tag * 1'000'000 + k * 10'000 + i; }
    static WorkPool::Loop describe(void* context, int64_t k) {
        auto* c = static_cast<TakeoverChain*>(context);
        return {c->items[static_cast<size_t>(k)], &task, &c->loops[static_cast<size_t>(k)],
                c->plain.contains(k) ? nullptr : &publish};
    }
    static void task(void* context, int64_t i) {
        const auto* ref = static_cast<const Ref*>(context);
        TakeoverChain& c = *ref->chain;
        const auto k = static_cast<size_t>(ref->loop);
        for (size_t before = 0; before < k; ++before)
            for (int64_t j = 0; j < c.items[before]; ++j)
                if (c.published[before][static_cast<size_t>(j)].load() != 1) c.early.fetch_add(1);
        if (c.on_task != nullptr) c.on_task(&c, ref->loop, i);
        // A few microseconds' work, so that the workers join every loop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        c.computed[k][static_cast<size_t>(i)].fetch_add(1);
        t_ref = ref;
        t_item = i;
        t_value = c.value(ref->loop, i);
        if (c.plain.contains(ref->loop)) publish(context, i);
    }
    static void publish(void* context, int64_t i) {
        const auto* ref = static_cast<const Ref*>(context);
        TakeoverChain& c = *ref->chain;
        // Only the thread whose result won copies it, the item it computed last.
        if (t_ref != ref || t_item != i) c.wrong_publish.fetch_add(1);
        c.out[static_cast<size_t>(ref->loop)][static_cast<size_t>(i)].store(t_value);
        c.publisher[static_cast<size_t>(ref->loop)][static_cast<size_t>(i)].store(
            WorkPool::current_thread().index);
        c.published[static_cast<size_t>(ref->loop)][static_cast<size_t>(i)].fetch_add(1);
    }
    // The results computed beyond one for each item: each is one dropped.
    int64_t recomputed() const {
        int64_t n = 0;
        for (size_t k = 0; k < items.size(); ++k)
            for (int64_t i = 0; i < items[k]; ++i) n += computed[k][static_cast<size_t>(i)].load() - 1;
        return n;
    }
    void expect_done(const std::string& what) const {
        EXPECT_EQ(early.load(), 0) << what;
        EXPECT_EQ(wrong_publish.load(), 0) << what;
        for (size_t k = 0; k < items.size(); ++k)
            for (int64_t i = 0; i < items[k]; ++i) {
                ASSERT_EQ(published[k][static_cast<size_t>(i)].load(), 1)
                    << what << ", loop " << k << ", item " << i;
                ASSERT_EQ(out[k][static_cast<size_t>(i)].load(), value(static_cast<int64_t>(k), i))
                    << what << ", loop " << k << ", item " << i;
            }
    }
};
thread_local const TakeoverChain::Ref* TakeoverChain::t_ref = nullptr;
thread_local int64_t TakeoverChain::t_item = -1;
thread_local int64_t TakeoverChain::t_value = 0;

// Holds the first worker to finish computing an item of one loop, before it
// publishes, until released.
struct Hold {
    std::atomic<const TakeoverChain::Ref*> loop{nullptr};
    std::atomic<bool> held{false};
    std::atomic<int64_t> item{-1};
    std::atomic<bool> released{false};
    std::atomic<bool> back{false};  // the held thread has been let go
    std::atomic<int> holder{-1};    // its number among the pool's threads
};
Hold g_hold;
void hold_hook(int64_t item) {
    if (TakeoverChain::t_ref != g_hold.loop.load() || g_hold.held.exchange(true)) return;
    g_hold.holder.store(WorkPool::current_thread().index);
    g_hold.item.store(item);
    while (!g_hold.released.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    g_hold.back.store(true);
}
// Holds with hold_hook, armed on a loop by arm(), and lets go and puts the
// pool's switches back however the test ends.
// A held item is taken over after 50 ms at least, far longer than any other
// item takes even on a busy machine; another item a loaded machine keeps
// away as long is computed twice as well, and counted (recomputed()).
struct HoldScope {
    HoldScope() {
        testing::set_takeover_hook(&hold_hook);
        testing::set_take_over_after_ns(50'000'000);
    }
    static void arm(TakeoverChain& chain, int64_t k) {
        g_hold.held.store(false);
        g_hold.item.store(-1);
        g_hold.released.store(false);
        g_hold.back.store(false);
        g_hold.loop.store(&chain.loops[static_cast<size_t>(k)]);
    }
    ~HoldScope() {
        g_hold.released.store(true);
        testing::set_takeover_hook(nullptr);
        testing::set_take_over_after_ns(-1);
    }
    HoldScope(const HoldScope&) = delete;
    HoldScope& operator=(const HoldScope&) = delete;
};

// Runs chain on pool until a worker is held in loop k (a worker must claim
// one of its items); false if none ever was. dropped: the pool's count of
// dropped results before the chain that held one.
bool run_until_held(WorkPool& pool, const std::vector<int64_t>& sizes, int64_t k,
                    std::unique_ptr<TakeoverChain>& chain, int64_t* dropped = nullptr,
                    void (*on_task)(TakeoverChain*, int64_t, int64_t) = nullptr) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        pool.wait_for_late_holders();
        if (dropped != nullptr) *dropped = pool.dropped_results();
        chain = std::make_unique<TakeoverChain>(attempt, sizes);
        chain->on_task = on_task;
        HoldScope::arm(*chain, k);
        pool.run_chain(static_cast<int64_t>(sizes.size()), &TakeoverChain::describe, chain.get());
        if (g_hold.held.load()) return true;
        chain->expect_done("a chain without a hold");
    }
    return false;
}

TEST(WorkPool, ATakeoverChainEndsWithoutTheHolderOfAnItemAndDropsItsLateResult) {
    // A worker held between computing an item and publishing it, until well
    // after the chain has returned: another thread computes the item and the
    // chain ends, every item published once with its own value; the holder's
    // result, once let go, is dropped. Loops of no items, of one, and one
    // past the items that can be taken over (run as plain items) among them.
    const std::vector<int64_t> sizes = {40, 64, 1, 0, 33, WorkPool::kMaxTakeoverItems + 7, 9};
    for (const int32_t workers : {1, 3, 7}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkPool pool(workers);
        const HoldScope restore;
        std::unique_ptr<TakeoverChain> chain;
        int64_t dropped = 0;
        ASSERT_TRUE(run_until_held(pool, sizes, 1, chain, &dropped));
        // The chain has ended, its holder still away.
        EXPECT_FALSE(g_hold.back.load());
        chain->expect_done("held chain");
        const auto item = static_cast<size_t>(g_hold.item.load());
        EXPECT_NE(chain->publisher[1][item].load(), g_hold.holder.load());
        g_hold.released.store(true);
        pool.wait_for_late_holders();
        EXPECT_TRUE(g_hold.back.load());
        // The held item and any other a loaded machine kept away as long:
        // each one's second result dropped.
        EXPECT_EQ(pool.dropped_results() - dropped, chain->recomputed());
        EXPECT_EQ(chain->computed[1][item].load(), 2);
        EXPECT_EQ(chain->published[1][item].load(), 1);
        chain->expect_done("after the holder's return");
    }
    // Without workers each item is computed and published once, in turn.
    WorkPool alone(0);
    TakeoverChain chain(1, sizes);
    alone.run_chain(static_cast<int64_t>(sizes.size()), &TakeoverChain::describe, &chain);
    chain.expect_done("no workers");
}

TEST(WorkPool, AHolderBackDuringALaterChainNeverPublishesIntoIt) {
    // The holder of an item of one chain is let go while a later chain's loop
    // has the same item claimed and unpublished: its result is dropped, and
    // the later loop keeps its own value. Nothing is taken over in the later
    // chain, so that only its own thread can publish the item.
    const std::vector<int64_t> sizes = {24, 24};
    for (const int32_t workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkPool pool(workers);
        const HoldScope restore;
        std::unique_ptr<TakeoverChain> first;
        int64_t dropped = 0;
        ASSERT_TRUE(run_until_held(pool, sizes, 1, first, &dropped));
        first->expect_done("first chain");
        testing::set_take_over_after_ns(int64_t{60'000'000'000});
        static WorkPool* s_pool = nullptr;
        static TakeoverChain* s_first = nullptr;
        static int64_t s_dropped = 0;
        s_pool = &pool;
        s_first = first.get();
        s_dropped = dropped;
        TakeoverChain later(7, sizes);
        later.on_task = [](TakeoverChain*, int64_t loop, int64_t item) {
            if (loop != 0 || item != g_hold.item.load()) return;
            g_hold.released.store(true);
            // Until the holder's result is dropped: the first chain's results
            // are all in, each one computed twice dropped once.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (s_pool->dropped_results() - s_dropped != s_first->recomputed() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        };
        pool.run_chain(2, &TakeoverChain::describe, &later);
        later.expect_done("later chain");
        pool.wait_for_late_holders();
        EXPECT_TRUE(g_hold.back.load());
        EXPECT_EQ(pool.dropped_results() - dropped, first->recomputed() + later.recomputed());
        testing::set_take_over_after_ns(50'000'000);
    }
}

TEST(WorkPool, APoolsScopeEndsOnlyOnceItsLateHoldersAreBack) {
    // What a late holder reads lives until the scope's end: the scope waits
    // for the holder, let go a while after the chain has returned.
    const std::vector<int64_t> sizes = {32, 32};
    WorkPool pool(3);
    const HoldScope restore;
    std::unique_ptr<TakeoverChain> chain;
    int64_t dropped = 0;
    std::atomic<bool> returned{false};
    std::thread releaser([&] {
        while (!returned.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        g_hold.released.store(true);
    });
    {
        WorkPoolScope scope(&pool);
        const bool held = run_until_held(pool, sizes, 1, chain, &dropped);
        returned.store(true);
        EXPECT_TRUE(held);
        if (!held) g_hold.released.store(true);
        EXPECT_FALSE(g_hold.back.load());
    }
    EXPECT_TRUE(g_hold.back.load());
    if (chain) {
        EXPECT_EQ(pool.dropped_results() - dropped, chain->recomputed());
        EXPECT_EQ(chain->computed[1][static_cast<size_t>(g_hold.item.load())].load(), 2);
    }
    releaser.join();
    if (chain) chain->expect_done("scoped chain");
}

// Waits up to ten seconds for done(); whether it held.
template <class Done>
bool wait_until(const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

TEST(WorkPool, AHolderBackWhileATakerComputesItsItemPublishesItAndTheTakersResultIsDropped) {
    // The taker of a held item lets the holder go as it starts computing
    // and waits for it: the holder's result, there first, is the one
    // published, and the taker's is dropped.
    for (const int32_t workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkPool pool(workers);
        const HoldScope restore;
        static std::atomic<bool> s_waited{false};
        s_waited.store(false);
        std::unique_ptr<TakeoverChain> chain;
        int64_t dropped = 0;
        const auto taker = [](TakeoverChain* c, int64_t loop, int64_t item) {
            // The held item's second computation is the taker's.
            if (loop != 1 || item != g_hold.item.load() ||
                c->computed[1][static_cast<size_t>(item)].load() == 0)
                return;
            g_hold.released.store(true);
            s_waited.store(
                wait_until([&] { return c->published[1][static_cast<size_t>(item)].load() == 1; }));
        };
        ASSERT_TRUE(run_until_held(pool, {16, 24, 16}, 1, chain, &dropped, taker));
        pool.wait_for_late_holders();
        chain->expect_done("held chain");
        EXPECT_TRUE(s_waited.load()) << "the holder never published while the taker computed";
        const auto item = static_cast<size_t>(g_hold.item.load());
        EXPECT_EQ(chain->computed[1][item].load(), 2);
        EXPECT_EQ(chain->publisher[1][item].load(), g_hold.holder.load());
        EXPECT_EQ(pool.dropped_results() - dropped, chain->recomputed());
    }
}

// Holds the first two workers to finish computing an item of one loop,
// before they publish, until released.
struct TwoHolds {
    std::atomic<const TakeoverChain::Ref*> loop{nullptr};
    std::atomic<int> held{0};
    std::atomic<int64_t> items[2] = {-1, -1};
    std::atomic<bool> released{false};
    std::atomic<int> back{0};
};
TwoHolds g_two;
void hold_two_hook(int64_t item) {
    if (TakeoverChain::t_ref != g_two.loop.load()) return;
    const int n = g_two.held.fetch_add(1);
    if (n >= 2) return;
    g_two.items[n].store(item);
    while (!g_two.released.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    g_two.back.fetch_add(1);
}

TEST(WorkPool, TwoHeldItemsAreTakenOverByTwoThreadsWhileTheFirstTakerIsHeldToo) {
    // Two workers are held in one loop; the first thread to take one of
    // their items over is held inside it until the other held item is
    // published: another thread out of items must take that one over.
    WorkPool pool(3);
    testing::set_takeover_hook(&hold_two_hook);
    testing::set_take_over_after_ns(20'000'000);
    static std::atomic<bool> s_first{false}, s_other_published{false};
    bool held = false;
    for (int attempt = 0; attempt < 100 && !held; ++attempt) {
        TakeoverChain chain(attempt, {24, 48, 24});
        g_two.held.store(0);
        g_two.items[0].store(-1);
        g_two.items[1].store(-1);
        g_two.released.store(false);
        g_two.back.store(0);
        g_two.loop.store(&chain.loops[1]);
        s_first.store(false);
        s_other_published.store(false);
        chain.on_task = [](TakeoverChain* c, int64_t loop, int64_t item) {
            const int64_t a = g_two.items[0].load(), b = g_two.items[1].load();
            if (loop != 1 || g_two.held.load() < 2 || (item != a && item != b) ||
                c->computed[1][static_cast<size_t>(item)].load() == 0 || s_first.exchange(true))
                return;
            const auto other = static_cast<size_t>(item == a ? b : a);
            s_other_published.store(wait_until([&] { return c->published[1][other].load() == 1; }));
        };
        pool.run_chain(3, &TakeoverChain::describe, &chain);
        g_two.released.store(true);
        pool.wait_for_late_holders();
        chain.expect_done("two held");
        held = g_two.held.load() >= 2 && s_first.load();
        if (held) {
            EXPECT_TRUE(s_other_published.load()) << "nobody took the second held item over";
        }
    }
    testing::set_takeover_hook(nullptr);
    testing::set_take_over_after_ns(-1);
    EXPECT_TRUE(held) << "never were two workers held";
}

// Plays out one takeover loop on a pool of two workers: the first worker to
// read the loop is held before it claims any item; the other's first item is
// held until the caller, which runs every other item, starts the last one;
// the caller is held there until that item is published, and the late reader
// is let go once the slow worker has published its first item.
struct Quickest {
    static constexpr int64_t kItems = 12;
    static constexpr auto kItem = std::chrono::milliseconds(2);
    TakeoverChain* chain = nullptr;
    std::atomic<bool> armed{false};
    std::atomic<int> late{-1}, slow{-1};
    std::atomic<int64_t> slow_item{-1}, last_item{-1};
    std::atomic<int> started{0}, caller_items{0};
    std::atomic<bool> all_claimed{false}, late_let_go{false}, caller_let_go{false};
    std::atomic<bool> give_up{false}, late_back{false};
    void reset(TakeoverChain* c) {
        chain = c;
        late.store(-1);
        slow.store(-1);
        slow_item.store(-1);
        last_item.store(-1);
        started.store(0);
        caller_items.store(0);
        all_claimed.store(false);
        late_let_go.store(false);
        caller_let_go.store(false);
        give_up.store(false);
        late_back.store(false);
        armed.store(true);
    }
};
Quickest g_quick;
void quickest_late_reader() {
    if (!g_quick.armed.exchange(false)) return;
    g_quick.late.store(WorkPool::current_thread().index);
    g_quick.late_let_go.store(wait_until([] {
                                  const int64_t item = g_quick.slow_item.load();
                                  return g_quick.give_up.load() ||
                                         (item >= 0 &&
                                          g_quick.chain->published[0][static_cast<size_t>(item)].load() == 1);
                              }) &&
                              !g_quick.give_up.load());
    g_quick.late_back.store(true);
}
void quickest_task(TakeoverChain*, int64_t, int64_t item) {
    const int index = WorkPool::current_thread().index;
    if (index != g_quick.late.load()) {
        const int started = g_quick.started.fetch_add(1) + 1;
        if (index == 0) {
            // The caller's second item waits for the slow worker to start.
            if (g_quick.caller_items.fetch_add(1) == 1) wait_until([] { return g_quick.slow.load() >= 0; });
            if (started == Quickest::kItems) {
                g_quick.last_item.store(item);
                g_quick.all_claimed.store(true);
                g_quick.caller_let_go.store(wait_until(
                    [&] { return g_quick.chain->published[0][static_cast<size_t>(item)].load() == 1; }));
            }
        } else if (int none = -1; g_quick.slow.compare_exchange_strong(none, index)) {
            g_quick.slow_item.store(item);
            wait_until([] { return g_quick.all_claimed.load(); });
        }
    }
    const auto until = std::chrono::steady_clock::now() + Quickest::kItem;
    while (std::chrono::steady_clock::now() < until) {
    }
}

TEST(WorkPool, AThreadThatRanNoItemsTakesOverAfterTheQuickestFirstItemShown) {
    // The slow worker's first item took the whole loop; the caller's took
    // one item's time, and was shown first. The late reader, out of items
    // having run none, must go by the caller's and take the caller's held
    // item over long before the slow worker would by its own time.
    WorkPool pool(2);
    testing::set_description_hook(&quickest_late_reader);
    bool played = false;
    for (int attempt = 0; attempt < 20 && !played; ++attempt) {
        TakeoverChain chain(attempt, {Quickest::kItems});
        chain.on_task = &quickest_task;
        g_quick.reset(&chain);
        const int64_t dropped = pool.dropped_results();
        pool.run_chain(1, &TakeoverChain::describe, &chain);
        // Whatever did not play out lets its threads go before the chain goes.
        g_quick.give_up.store(true);
        g_quick.all_claimed.store(true);
        if (!g_quick.armed.exchange(false)) wait_until([] { return g_quick.late_back.load(); });
        pool.wait_for_late_holders();
        chain.expect_done("attempt " + std::to_string(attempt));
        EXPECT_EQ(pool.dropped_results() - dropped, chain.recomputed());
        played = g_quick.late.load() > 0 && g_quick.slow.load() > 0 && g_quick.last_item.load() >= 0 &&
                 g_quick.late_let_go.load();
        if (played) {
            EXPECT_TRUE(g_quick.caller_let_go.load()) << "nobody took the caller's item over";
            EXPECT_EQ(chain.publisher[0][static_cast<size_t>(g_quick.last_item.load())].load(),
                      g_quick.late.load())
                << "the late reader waited by the slow worker's time";
        }
    }
    testing::set_description_hook(nullptr);
    EXPECT_TRUE(played) << "the workers never took their parts";
}

// Holds the first worker to read that a loop's items may be taken over,
// before it reads the rest of the loop's description, until the loop after
// it has begun.
struct LateReader {
    std::atomic<bool> armed{false}, held{false}, next_started{false};
};
LateReader g_late;
void late_reader_hook() {
    if (!g_late.armed.exchange(false)) return;
    g_late.held.store(true);
    wait_until([] { return g_late.next_started.load(); });
}

TEST(WorkPool, AThreadThatReadATakeoverLoopAsItEndedRunsNothingOfTheNextLoopUnderIt) {
    // Let go once the plain loop after the takeover loop has begun, the
    // worker reads that loop's items and task: it must claim none of them
    // from the takeover loop's shares, so that each plain item runs once,
    // from the plain loop's own cursor.
    for (const int32_t workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkPool pool(workers);
        testing::set_description_hook(&late_reader_hook);
        bool held = false;
        for (int attempt = 0; attempt < 100 && !held; ++attempt) {
            TakeoverChain chain(attempt, {8, 64});
            chain.plain = {1};
            g_late.held.store(false);
            g_late.next_started.store(false);
            g_late.armed.store(true);
            chain.on_task = [](TakeoverChain*, int64_t loop, int64_t) {
                // The caller lets the workers come to the takeover loop; the
                // plain loop's first item lets the held worker go and keeps
                // the loop open while it acts.
                if (loop == 0 && WorkPool::current_thread().index == 0 && g_late.armed.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (loop == 1 && g_late.held.load() && !g_late.next_started.exchange(true))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
            pool.run_chain(2, &TakeoverChain::describe, &chain);
            g_late.armed.store(false);
            g_late.next_started.store(true);
            pool.wait_for_late_holders();
            held = g_late.held.load();
            chain.expect_done("attempt " + std::to_string(attempt));
            for (int64_t i = 0; i < 64; ++i)
                ASSERT_EQ(chain.computed[1][static_cast<size_t>(i)].load(), 1) << i;
        }
        testing::set_description_hook(nullptr);
        EXPECT_TRUE(held) << "no worker ever read the takeover loop";
    }
}

}  // namespace
}  // namespace transcribe
