// The machine's runnable tasks as a computing thread reads them before each
// graph: the cheap machine-wide count when it shows the caller about alone,
// else the last count of a scan of every task, which a thread of its own
// makes in the background. A scan reads a few hundred small files (a
// millisecond or more on a busy machine, where the scanning thread is set
// aside as often as any other), so the computing thread never waits for
// one: it asks for a fresh scan once the last is old and goes on with the
// last count meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace transcribe {

// Where the counts come from; tests replace it.
class TaskProbe {
public:
    virtual ~TaskProbe() = default;
    // Runnable tasks of every priority on every CPU, the caller included
    // (the fourth field of /proc/loadavg); negative when unknown.
    virtual int32_t runnable_anywhere() = 0;
    // Runnable tasks of other processes that compete with the caller (see
    // competes() in thread_governor.h), from every task's stat file;
    // negative when they cannot be read. Called on the scanning thread only.
    virtual int32_t scan_competitors() = 0;
    virtual int64_t now_ns() = 0;
};

class TaskCount {
public:
    // A scan is asked for once the last one is this old...
    static constexpr int64_t kScanNs = 100'000'000;
    // ...and its count is no longer used once it is this old (a scanning
    // thread starved for that long, or a count from before a quiet stretch
    // that asked for none).
    static constexpr int64_t kStaleNs = 1'000'000'000;
    // While the machine-wide count shows at most this many tasks besides the
    // caller, it is the answer: were they all niced, counting them would
    // cost a graph that many threads, less than a scan costs.
    static constexpr int32_t kUnscannedOthers = 2;

    // pinned: the process may run on some of the online CPUs only, where the
    // machine-wide count holds tasks queued on CPUs it cannot use: it is
    // then never the answer beyond the caller alone.
    TaskCount(TaskProbe& probe, bool pinned);
    // Waits for a scan under way.
    ~TaskCount();
    TaskCount(const TaskCount&) = delete;
    TaskCount& operator=(const TaskCount&) = delete;

    // Runnable tasks competing for the caller's CPUs, the caller included;
    // negative when unknown. Never scans on the calling thread: without a
    // recent scan's count it gives what a failed scan would (the
    // machine-wide count, unknown when pinned). Any thread may call it.
    int32_t runnable_tasks();

    // Scans asked for and made so far, and whether the scanning thread was
    // started.
    uint32_t scans_asked() const { return asked_.load(std::memory_order_acquire); }
    int64_t scans() const { return scans_.load(std::memory_order_acquire); }
    bool scanner_started() const { return started_.load(std::memory_order_acquire); }

private:
    // A scan's count that is no count (the scan failed, or none yet).
    static constexpr int32_t kNoCount = -1;

    void ask_for_scan();
    void scan_when_asked();

    TaskProbe& probe_;
    const bool pinned_;
    // The last scan's count (kNoCount if it failed) and when it ended,
    // negative before the first. Stored count first and read time first: a
    // reader may pair a count with the time of the scan before it, which
    // only makes the count look a little older than it is.
    std::atomic<int32_t> count_{kNoCount};
    std::atomic<int64_t> counted_ns_{-1};
    // Set by the reader that asks for a scan, cleared once it is counted:
    // one scan at a time, and none while a count is fresh.
    std::atomic<bool> pending_{false};
    // Moved on for each scan asked for; the scanning thread sleeps on it.
    std::atomic<uint32_t> asked_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> scans_{0};
    std::atomic<bool> started_{false};
    std::mutex start_mutex_;
    std::thread scanner_;
};

}  // namespace transcribe
