// Threads that help the calling thread through one parallel loop at a time,
// for a machine whose cores are busy with other work. A loop's items are
// claimed one by one from a shared counter, and the loop ends once every
// claimed item is done: a worker the kernel has not scheduled yet holds
// nothing up, since its share goes to whoever runs. (ggml's own workers each
// take a fixed share of every node and meet at a barrier after it, so one
// worker put aside stops all the others, node after node.)
//
// On such a machine a thread that polls burns the share of the CPU that the
// thread holding the loop's last item needs, so the pool's threads poll only
// briefly: a worker sleeps soon after a loop, and the caller sleeps while
// workers finish the last items, woken by the one that finishes the loop.
//
// A chain of loops (a graph's nodes one after another) runs without the
// caller in between: the thread that finishes a loop's last item opens the
// next loop itself, so while the kernel has set the caller aside, whoever runs
// carries the chain on.
//
// A thread the kernel sets aside while it holds an item keeps its loop
// waiting about a scheduler tick (4 ms), however short the item. A chain's
// loop may instead be one whose items can be taken over: each item is
// computed into memory of the computing thread's own and published once, by
// whichever thread gets there first; every thread that has run out of items
// waits twice as long as its items took (one that ran none, twice the
// quickest first item a thread of the loop has shown; 300 us at least) and
// then computes the items still held, each taken by one thread, and a
// holder's late result is dropped. Such a loop ends once every item is published, whether or not
// its holders have returned. An item's state carries its loop's number, so a
// holder back after its loop, its chain or its graph has ended never
// publishes into a later loop; what it still reads stays mapped until
// wait_for_late_holders(), which the pool's scope calls as it ends.
//
// Threads: one caller at a time calls run() or run_chain(); the workers live
// as long as the pool, sleep while no loop is open and are woken by the next
// one. A task never calls run() or run_chain() of its own pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace transcribe {

class WorkPool {
public:
    using Task = void (*)(void* context, int64_t item);

    // workers: the threads besides the caller (0: the caller runs every item).
    explicit WorkPool(int32_t workers);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // The timer slack of the pool's workers: how late the kernel may wake
    // them from a timed sleep.
    static constexpr int64_t kWorkerTimerSlackNs = 1'000;

    // The caller and the workers.
    int32_t threads() const { return static_cast<int32_t>(workers_.size()) + 1; }

    // Calls task(context, i) once for every i in [0, items), on the calling
    // thread and on whichever workers join, and returns when all have
    // returned.
    void run(int64_t items, Task task, void* context);

    // One loop of a chain: task(context, i) for every i in [0, items).
    // With publish, a loop whose items may be taken over: task(context, i)
    // computes item i into memory of the calling thread's own, and
    // publish(context, i), called on the same thread for the item its last
    // task computed and only if that result wins, copies it to where the
    // loop's output goes; both give an item the same result on any thread. A
    // loser's task may still run after the loop and the chain have ended:
    // what it reads must stay mapped until wait_for_late_holders(). Past
    // kMaxTakeoverItems items each item's task and publish run as a plain
    // item: nothing is taken over, and every item still pays its copy.
    struct Loop {
        int64_t items = 0;
        Task task = nullptr;
        void* context = nullptr;
        Task publish = nullptr;
    };
    static constexpr int64_t kMaxTakeoverItems = 4096;
    using Describe = Loop (*)(void* context, int64_t k);

    // Runs loops 0 to loops - 1, loop k as describe(context, k) gives it
    // (called once, by the thread that opens the loop; a loop of no items is
    // passed over). Every item of loop k happens before any item of loop
    // k + 1, which the thread finishing loop k's last item opens at once. The
    // caller claims items as the workers do and returns once the last loop
    // is done. With loop_ns (loops entries), each loop's time on the chain
    // is written there for a profile: from its opening to the next loop's,
    // the last loop's to the chain's end, and 0 for a loop passed over. A
    // loop's time holds the description of the next (on a pool of no
    // workers, its own).
    void run_chain(int64_t loops, Describe describe, void* context, int64_t* loop_ns = nullptr);

    // Which of a pool's threads runs the calling thread's current item: 0 for
    // run()'s caller, 1 and up for the workers, with the pool's threads
    // beside it; a worker keeps its number between loops, any other thread is {0, 0} outside one.
    struct Thread {
        int32_t index = 0;
        int32_t threads = 0;
    };
    static Thread current_thread();

    // Returns once no thread is inside an item that may be taken over
    // (computing it, or a result to be dropped). Whatever such an item's
    // task may read (the graph's tensors and buffers) may be freed or made
    // again only after this.
    void wait_for_late_holders();

    // The results computed and then dropped since the pool began, another
    // thread having published the item first: a count for tests.
    int64_t dropped_results() const { return dropped_.load(std::memory_order_relaxed); }

private:
    void work();
    // Claims and runs items of the loop the cursor points at while it has
    // any, then takes over held items of a loop that allows it; whether it
    // ran any.
    bool help();
    // help() on takeover loop `cursor`, described by `loop`: claims and runs
    // its items, then takes over those still held; whether it ran any.
    bool help_take_over(uint64_t cursor, const Loop& loop);
    // Runs item i of takeover loop `loop` and publishes it unless another
    // thread has; whether it did. The caller counts itself inside.
    bool run_item(uint32_t loop, int64_t i, const Loop& description, bool hooked);
    // Claims the next item of takeover loop `loop` of `items`: from the
    // calling thread's own share first, then from the others' in turn, so
    // that each thread reads the same rows computation after computation
    // (where a cache keeps them); -1 once every item is claimed. Counts the
    // thread inside when it claims one.
    int64_t claim_share(uint32_t loop, int64_t items);
    // Shows that the calling thread's first item of takeover loop `loop`
    // took ns, unless a quicker one of that loop's is shown.
    void show_item_ns(uint32_t loop, int64_t ns);
    // Whether takeover loop `cursor` of `items` is over: a later loop has
    // opened, or every item is done.
    bool over(uint64_t cursor, int64_t items) const;
    // Called by a thread that found every item of takeover loop `cursor`
    // claimed at out_ns, item_ns after each of the items it ran (0: it ran
    // none): waits for the loop to end and, once the items still held have
    // been held for long, computes them; whether it ran any.
    bool take_over(uint64_t cursor, const Loop& loop, int64_t out_ns, int64_t item_ns);
    void leave();
    // Counts n finished items of loop `loop`, the last of them marking it
    // complete and waking the caller should it sleep, or opening the chain's
    // next loop.
    void finished(uint32_t loop, int64_t n);
    // Opens the chain's next loop that has items, or marks the chain done.
    // Called by one thread at a time: run_chain() to open the first loop,
    // then the thread that finished the loop before.
    void advance_chain();
    // Writes the description of the next loop, `next` (chained: one of a
    // chain's), and opens the cursor on it; its number, for posted_. Called
    // by the caller of run(), or as advance_chain() is.
    uint32_t open_loop(const Loop& next, bool chained);
    // Moves posted_ on to loop, never back: the thread that opened a chain's
    // last loop may still be about to post it when that loop, the chain, and
    // the caller's next loop have all begun.
    void post(uint32_t loop);
    // Wakes run_chain()'s caller should it sleep, after a loop opened or the
    // chain ended.
    void wake_caller();
    // Turns the opening times noted in loop_ns, -1 for a loop passed over,
    // into each loop's time on the chain; called by run_chain()'s caller
    // once the chain has ended.
    void loop_times(int64_t* loop_ns, int64_t loops) const;

    // The open loop: its number in the high 32 bits, the next unclaimed item
    // in the low ones. A worker claims with a compare-and-swap, and the
    // opener of a loop (run(), or a chain's advance_chain()) moves the cursor
    // on, closed, before it writes the next description, so a claim read
    // under one loop can never take an item of the next.
    std::atomic<uint64_t> cursor_{0};
    // The loop's description, written only while the cursor is closed;
    // atomics, since a worker late for the last loop may still read them
    // before its claim fails.
    std::atomic<Task> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<int64_t> items_{0};
    std::atomic<int64_t> done_{0};
    // Whether the open loop belongs to a chain, and its publish (null for a
    // plain loop) and whether its items may be taken over: part of the
    // description.
    std::atomic<bool> chained_{false};
    std::atomic<Task> publish_{nullptr};
    std::atomic<bool> takeover_{false};
    // Each item of a takeover loop: its loop's number above two bits of
    // open, taken over, being copied or published. Written for a loop by its
    // opener while the cursor is closed.
    std::unique_ptr<std::atomic<uint64_t>[]> states_;
    // A takeover loop's items in one contiguous share for each of the pool's
    // threads, [s·items/threads, (s+1)·items/threads): the loop's number in
    // the high 32 bits, the share's next unclaimed item in the low ones.
    // Written for a loop by its opener while the cursor is closed. A line
    // each, since every claim writes one.
    struct alignas(64) Share {
        std::atomic<uint64_t> next{0};
    };
    std::unique_ptr<Share[]> shares_;
    // Threads inside a takeover loop's item, or about to find out they are
    // not: counted before their claim, so that whoever sees none inside sees
    // every later one start on a loop it has seen end.
    std::atomic<int32_t> inside_{0};
    // The quickest first item of a takeover loop that its threads have shown:
    // the loop's number in the high 32 bits, nanoseconds in the low ones; for
    // a thread out of items that has run none.
    std::atomic<uint64_t> item_ns_{0};
    std::atomic<int64_t> dropped_{0};
    // The number of the last loop whose items are all done, which the caller
    // sleeps on.
    std::atomic<uint32_t> completed_{0};
    // The loop number the workers wait on, and the order to stop.
    std::atomic<uint32_t> posted_{0};
    std::atomic<bool> stop_{false};
    // Workers asleep on posted_ (or about to be): a chain's next loop wakes
    // them only when there are any.
    std::atomic<int32_t> sleepers_{0};

    // The chain being run: written by run_chain() before it opens the first
    // loop and read by each loop's opener, which the loop before orders after
    // that; chain_next_ is the next loop to open, written by the opener.
    Describe chain_describe_ = nullptr;
    void* chain_context_ = nullptr;
    // While a profile asks, each loop's opener notes when it opened it in
    // chain_opened_ns_ (null else), and the thread that ends the chain notes
    // when in chain_ended_ns_.
    int64_t* chain_opened_ns_ = nullptr;
    int64_t chain_ended_ns_ = 0;
    int64_t chain_loops_ = 0;
    int64_t chain_next_ = 0;
    uint32_t chain_ = 0;
    // The number of the last chain whose loops are all done.
    std::atomic<uint32_t> chain_done_{0};
    // The caller of run_chain() sleeps on caller_wake_, which the opener of a
    // loop and the end of the chain move on while caller_asleep_ is set.
    std::atomic<uint32_t> caller_wake_{0};
    std::atomic<bool> caller_asleep_{false};

    std::vector<std::thread> workers_;
};

namespace testing {
// While set, hook(item) is called by a worker (never the caller) between
// computing an item of a takeover loop and publishing it, so that a test can
// hold it there.
void set_takeover_hook(void (*hook)(int64_t item));
// While set, hook() is called by a worker that has read that the open loop's
// items may be taken over, before it reads the rest of the loop's
// description, so that a test can hold it there while the loop ends.
void set_description_hook(void (*hook)());
// The least a thread out of items waits before it takes held items over
// (negative: the pool's own time).
void set_take_over_after_ns(int64_t ns);
}  // namespace testing

// The pool that parallel nodes of the graph this thread is computing may
// use; null outside such a graph.
WorkPool* current_work_pool();

// Makes pool the current one on this thread for the scope's life. The scope
// ends once no thread is inside a taken over item (wait_for_late_holders):
// the graphs computed in it, and their memory, may go then.
class WorkPoolScope {
public:
    explicit WorkPoolScope(WorkPool* pool);
    ~WorkPoolScope();
    WorkPoolScope(const WorkPoolScope&) = delete;
    WorkPoolScope& operator=(const WorkPoolScope&) = delete;

private:
    WorkPool* previous_;
};

}  // namespace transcribe
