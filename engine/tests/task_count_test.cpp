// The runnable-task count a computing thread reads before each graph, against
// a scripted machine whose scans the test lets through one at a time.
#include "engine/core/runtime/task_count.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/testing/child_process.h"

namespace transcribe {
namespace {

constexpr int64_t kMs = 1'000'000;

// The nice value of the thread reading the probe.
thread_local int32_t t_nice = 0;

// Shut: a thread that reaches it waits until it opens. Atomic waits only, so
// that a forked child, which lacks the waiting threads, can still open it.
struct Gate {
    std::atomic<int32_t> open{1};
    std::atomic<int32_t> reached{0};  // times a thread got here
    void pass() {
        reached.fetch_add(1);
        open.wait(0);
    }
    void set(bool to) {
        open.store(to ? 1 : 0);
        open.notify_all();
    }
};

struct ScriptedProbe final : TaskProbe {
    std::atomic<int32_t> anywhere{1};
    std::atomic<int32_t> competitors{0};
    std::atomic<int64_t> now{0};
    std::atomic<int32_t> scanned_nice{-100};
    std::atomic<std::thread::id> scanned_on{};
    std::atomic<int32_t> scanner_priority{-100};  // the scanning thread's own nice value
    Gate scan;                                    // inside a scan
    Gate woke;                                    // the scanning thread woken, not yet scanning

    int32_t runnable_anywhere() override { return anywhere; }
    int32_t own_nice() override { return t_nice; }
    int32_t scan_competitors(int32_t max_nice) override {
        scanned_nice = max_nice;
        scanner_priority = getpriority(PRIO_PROCESS, 0);
        scanned_on = std::this_thread::get_id();
        scan.pass();
        return competitors;
    }
    int64_t now_ns() override { return now; }
    void scanner_woke() override { woke.pass(); }
};

// Waits (a long while at most) for what the background thread is to do.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The background thread's scan number n.
void await_scans(const TaskCount& count, int64_t n) {
    eventually([&] { return count.scans() >= n; });
    ASSERT_EQ(count.scans(), n);
}

TEST(TaskCount, OnlyAMachineBusierThanTheCallerAboutAloneIsScanned) {
    struct Case {
        bool pinned;
        int32_t anywhere;  // the machine-wide count, the caller included
        bool scanned;
    };
    const Case cases[] = {{false, 0, false}, {false, 1, false}, {false, 3, false},
                          {false, 4, true},  {true, 1, false},  {true, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.anywhere) + (c.pinned ? " pinned" : " on all CPUs"));
        ScriptedProbe probe;
        probe.anywhere = c.anywhere;
        probe.competitors = 0;
        TaskCount count(probe, c.pinned);
        if (!c.scanned) {
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(count.runnable_tasks(), c.anywhere);
                probe.now += 60 * kMs;
            }
            EXPECT_EQ(count.scans_asked(), 0u);
            EXPECT_FALSE(count.scanner_started());
            continue;
        }
        // Before the scan is in, the machine-wide count, pinned or not.
        probe.scan.set(false);
        EXPECT_EQ(count.runnable_tasks(), c.anywhere);
        EXPECT_EQ(count.scans_asked(), 1u);
        probe.scan.set(true);
        await_scans(count, 1);
        EXPECT_EQ(count.runnable_tasks(), 1);  // the others niced, or elsewhere
    }
}

TEST(TaskCount, ABusyMachinesCountComesFromABackgroundScanTheCallerNeverWaitsFor) {
    // 16 runnable anywhere; of them 5 besides the caller compete for its
    // CPUs (the others niced, or queued where it may not run).
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "all CPUs");
        ScriptedProbe probe;
        probe.anywhere = 16;
        probe.competitors = 5;
        probe.scan.set(false);
        TaskCount count(probe, pinned);
        // The scan is held up: the caller gets the machine-wide count, an
        // upper bound also where it holds tasks on CPUs the process may not
        // use, again and again, asking for one scan.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(count.runnable_tasks(), 16);
            probe.now += 30 * kMs;
        }
        EXPECT_EQ(count.scans_asked(), 1u);
        probe.scan.set(true);
        await_scans(count, 1);
        EXPECT_NE(probe.scanned_on.load(), std::this_thread::get_id());
        EXPECT_EQ(count.runnable_tasks(), 6);
        // A scan that fails is held until the next is asked for: unknown
        // when pinned, the machine-wide count else.
        const int32_t failed = pinned ? -1 : 16;
        probe.competitors = -1;
        probe.now += TaskCount::kScanNs;
        const int64_t failed_at = probe.now;
        EXPECT_EQ(count.runnable_tasks(), 6);
        await_scans(count, 2);
        EXPECT_EQ(count.runnable_tasks(), failed);
        probe.now = failed_at + TaskCount::kScanNs - 1;
        EXPECT_EQ(count.runnable_tasks(), failed);
        EXPECT_EQ(count.scans_asked(), 2u);
        // Then, while the next is held up, the machine-wide count.
        probe.scan.set(false);
        probe.competitors = 2;
        probe.now = failed_at + TaskCount::kScanNs;
        EXPECT_EQ(count.runnable_tasks(), 16);
        EXPECT_EQ(count.scans_asked(), 3u);
        probe.scan.set(true);
        await_scans(count, 3);
        EXPECT_EQ(count.runnable_tasks(), 3);
    }
}

TEST(TaskCount, ACountIsRescannedOnceOldAndNotUsedOnceStale) {
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "all CPUs");
        ScriptedProbe probe;
        probe.anywhere = 12;
        probe.competitors = 7;
        TaskCount count(probe, pinned);
        count.runnable_tasks();
        await_scans(count, 1);  // counted at 0
        // Fresh: no scan asked for.
        probe.now = TaskCount::kScanNs - 1;
        EXPECT_EQ(count.runnable_tasks(), 8);
        EXPECT_EQ(count.scans_asked(), 1u);
        // Old: one scan asked for, however often the caller reads meanwhile,
        // and the old count read until it is in, to the last moment before
        // it is stale.
        probe.scan.set(false);
        probe.competitors = 9;
        probe.now = TaskCount::kScanNs;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(count.runnable_tasks(), 8);
        probe.now = TaskCount::kStaleNs - 1;
        EXPECT_EQ(count.runnable_tasks(), 8);
        EXPECT_EQ(count.scans_asked(), 2u);
        // Stale while that scan is held up: the machine-wide count.
        probe.now = TaskCount::kStaleNs;
        EXPECT_EQ(count.runnable_tasks(), 12);
        EXPECT_EQ(count.scans_asked(), 2u);
        probe.scan.set(true);
        await_scans(count, 2);
        EXPECT_EQ(count.runnable_tasks(), 10);
        // A quiet stretch that asks for no scan leaves the count to go
        // stale: the machine busy again reads the machine-wide count until a
        // new scan.
        probe.anywhere = 1;
        for (int i = 0; i < 30; ++i) {
            probe.now += 100 * kMs;
            EXPECT_EQ(count.runnable_tasks(), 1);
        }
        EXPECT_EQ(count.scans_asked(), 2u);
        probe.anywhere = 14;
        probe.competitors = 3;
        EXPECT_EQ(count.runnable_tasks(), 14);
        await_scans(count, 3);
        EXPECT_EQ(count.runnable_tasks(), 4);
    }
}

TEST(TaskCount, AScanCountsWhatCompetesWithTheReaderThatAskedForIt) {
    ScriptedProbe probe;
    probe.anywhere = 16;
    TaskCount count(probe, false);
    // Each ask carries the nice value its reader has then, whichever thread
    // reads and however it changed since the scanning thread was started.
    int64_t scans = 0;
    const int own_priority = getpriority(PRIO_PROCESS, 0);
    for (const int32_t nice : {5, 10, -3, 19}) {
        std::thread reader([&] {
            t_nice = nice;
            count.runnable_tasks();
        });
        reader.join();
        await_scans(count, ++scans);
        EXPECT_EQ(probe.scanned_nice, nice);
        probe.now += TaskCount::kScanNs;
    }
    // The scan itself runs at the lowest priority, on its own thread alone.
    EXPECT_EQ(probe.scanner_priority, 19);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own_priority);
}

// A test's thread that destroys a count, and whether it got through.
struct Destroyer {
    std::atomic<bool> done{false};
    std::thread thread;
    explicit Destroyer(TaskCount* count)
        : thread([this, count] {
              delete count;
              done = true;
          }) {}
    // Joined once through; a destructor that hangs is left to itself, with
    // what it holds, so that the test can fail rather than hang.
    bool got_through() {
        if (!eventually([this] { return done.load(); })) {
            thread.detach();
            return false;
        }
        thread.join();
        return true;
    }
};

TEST(TaskCount, TheScanningThreadStopsForTheDestructorWhereverItIs) {
    // The destructor comes while the thread is held in a scan, or woken
    // for a scan and not yet at it.
    for (const bool in_scan : {true, false}) {
        SCOPED_TRACE(in_scan ? "in a scan" : "woken");
        auto* probe = new ScriptedProbe;
        probe->anywhere = 16;
        auto* count = new TaskCount(*probe, false);
        count->runnable_tasks();
        await_scans(*count, 1);  // asleep between scans
        Gate& hold = in_scan ? probe->scan : probe->woke;
        const int32_t reached = hold.reached;
        hold.set(false);
        probe->now += TaskCount::kScanNs;
        count->runnable_tasks();
        ASSERT_TRUE(eventually([&] { return hold.reached > reached; }));
        Destroyer destroyer(count);
        // Until the stop is asked for (an object being destroyed is still
        // there to be read), and the destructor waits for the thread.
        ASSERT_TRUE(eventually([&] { return count->scans_asked() == 3u; }));
        EXPECT_FALSE(destroyer.done);
        hold.set(true);
        if (!destroyer.got_through()) {
            ADD_FAILURE() << "the destructor still waits for the scanning thread";
            return;  // the probe, still read, is left behind
        }
        delete probe;
    }
}

TEST(TaskCount, AForkedChildScansOnAThreadOfItsOwn) {
    struct Case {
        const char* name;
        bool scan_under_way;  // at the fork, held in the parent
        bool child_reads;     // or only destroys its copy
    };
    for (const Case c : {Case{"scan done", false, true}, Case{"scan under way", true, true},
                         Case{"destroyed only", false, false}}) {
        SCOPED_TRACE(c.name);
        ScriptedProbe probe;
        probe.anywhere = 16;
        probe.competitors = 5;
        auto count = std::make_unique<TaskCount>(probe, false);
        count->runnable_tasks();
        await_scans(*count, 1);
        if (c.scan_under_way) {
            probe.scan.set(false);
            probe.now += TaskCount::kScanNs;
            count->runnable_tasks();
            ASSERT_TRUE(eventually([&] { return probe.scan.reached == 2; }));
        }
        const std::optional<std::string> child = transcribe_test::run_in_child([&] {
            alarm(30);  // a child that hangs is killed, and so fails
            std::string out;
            if (c.child_reads) {
                // The parent's thread, held or asleep, is not here.
                probe.scan.open = 1;
                probe.competitors = 8;
                probe.now += 2 * TaskCount::kScanNs;
                const int64_t inherited = count->scans();
                const bool started = count->scanner_started();
                count->runnable_tasks();
                eventually([&] { return count->scans() > inherited; });
                out = std::to_string(started) + std::to_string(count->scanner_started()) + " " +
                      std::to_string(count->scans() - inherited) + " " +
                      std::to_string(count->runnable_tasks());
            }
            count.reset();
            return out + " gone";
        });
        ASSERT_TRUE(child.has_value()) << "the child hung or failed";
        EXPECT_EQ(*child, c.child_reads ? "01 1 9 gone" : " gone");
        // The parent's thread goes on as before.
        probe.scan.set(true);
        await_scans(*count, c.scan_under_way ? 2 : 1);
        EXPECT_EQ(count->runnable_tasks(), 6);
    }
}

// New threads cannot start while one lives: their stacks are made too large
// to be mapped.
class NoNewThreads {
public:
    NoNewThreads() {
        ok_ = pthread_getattr_default_np(&saved_) == 0;
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t{1} << 50);
        ok_ = ok_ && pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    bool ok() const { return ok_; }

private:
    pthread_attr_t saved_;
    bool ok_ = false;
};

TEST(TaskCount, AScanningThreadThatCouldNotStartIsTriedAgainOnceTheCountIsOld) {
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "all CPUs");
        ScriptedProbe probe;
        probe.anywhere = 16;
        probe.competitors = 5;
        TaskCount count(probe, pinned);
        {
            NoNewThreads none;
            ASSERT_TRUE(none.ok());
            EXPECT_EQ(count.runnable_tasks(), 16);
            EXPECT_FALSE(count.scanner_started());
            // As a scan that failed, until the next ask.
            probe.now = TaskCount::kScanNs - 1;
            EXPECT_EQ(count.runnable_tasks(), pinned ? -1 : 16);
            EXPECT_EQ(count.scans_asked(), 1u);
        }
        probe.now = TaskCount::kScanNs;
        EXPECT_EQ(count.runnable_tasks(), 16);
        EXPECT_EQ(count.scans_asked(), 2u);
        await_scans(count, 1);
        EXPECT_TRUE(count.scanner_started());
        EXPECT_EQ(count.runnable_tasks(), 6);
    }
}

}  // namespace
}  // namespace transcribe
