// A pool of helper threads whose loops never wait for a thread that has not
// started on them.
#include "engine/core/runtime/work_pool.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace transcribe {
namespace {

constexpr uint64_t kItemMask = 0xFFFF'FFFFu;
// How long a worker polls for the next loop before it sleeps: a graph's
// nodes open loops back to back, and on a busy machine a worker woken from
// sleep may wait milliseconds for a CPU.
constexpr int64_t kWorkerPollNs = 500'000;
constexpr int kSpinsPerClockRead = 64;
// Pauses the caller polls for the last items before it yields its CPU to
// whichever thread holds them.
constexpr int kCallerSpins = 200;

thread_local WorkPool* t_current = nullptr;

uint32_t loop_of(uint64_t cursor) {
    return static_cast<uint32_t>(cursor >> 32);
}

}  // namespace

WorkPool::WorkPool(int32_t workers) {
    workers_.reserve(static_cast<size_t>(std::max(workers, 0)));
    for (int32_t i = 0; i < workers; ++i)
        workers_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "engine helper");
            work();
        });
}

WorkPool::~WorkPool() {
    stop_.store(true, std::memory_order_release);
    posted_.fetch_add(1, std::memory_order_release);
    posted_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkPool::run(int64_t items, Task task, void* context) {
    assert(items < static_cast<int64_t>(kItemMask / 2));
    if (items <= 0) return;
    if (workers_.empty() || items == 1) {
        for (int64_t i = 0; i < items; ++i) task(context, i);
        return;
    }
    // The cursor moves to the new loop, closed, before its description is
    // written: a worker that read the last loop's cursor, and then any of
    // the new description, fails its claim on the old cursor instead of
    // running a new item under it. The release stores carry the closing to
    // whoever reads the description.
    const uint32_t loop = loop_of(cursor_.load(std::memory_order_relaxed)) + 1;
    cursor_.store((static_cast<uint64_t>(loop) << 32) | kItemMask, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    task_.store(task, std::memory_order_release);
    context_.store(context, std::memory_order_release);
    items_.store(items, std::memory_order_release);
    cursor_.store(static_cast<uint64_t>(loop) << 32, std::memory_order_release);
    posted_.store(loop, std::memory_order_release);
    posted_.notify_all();

    int64_t mine = 0;
    for (;;) {
        const int64_t i = static_cast<int64_t>(cursor_.fetch_add(1, std::memory_order_acq_rel) & kItemMask);
        if (i >= items) break;
        task(context, i);
        ++mine;
    }
    // The rest were claimed by workers that are running them.
    for (int spins = 0; done_.load(std::memory_order_acquire) + mine < items; ++spins) {
        if (spins < kCallerSpins)
            _mm_pause();
        else
            sched_yield();
    }
}

void WorkPool::work() {
    uint32_t seen = 0;
    for (;;) {
        uint32_t posted = posted_.load(std::memory_order_acquire);
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kWorkerPollNs);
        for (int spins = 1; posted == seen; ++spins) {
            _mm_pause();
            posted = posted_.load(std::memory_order_acquire);
            if (spins % kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        if (posted == seen) {
            posted_.wait(seen, std::memory_order_acquire);
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) return;
        seen = posted;
        help();
    }
}

void WorkPool::help() {
    // Items claimed here are all of one loop: that loop cannot end, and no
    // other open, before they are counted done below.
    int64_t finished = 0;
    uint64_t cursor = cursor_.load(std::memory_order_acquire);
    for (;;) {
        const auto i = static_cast<int64_t>(cursor & kItemMask);
        if (i >= items_.load(std::memory_order_acquire)) break;
        const Task task = task_.load(std::memory_order_acquire);
        void* const context = context_.load(std::memory_order_acquire);
        // Succeeds only while the cursor still holds this loop and item, so
        // the description read above was this loop's: a later loop's closes
        // the cursor before writing its own.
        if (!cursor_.compare_exchange_weak(cursor, cursor + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            continue;
        task(context, i);
        ++finished;
        cursor = cursor_.load(std::memory_order_acquire);
    }
    if (finished > 0) done_.fetch_add(finished, std::memory_order_release);
}

WorkPool* current_work_pool() {
    return t_current;
}

WorkPoolScope::WorkPoolScope(WorkPool* pool) : previous_(t_current) {
    t_current = pool;
}

WorkPoolScope::~WorkPoolScope() {
    t_current = previous_;
}

}  // namespace transcribe
