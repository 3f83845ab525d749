// Thread counts and the parallel loop.
#include "engine/core/runtime/threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/testing/log_capture.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// Checks the thread-count rules, the parallel loop and the per-thread scheduling slice by
// comparing what the runtime returns, logs and reads back from the kernel. The count tests put a
// made-up core count in place through a scoped override, so their numbers hold on any machine; the
// affinity test sets none. The override is shared state, and its destructor writes -1 rather than
// the count that stood before, so an inner override that ended first would not bring the outer
// one's count back. The slice tests run on threads of their own and skip where no positive slice
// can be read.
struct ConcurrencyOverride {
    explicit ConcurrencyOverride(int32_t n) { transcribe::testing::set_hardware_concurrency(n); }
    ~ConcurrencyOverride() { transcribe::testing::set_hardware_concurrency(-1); }
};

// Zero and negative requests take every core, 1 to 6 stand as they are, and 64 comes down to the 6
// cores.
TEST(Threads, ResolveCount) {
    ConcurrencyOverride hw(6);
    struct Case {
        int32_t requested, expected;
    } cases[] = {{0, 6}, {-3, 6}, {1, 1}, {5, 5}, {6, 6}, {64, 6}};
    for (const Case& c : cases)
        EXPECT_EQ(transcribe::resolve_n_threads(c.requested), c.expected) << c.requested;
    // A null back end still gives the resolved count back, so the result can be checked without
    // one.
    EXPECT_EQ(transcribe::set_backend_n_threads(nullptr, 0), 6);
    EXPECT_EQ(transcribe::set_backend_n_threads(nullptr, 3), 3);
}

TEST(Threads, SessionCountIsCappedAtTheCoresWithOneLine) {
    ConcurrencyOverride hw(6);
    transcribe_test::LogCapture log;
    struct Case {
        int32_t requested, expected;
        bool logged;
    } cases[] = {{0, 6, false}, {-1, 6, false}, {1, 1, false}, {6, 6, false}, {7, 6, true}, {64, 6, true}};
    for (const Case& c : cases) {
        // Emptied for each case, so the line count below is that case's own. The check after the
        // loop reads what the last case left, so the 64 case must stay last.
        log.clear();
        EXPECT_EQ(transcribe::session_threads(c.requested, "fam"), c.expected) << c.requested;
        EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u) << c.requested;
    }
    EXPECT_TRUE(log.has("fam: 64 threads requested, 6 cores available; using 6", 1));
    log.clear();
    EXPECT_EQ(transcribe::set_backend_n_threads(nullptr, 64), 6)
        << "capped silently: it runs for every graph";
    EXPECT_TRUE(log.lines().empty());
}

TEST(Threads, TheMachineCountFollowsTheAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    EXPECT_GE(transcribe::hardware_threads(), 1);
    // An upper bound, not an equality: the count may be lower than the mask's, never higher.
    EXPECT_LE(transcribe::hardware_threads(), CPU_COUNT(&set));
}

TEST(Threads, ZeroConcurrencyReportedMeansOne) {
    ConcurrencyOverride hw(0);
    EXPECT_EQ(transcribe::resolve_n_threads(0), 1);
    EXPECT_EQ(transcribe::resolve_n_threads(4), 1);
    // Replaces the 0 while the first override is still in scope. With 32 cores the back-end
    // default is min(32, 8) = 8; with 6 cores, as in the tests above, the cap doesn't show.
    ConcurrencyOverride many(32);
    EXPECT_EQ(transcribe::set_backend_n_threads(nullptr, -1), 8) << "the back-end default is capped at 8";
}

TEST(ParallelFor, EveryIndexOnceOnAtMostNWorkers) {
    // The counter runs on across calls, so only the difference from this reading is meaningful.
    const int64_t before = transcribe::testing::parallel_for_threads_started();
    std::mutex mu;
    // A multiset, so an index run twice would show up as a duplicate.
    std::multiset<int32_t> seen;
    std::set<std::thread::id> ids;
    EXPECT_TRUE(transcribe::parallel_for(3, 8, [&](int32_t i) {
        std::lock_guard lock(mu);
        seen.insert(i);
        ids.insert(std::this_thread::get_id());
        return true;
    }));
    EXPECT_EQ(seen, (std::multiset<int32_t>{0, 1, 2}));
    EXPECT_EQ(transcribe::testing::parallel_for_threads_started() - before, 2)
        << "n 3 with 8 threads starts two";
    // Three workers are the caller and the two started threads. One of them may take several
    // indices, so fewer ids are fine.
    EXPECT_LE(ids.size(), 3u);

    int calls = 0;
    EXPECT_TRUE(transcribe::parallel_for(0, 8, [&](int32_t) { return ++calls, true; }));
    EXPECT_TRUE(transcribe::parallel_for(-2, 8, [&](int32_t) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, AFailingBodyDoesNotStopTheOthers) {
    std::vector<std::atomic<int>> hits(100);
    EXPECT_FALSE(transcribe::parallel_for(100, 4, [&](int32_t i) {
        hits[static_cast<size_t>(i)]++;
        // Fails for 3, 13, up to 93, ten of the hundred indices; each index must still be hit
        // exactly once.
        return i % 10 != 3;
    }));
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);

    const int64_t before = transcribe::testing::parallel_for_threads_started();
    int32_t sum = 0;  // one worker: the caller alone, no shared-state race
    EXPECT_TRUE(transcribe::parallel_for(5, 1, [&](int32_t i) { return sum += i, true; }));
    EXPECT_EQ(sum, 10);
    EXPECT_EQ(transcribe::testing::parallel_for_threads_started(), before);
}

TEST(Threads, ASliceScopeShortensTheThreadsTurnsAndRestoresThemKeepingItsNice) {
    if (transcribe::thread_slice_ns() <= 0)
        GTEST_SKIP() << "this kernel keeps no scheduling slice per thread";
    // On a thread of its own, niced, so that the test's thread keeps its
    // settings and a call that reset the nice value would show.
    std::thread([] {
        // A failed ASSERT here returns from the lambda only, and the join still runs.
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5), 0);
        const int64_t before = transcribe::thread_slice_ns();
        {
            transcribe::ThreadSliceScope scope(transcribe::kComputeSliceNs);
            EXPECT_EQ(transcribe::thread_slice_ns(), transcribe::kComputeSliceNs);
            EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 5);
            EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        }
        EXPECT_EQ(transcribe::thread_slice_ns(), before);
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 5);
        // A slice of the thread's own choosing comes back as itself, not as
        // the default.
        constexpr int64_t kOwn = 700'000;
        ASSERT_GE(transcribe::set_thread_slice_ns(kOwn), 0);
        { transcribe::ThreadSliceScope scope(transcribe::kComputeSliceNs); }
        EXPECT_EQ(transcribe::thread_slice_ns(), kOwn);
    }).join();
}

// Notes the scheduling slice of the thread that runs each part.
void note_slice(ggml_tensor*, int ith, int, void* userdata) {
    // Each part writes the slot of its own index, so userdata must hold at least as many entries
    // as the node has tasks, two here.
    static_cast<std::atomic<int64_t>*>(userdata)[ith] = transcribe::thread_slice_ns();
}

TEST(Threads, AThreadPoolStartedWithinAHeldShortSliceRunsInTheCallersOwn) {
    if (transcribe::thread_slice_ns() <= 0)
        GTEST_SKIP() << "this kernel keeps no scheduling slice per thread";
    std::thread([] {
        constexpr int64_t kOwn = 700'000;  // apart from the default
        ASSERT_GE(transcribe::set_thread_slice_ns(kOwn), 0);
        const transcribe::ComputeSliceHold hold;
        ASSERT_TRUE(transcribe::hold_compute_slice());
        ggml_threadpool_params params = ggml_threadpool_params_default(2);
        // Called while the caller is in the short slice; on return the caller is back in its own,
        // which is why the slice is held again before the graph runs.
        ggml_threadpool* pool = transcribe::new_cpu_threadpool(params);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(transcribe::thread_slice_ns(), kOwn);
        // The pool keeps its threads' slices: shortened again, the caller
        // runs the first part in its short one, a pool thread the second in
        // the slice it started with.
        EXPECT_TRUE(transcribe::hold_compute_slice());
        ggml_init_params p{};
        p.mem_size = 4 * ggml_tensor_overhead() + ggml_graph_overhead() + 1024;
        ggml_context* ctx = ggml_init(p);
        // Starts at -1, which matches neither expected slice, so a part that never ran fails the
        // checks.
        std::atomic<int64_t> slices[2] = {-1, -1};
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_tensor* args[] = {x};
        // Two tasks give each of the two threads one part. The node keeps only the pointer to
        // slices, so the array must outlive the computation.
        ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, 1, 1, 1, args, 1, &note_slice, 2, slices);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, y);
        // The plan carries the pool; without it ggml would compute on threads made for this one
        // call, and the second slot would say nothing about the pool's thread.
        ggml_cplan plan = ggml_graph_plan(graph, 2, pool);
        // ggml leaves the work buffer to the caller, and it has to live until the computation
        // returns.
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        EXPECT_EQ(ggml_graph_compute(graph, &plan), GGML_STATUS_SUCCESS);
        EXPECT_EQ(slices[0].load(), transcribe::kComputeSliceNs);
        EXPECT_EQ(slices[1].load(), kOwn);
        ggml_free(ctx);
        ggml_threadpool_free(pool);
    }).join();
}

}  // namespace
