// The runnable-task count a computing thread reads before each graph, against
// a scripted machine whose scans the test lets through one at a time.
#include "engine/core/runtime/task_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace transcribe {
namespace {

constexpr int64_t kMs = 1'000'000;

struct ScriptedProbe final : TaskProbe {
    std::atomic<int32_t> anywhere{1};
    std::atomic<int32_t> competitors{0};
    std::atomic<int64_t> now{0};
    // Scans wait here while the gate is shut.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    std::thread::id scanned_on;

    int32_t runnable_anywhere() override { return anywhere; }
    int32_t scan_competitors() override {
        std::unique_lock<std::mutex> lock(mutex);
        scanned_on = std::this_thread::get_id();
        cv.wait(lock, [this] { return open; });
        return competitors;
    }
    int64_t now_ns() override { return now; }
    void gate(bool to) {
        std::lock_guard<std::mutex> lock(mutex);
        open = to;
        cv.notify_all();
    }
};

// Waits (a long while at most) for the background thread's scan number n.
void await_scans(const TaskCount& count, int64_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.scans() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(count.scans(), n);
}

TEST(TaskCount, AMachineWithTheCallerAboutAloneIsNeverScanned) {
    struct Case {
        bool pinned;
        int32_t anywhere;  // the machine-wide count, the caller included
    };
    for (const Case c : {Case{false, 1}, Case{false, 3}, Case{true, 1}, Case{false, 0}}) {
        ScriptedProbe probe;
        probe.anywhere = c.anywhere;
        TaskCount count(probe, c.pinned);
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(count.runnable_tasks(), c.anywhere);
            probe.now += 60 * kMs;
        }
        EXPECT_EQ(count.scans_asked(), 0u) << c.anywhere << (c.pinned ? " pinned" : "");
        EXPECT_FALSE(count.scanner_started());
    }
}

TEST(TaskCount, ABusyMachinesCountComesFromABackgroundScanTheCallerNeverWaitsFor) {
    // 16 runnable anywhere; of them 5 besides the caller compete for its
    // CPUs (the others niced, or queued where it may not run).
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "all CPUs");
        const int32_t before_scan = pinned ? -1 : 16;
        ScriptedProbe probe;
        probe.anywhere = 16;
        probe.competitors = 5;
        probe.gate(false);
        TaskCount count(probe, pinned);
        // The scan is held up: the caller gets the machine-wide count (or
        // unknown, held to some CPUs), again and again, asking for one scan.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(count.runnable_tasks(), before_scan);
            probe.now += 30 * kMs;
        }
        EXPECT_EQ(count.scans_asked(), 1u);
        probe.gate(true);
        await_scans(count, 1);
        EXPECT_NE(probe.scanned_on, std::this_thread::get_id());
        EXPECT_EQ(count.runnable_tasks(), 6);
        // A scan that fails leaves what the caller had before any.
        probe.competitors = -1;
        probe.now += TaskCount::kScanNs;
        EXPECT_EQ(count.runnable_tasks(), 6);
        await_scans(count, 2);
        EXPECT_EQ(count.runnable_tasks(), before_scan);
    }
}

TEST(TaskCount, ACountIsRescannedOnceOldAndNotUsedOnceStale) {
    ScriptedProbe probe;
    probe.anywhere = 12;
    probe.competitors = 7;
    TaskCount count(probe, false);
    count.runnable_tasks();
    await_scans(count, 1);
    // Fresh: no scan asked for.
    probe.now += TaskCount::kScanNs - 1;
    EXPECT_EQ(count.runnable_tasks(), 8);
    EXPECT_EQ(count.scans_asked(), 1u);
    // Old: one scan asked for, however often the caller reads meanwhile, and
    // the old count read until it is in.
    probe.gate(false);
    probe.competitors = 9;
    probe.now += 1;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(count.runnable_tasks(), 8);
    EXPECT_EQ(count.scans_asked(), 2u);
    // Stale while that scan is held up: the machine-wide count.
    probe.now += TaskCount::kStaleNs;
    EXPECT_EQ(count.runnable_tasks(), 12);
    EXPECT_EQ(count.scans_asked(), 2u);
    probe.gate(true);
    await_scans(count, 2);
    EXPECT_EQ(count.runnable_tasks(), 10);
    // A quiet stretch that asks for no scan leaves the count to go stale:
    // the machine busy again reads the machine-wide count until a new scan.
    probe.anywhere = 2;
    for (int i = 0; i < 30; ++i) {
        probe.now += 100 * kMs;
        EXPECT_EQ(count.runnable_tasks(), 2);
    }
    EXPECT_EQ(count.scans_asked(), 2u);
    probe.anywhere = 14;
    probe.competitors = 3;
    EXPECT_EQ(count.runnable_tasks(), 14);
    await_scans(count, 3);
    EXPECT_EQ(count.runnable_tasks(), 4);
}

}  // namespace
}  // namespace transcribe
