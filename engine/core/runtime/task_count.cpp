// The runnable-task count, scanned in the background.
#include "engine/core/runtime/task_count.h"

#include <pthread.h>

#include <system_error>

#include "engine/core/runtime/threads.h"

namespace transcribe {

TaskCount::TaskCount(TaskProbe& probe, bool pinned) : probe_(probe), pinned_(pinned) {}

TaskCount::~TaskCount() {
    stop_.store(true, std::memory_order_release);
    asked_.fetch_add(1, std::memory_order_release);
    asked_.notify_one();
    if (scanner_.joinable()) scanner_.join();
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
    return pinned_ ? -1 : anywhere;
}

void TaskCount::ask_for_scan() {
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    if (!started_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (!started_.load(std::memory_order_relaxed)) {
            try {
                scanner_ = std::thread([this] { scan_when_asked(); });
            } catch (const std::system_error&) {
                // No thread to scan on: pending_ stays set, and every
                // reading is the machine-wide count.
                return;
            }
            started_.store(true, std::memory_order_release);
        }
    }
    asked_.fetch_add(1, std::memory_order_release);
    asked_.notify_one();
}

void TaskCount::scan_when_asked() {
    pthread_setname_np(pthread_self(), "engine load");
    // The thread that started this one may have held a short slice: the
    // scan needs none.
    set_thread_slice_ns(0);
    uint32_t seen = 0;
    for (;;) {
        // Asleep between scans: nothing runs here while no reader asks.
        asked_.wait(seen, std::memory_order_acquire);
        if (stop_.load(std::memory_order_acquire)) return;
        seen = asked_.load(std::memory_order_acquire);
        const int32_t others = probe_.scan_competitors();
        count_.store(others < 0 ? kNoCount : 1 + others, std::memory_order_release);
        counted_ns_.store(probe_.now_ns(), std::memory_order_release);
        scans_.fetch_add(1, std::memory_order_release);
        pending_.store(false, std::memory_order_release);
    }
}

}  // namespace transcribe
