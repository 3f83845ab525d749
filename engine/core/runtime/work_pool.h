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
// Threads: one caller at a time calls run(); the workers live as long as the
// pool, sleep while no loop is open and are woken by the next one.
#pragma once

#include <atomic>
#include <cstdint>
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

    // The caller and the workers.
    int32_t threads() const { return static_cast<int32_t>(workers_.size()) + 1; }

    // Calls task(context, i) once for every i in [0, items), on the calling
    // thread and on whichever workers join, and returns when all have
    // returned.
    void run(int64_t items, Task task, void* context);

    // Which of a pool's threads runs the calling thread's current item: 0 for
    // run()'s caller, 1 and up for the workers, with the pool's threads
    // beside it; {0, 0} on a thread outside any pool's loop.
    struct Thread {
        int32_t index = 0;
        int32_t threads = 0;
    };
    static Thread current_thread();

private:
    void work();
    // Claims and runs items of the loop the cursor points at while it has any.
    void help();
    // Counts n finished items of loop `loop`, the last of them marking it
    // complete and waking the caller should it sleep.
    void finished(uint32_t loop, int64_t n);

    // The open loop: its number in the high 32 bits, the next unclaimed item
    // in the low ones. A worker claims with a compare-and-swap, and run()
    // moves the cursor on, closed, before it writes the next description, so
    // a claim read under one loop can never take an item of the next.
    std::atomic<uint64_t> cursor_{0};
    // The loop's description, written only while the cursor is closed;
    // atomics, since a worker late for the last loop may still read them
    // before its claim fails.
    std::atomic<Task> task_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<int64_t> items_{0};
    std::atomic<int64_t> done_{0};
    // The number of the last loop whose items are all done, which the caller
    // sleeps on.
    std::atomic<uint32_t> completed_{0};
    // The loop number the workers wait on, and the order to stop.
    std::atomic<uint32_t> posted_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// The pool that parallel nodes of the graph this thread is computing may
// use; null outside such a graph.
WorkPool* current_work_pool();

// Makes pool the current one on this thread for the scope's life.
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
