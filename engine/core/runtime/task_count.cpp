// The runnable-task count, scanned in the background.
#include "engine/core/runtime/task_count.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <type_traits>

#include "engine/core/runtime/threads.h"

namespace transcribe {

static_assert(std::is_integral_v<pthread_t> && sizeof(pthread_t) <= sizeof(uint64_t));
static_assert(std::is_same_v<pid_t, int32_t>);

TaskCount::TaskCount(TaskProbe& probe, bool pinned) : probe_(probe), pinned_(pinned) {}

TaskCount::~TaskCount() {
    // A forked child's copy has no thread: it stayed in the parent.
    if (!scanner_started()) return;
    stop_.store(true, std::memory_order_release);
    asked_.fetch_add(1, std::memory_order_release);
    asked_.notify_one();
    pthread_join(static_cast<pthread_t>(scanner_), nullptr);
}

bool TaskCount::scanner_started() const {
    return scanner_pid_.load(std::memory_order_acquire) == getpid();
}

int32_t TaskCount::runnable_tasks() {
    const int32_t anywhere = probe_.runnable_anywhere();
    // Alone on the machine, a scan could only say the same.
    if (anywhere >= 0 && anywhere <= (pinned_ ? 1 : 1 + kUnscannedOthers)) return anywhere;
    const int64_t now = probe_.now_ns();
    const int64_t counted = counted_ns_.load(std::memory_order_acquire);
    const int32_t count = count_.load(std::memory_order_acquire);
    if (counted < 0 || now - counted >= kScanNs) ask_for_scan();
    if (counted >= 0 && now - counted < kStaleNs && count != kNoCount) return count;
    // A scan that failed is held until the next is asked for, as a count
    // is: held to some CPUs, the machine-wide count is then no answer.
    if (pinned_ && counted >= 0 && now - counted < kScanNs && count == kNoCount) return -1;
    // No scan yet, or one pending after a failure, or a stale count: the
    // machine-wide count, which holds every task a scan could count.
    return anywhere;
}

void TaskCount::ask_for_scan() {
    const int32_t self = getpid();
    // An ask pending in this process stands; one inherited from the parent
    // of a forked child is taken over, since no thread here will answer it.
    int32_t asker = 0;
    if (!pending_.compare_exchange_strong(asker, self, std::memory_order_acq_rel)) {
        if (asker == self || !pending_.compare_exchange_strong(asker, self, std::memory_order_acq_rel))
            return;
    }
    asked_nice_.store(probe_.own_nice(), std::memory_order_relaxed);
    asked_.fetch_add(1, std::memory_order_release);
    if (scanner_pid_.load(std::memory_order_acquire) == self) {
        asked_.notify_one();
        return;
    }
    // Only the holder of the ask starts the thread, and it is marked started
    // before the thread can clear the ask for the next reader.
    scanner_pid_.store(self, std::memory_order_release);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &TaskCount::scanner_main, this) != 0) {
        // No thread to scan on: a scan that failed, and the next ask tries
        // again.
        scanner_pid_.store(0, std::memory_order_release);
        count_.store(kNoCount, std::memory_order_release);
        counted_ns_.store(probe_.now_ns(), std::memory_order_release);
        pending_.store(0, std::memory_order_release);
        return;
    }
    scanner_ = static_cast<uint64_t>(thread);
}

void* TaskCount::scanner_main(void* self) {
    static_cast<TaskCount*>(self)->scan_when_asked();
    return nullptr;
}

void TaskCount::scan_when_asked() {
    pthread_setname_np(pthread_self(), "engine load");
    // The thread that started this one may have held a short slice: the
    // scan needs none. And it yields to the threads that compute: beside a
    // session whose threads fill every CPU the process may use, a scan at
    // their priority took a CPU from one of them, and every barrier of the
    // graph waited for it. At the lowest priority it still gets as much of a
    // CPU as the niced background work it is there to tell apart.
    set_thread_slice_ns(0);
    setpriority(PRIO_PROCESS, 0, 19);
    uint32_t seen = 0;
    for (;;) {
        // Asleep between scans: nothing runs here while no reader asks.
        asked_.wait(seen, std::memory_order_acquire);
        // The ask is taken before stop_ is looked at: the destructor sets
        // stop_ before it moves asked_ on, so either stop_ is seen here or
        // the wait above returns at once. Looked at the other way round, a
        // destructor between the two would leave this thread asleep.
        seen = asked_.load(std::memory_order_acquire);
        probe_.scanner_woke();
        if (stop_.load(std::memory_order_acquire)) return;
        const int32_t others = probe_.scan_competitors(asked_nice_.load(std::memory_order_relaxed));
        count_.store(others < 0 ? kNoCount : 1 + others, std::memory_order_release);
        counted_ns_.store(probe_.now_ns(), std::memory_order_release);
        scans_.fetch_add(1, std::memory_order_release);
        pending_.store(0, std::memory_order_release);
    }
}

}  // namespace transcribe
