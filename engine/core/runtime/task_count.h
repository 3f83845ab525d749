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

namespace transcribe {

// Where the counts come from; tests replace it.
class TaskProbe {
public:
    virtual ~TaskProbe() = default;
    // Runnable tasks of every priority on every CPU, the caller included
    // (the fourth field of /proc/loadavg); negative when unknown.
    virtual int32_t runnable_anywhere() = 0;
    // The calling thread's nice value, read on the thread that asks for a
    // scan: a task niced above it does not compete with it.
    virtual int32_t own_nice() = 0;
    // Runnable tasks of other processes that compete with a caller of nice
    // max_nice (see competes() in thread_governor.h), from every task's stat
    // file; negative when they cannot be read. Called on the scanning thread
    // only.
    virtual int32_t scan_competitors(int32_t max_nice) = 0;
    virtual int64_t now_ns() = 0;
    // Called on the scanning thread each time it wakes, once it has taken
    // the ask and before it looks whether it is to stop; tests hold it there.
    virtual void scanner_woke() {}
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
    // then the answer beyond the caller alone only while no scan's count is
    // there (none yet, a scan pending after a failure, or a stale count): an
    // upper bound, which errs toward fewer threads.
    TaskCount(TaskProbe& probe, bool pinned);
    // Waits for a scan under way. In a child forked from the process that
    // started the scanning thread there is none to wait for.
    ~TaskCount();
    TaskCount(const TaskCount&) = delete;
    TaskCount& operator=(const TaskCount&) = delete;

    // Runnable tasks competing for the caller's CPUs, the caller included;
    // negative when unknown. Never scans on the calling thread: without a
    // recent scan's count it gives the machine-wide count; after a scan that
    // failed (or a scanning thread that could not be started), until the
    // next is asked for, what the failure leaves: the machine-wide count, or
    // unknown when pinned. Any thread may call it, in a forked child too: the
    // child's first ask starts a scanning thread of its own.
    int32_t runnable_tasks();

    // Scans asked for and made so far, and whether this process's scanning
    // thread was started.
    uint32_t scans_asked() const { return asked_.load(std::memory_order_acquire); }
    int64_t scans() const { return scans_.load(std::memory_order_acquire); }
    bool scanner_started() const;

private:
    // A scan's count that is no count (the scan failed).
    static constexpr int32_t kNoCount = -1;

    void ask_for_scan();
    void scan_when_asked();
    static void* scanner_main(void* self);

    TaskProbe& probe_;
    const bool pinned_;
    // The last scan's count (kNoCount if it failed) and when it ended,
    // negative before the first. Stored count first and read time first: a
    // reader may pair a count with the time of the scan before it, which
    // only makes the count look a little older than it is.
    std::atomic<int32_t> count_{kNoCount};
    std::atomic<int64_t> counted_ns_{-1};
    // The pid of the process whose reader asked for a scan, 0 once it is
    // counted (or the scanning thread could not be started): one ask at a
    // time, and none while a count is fresh. Only the reader holding the ask
    // may start the scanning thread.
    std::atomic<int32_t> pending_{0};
    // The asking reader's nice value, stored before asked_ moves on.
    std::atomic<int32_t> asked_nice_{0};
    // Moved on for each scan asked for; the scanning thread sleeps on it.
    std::atomic<uint32_t> asked_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> scans_{0};
    // The process the scanning thread runs in, 0 before it is started. A
    // forked child inherits its parent's pid here (and its pending_, set if
    // a scan was under way), but not the thread.
    std::atomic<int32_t> scanner_pid_{0};
    // The thread's pthread_t, written by the reader that starts it and read
    // by the destructor.
    uint64_t scanner_ = 0;
};

}  // namespace transcribe
