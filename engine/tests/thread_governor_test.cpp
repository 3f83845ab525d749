// Thread counts per graph: the machine's load, starved graphs and the timings
// of small graphs decide, against a scripted machine; on a busy one, graphs
// of parts run on the helper pool.
#include "engine/core/runtime/thread_governor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "engine/core/runtime/threads.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

constexpr int64_t kMs = 1'000'000;

struct ScriptedLoad final : MachineLoad {
    int32_t cpus = 8;
    int32_t runnable = 1;  // the caller alone
    int64_t now = 0;
    int32_t online_cpus() override { return cpus; }
    int32_t runnable_tasks() override { return runnable; }
    int64_t now_ns() override { return now; }
};

// Runs one graph: `wall(n)` is how long it takes on n threads; the caller
// gets `share` of that time on a CPU.
template <class Wall>
int32_t run(ThreadGovernor& g, ScriptedLoad& load, uint64_t key, Wall wall, double share = 1.0) {
    const int32_t n = g.choose(key);
    const int64_t w = wall(n);
    load.now += w + 3 * kMs;  // graphs are apart by more than the load read interval
    g.record(key, n, {w, static_cast<int64_t>(share * static_cast<double>(w))});
    return n;
}

TEST(ThreadGovernor, LongGraphsGetTheFreeCpusAndAPairOnABusyMachineOfEightOrMore) {
    struct Case {
        int32_t cpus;
        int32_t others;  // runnable tasks besides the caller; negative: unknown
        int32_t threads;
    };
    const Case cases[] = {
        {8, 0, 8},   {8, 5, 3}, {8, 7, 2}, {8, 8, 2}, {8, 16, 2},
        {16, 16, 2}, {4, 3, 1}, {4, 4, 1}, {2, 2, 1}, {8, -2, 8},
    };
    auto encoder = [](int32_t n) { return 240 * kMs * 8 / n; };
    for (const Case c : cases) {
        ScriptedLoad load;
        load.cpus = c.cpus;
        load.runnable = c.others < 0 ? -1 : 1 + c.others;
        ThreadGovernor g(std::min(c.cpus, 8), load);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(run(g, load, 1, encoder), c.threads) << c.cpus << " CPUs, " << c.others << " others";
    }
}

TEST(ThreadGovernor, StarvedGraphsHalveTheThreadsUntilContentionStaysAwayLongOnesKeepingThePair) {
    struct Case {
        int32_t cpus;
        int64_t wall;                  // the graph's time
        std::vector<int32_t> halving;  // the counts of successive starved runs
    };
    const Case cases[] = {
        {8, 50 * kMs, {8, 4, 2, 2}},
        {16, 50 * kMs, {8, 4, 2, 2}},
        {4, 50 * kMs, {4, 2, 1, 1}},
        // A decoder step, short even when starved, goes down to one.
        {8, 5 * kMs, {8, 4, 2, 1}},
    };
    for (const Case& c : cases) {
        ScriptedLoad load;
        load.cpus = c.cpus;
        ThreadGovernor g(std::min(c.cpus, 8), load);
        auto graph = [&](int32_t) { return c.wall; };
        const auto starved = [&] { return run(g, load, 7, graph, 0.3); };
        for (int32_t n : c.halving) EXPECT_EQ(starved(), n) << c.cpus << " CPUs, " << c.wall / kMs << " ms";
        // Alone and still starved: the count stays down.
        const int32_t floor = c.halving.back();
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(starved(), floor) << c.cpus << " CPUs, " << c.wall / kMs << " ms";
        // The cap doubles after each calm stretch; a long graph follows it
        // (a short one is tuned below it).
        std::vector<int32_t> seen;
        for (int i = 0; i < 120; ++i) seen.push_back(run(g, load, 7, graph));
        EXPECT_EQ(seen.front(), floor);
        EXPECT_EQ(g.contention_cap(), g.n_max());
        if (c.wall >= 20 * kMs) {
            EXPECT_EQ(seen.back(), g.n_max());
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        }
    }
}

TEST(ThreadGovernor, SmallRepeatedGraphKeepsTheFastestCountAndLongOnesAreNeverTried) {
    ScriptedLoad load;
    ThreadGovernor g(8, load);
    // A decoder step that stops paying beyond four threads.
    auto step = [](int32_t n) {
        switch (n) {
            case 8:
                return 3 * kMs;
            case 4:
                return 2 * kMs;
            case 2:
                return 3 * kMs;
            default:
                return 5 * kMs;
        }
    };
    std::vector<int32_t> tried;
    for (int i = 0; i < 40; ++i) tried.push_back(run(g, load, 42, step));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(run(g, load, 42, step), 4);
    EXPECT_NE(std::find(tried.begin(), tried.end(), 2), tried.end());
    // Two threads were already slower than four: one is never tried.
    EXPECT_EQ(std::find(tried.begin(), tried.end(), 1), tried.end());

    // Another kind of graph is tuned on its own; a long one stays on every thread.
    auto encoder = [](int32_t n) { return 240 * kMs * 8 / n; };
    for (int i = 0; i < 20; ++i) EXPECT_EQ(run(g, load, 43, encoder), 8);
    // Under load the fastest count is still capped by the free cores.
    load.runnable = 1 + 6;
    EXPECT_EQ(run(g, load, 42, step), 2);
}

TEST(ThreadGovernor, TuningCostsAGraphThatScalesWithThreadsAtMostOneSlowRun) {
    // Graphs computed once per run whose time halves with each doubling of
    // threads: the first count below the pool is tried once and given up.
    struct Case {
        int32_t pool;
        int64_t wall_on_one;
    };
    for (const Case c : {Case{8, 96 * kMs}, Case{8, 40 * kMs}, Case{4, 30 * kMs}, Case{2, 15 * kMs}}) {
        ScriptedLoad load;
        ThreadGovernor g(c.pool, load);
        auto graph = [&](int32_t n) { return c.wall_on_one / n; };
        int32_t below_pool = 0;
        for (int i = 0; i < 30; ++i) below_pool += run(g, load, 5, graph) < c.pool ? 1 : 0;
        EXPECT_EQ(below_pool, 1) << c.pool << " threads, " << c.wall_on_one / kMs << " ms on one";
        EXPECT_EQ(run(g, load, 5, graph), c.pool);
    }
}

TEST(ThreadGovernor, ShortGraphsNeverLowerTheCapButRaiseItAfterACalmStretch) {
    ScriptedLoad load;
    ThreadGovernor g(4, load);
    auto step = [](int32_t) { return kMs / 4; };
    for (int i = 0; i < 10; ++i) run(g, load, 9, step, 0.1);
    EXPECT_EQ(g.contention_cap(), 4);
    // One starved encoder, then a transducer's decode of steps too short to
    // judge: the next encoder gets the whole pool back.
    run(
        g, load, 10, [](int32_t) { return 50 * kMs; }, 0.3);
    EXPECT_EQ(g.contention_cap(), 2);
    for (int i = 0; i < 200; ++i) run(g, load, 9, step);
    EXPECT_EQ(g.contention_cap(), 4);
}

TEST(ThreadGovernor, TaskStatGivesStateNiceAndCpuWhateverTheCommandName) {
    struct Case {
        const char* line;
        bool ok;
        char state;
        int32_t nice;
        int32_t cpu;
    };
    const Case cases[] = {
        // A build job at nice 19 and a plain task, both cut before the CPU's field.
        {"4242 (cc1plus) R 4241 4200 4200 0 -1 4194304 100 0 0 0 50 3 0 0 39 19 1 0 300 0 0", true, 'R', 19,
         -1},
        {"7 (bash) S 1 7 7 34816 7 4194560 900 0 0 0 1 2 0 0 20 0 1 0 90 0 0", true, 'S', 0, -1},
        // A command name with spaces and parentheses; a negative nice.
        {"88 (a) b (c)) R 1 88 88 0 -1 0 0 0 0 0 0 0 0 0 10 -10 4 0 5 0 0", true, 'R', -10, -1},
        // Whole lines as the kernel writes them: last run on CPU 11, and on CPU 0.
        {"31337 (spin (x)) R 31300 31337 31300 0 -1 4194368 96 0 0 0 2417 0 0 0 20 0 1 0 1285127 2629632 "
         "192 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 11 0 0 0 0 0 0 0 0 0 0 0 0 0",
         true, 'R', 0, 11},
        {"5 (kworker/0:0H) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 0 -20 1 0 12 0 0 18446744073709551615 0 0 0 "
         "0 0 0 0 2147483647 0 0 0 0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
         true, 'I', -20, 0},
        // Cut before the nice field, no command name, nonsense nice.
        {"9 (x) R 1 9 9 0 -1 0 0 0 0 0 0 0", false, '?', 0, -1},
        {"9 R 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5", false, '?', 0, -1},
        {"9 (x) R 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 zz 1 0 5", false, '?', 0, -1},
        {"9 (x) R 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 40 1 0 5", false, '?', 0, -1},
    };
    for (const Case& c : cases) {
        TaskState st;
        EXPECT_EQ(parse_task_stat(c.line, st), c.ok) << c.line;
        EXPECT_EQ(st.state, c.state) << c.line;
        EXPECT_EQ(st.nice, c.nice) << c.line;
        EXPECT_EQ(st.cpu, c.cpu) << c.line;
    }
}

TEST(ThreadGovernor, OnlyRunnableTasksOnTheCallersCpusAndNotNicedBelowItCompete) {
    // A caller at nice 0 held to CPUs 2 and 3.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    CPU_SET(2, &allowed);
    CPU_SET(3, &allowed);
    struct Case {
        TaskState task;
        bool competes;
    };
    const Case cases[] = {
        {{'R', 0, 2}, true},   {{'R', 0, 3}, true},  {{'R', -5, 3}, true},
        {{'R', 0, 0}, false},  {{'R', 0, 4}, false},  // queued where the caller cannot run
        {{'R', 10, 2}, false}, {{'S', 0, 2}, false}, {{'D', 0, 3}, false},
        {{'R', 0, -1}, true},  // CPU unknown: counted, to be safe
    };
    for (const Case& c : cases)
        EXPECT_EQ(competes(c.task, 0, allowed), c.competes)
            << c.task.state << " nice " << c.task.nice << " cpu " << c.task.cpu;
}

TEST(ThreadGovernor, TheMachinesLoadCountsOnlyTheCpusTheProcessMayRunOn) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "the process may already run on one CPU only";
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // The machine's load is read first here, held to one CPU as taskset would hold it.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int32_t cpus = system_load().online_cpus();
    // Known at once, on a busy machine too, before any scan of its tasks.
    const int32_t runnable = system_load().runnable_tasks();
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(cpus, 1);
    EXPECT_GE(runnable, 1);  // the caller, running
}

// dst = 2·src, each call doubling its part of the rows and noting the part
// count it was given and its thread's scheduling slice.
struct PartCounts {
    std::mutex mutex;
    std::set<int> seen;
    std::set<int64_t> slices;
};
void doubling_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    auto* counts = static_cast<PartCounts*>(userdata);
    const int64_t slice = thread_slice_ns();
    {
        std::lock_guard<std::mutex> lock(counts->mutex);
        counts->seen.insert(nth);
        counts->slices.insert(slice);
    }
    const ggml_tensor* src = dst->src[0];
    const int64_t rows = src->ne[1];
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r)
        for (int64_t c = 0; c < src->ne[0]; ++c)
            static_cast<float*>(dst->data)[r * dst->ne[0] + c] =
                2.0f * static_cast<const float*>(src->data)[r * src->ne[0] + c];
}

// One doubling node of parts over 8 x 64 values on a CPU back end of its
// own, with a large ggml product beside it when heavy.
class DoublingGraph {
public:
    explicit DoublingGraph(bool heavy) {
        ggml_backend_t backends[] = {cpu_};
        sched_ = ggml_backend_sched_new(backends, nullptr, 1, 64, false, true);
        ggml_init_params p{};
        p.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx_ = ggml_init(p);
        x_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 8, 64);
        ggml_set_input(x_);
        ggml_tensor* args[] = {x_};
        y_ = ggml_custom_4d(ctx_, GGML_TYPE_F32, 8, 64, 1, 1, args, 1, &pooled_node<&doubling_node>,
                            GGML_N_TASKS_MAX, &counts);
        ggml_set_output(y_);
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, y_);
        ggml_tensor* big = nullptr;
        if (heavy) {
            // 512 x 512 weights over 512 columns: 134 million multiply-adds.
            ggml_tensor* w = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 512, 512);
            ggml_tensor* v = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 512, 512);
            ggml_set_input(w);
            ggml_set_input(v);
            big = ggml_mul_mat(ctx_, w, v);
            ggml_set_output(big);
            ggml_build_forward_expand(graph_, big);
        }
        allocated_ = ggml_backend_sched_alloc_graph(sched_, graph_);
        in_.resize(8 * 64);
        if (!allocated_) return;
        for (size_t i = 0; i < in_.size(); ++i) in_[i] = static_cast<float>(i) - 100.0f;
        ggml_backend_tensor_set(x_, in_.data(), 0, sizeof(float) * in_.size());
        if (big != nullptr) {
            const std::vector<float> zeros(512 * 512, 0.0f);
            for (ggml_tensor* t : {big->src[0], big->src[1]})
                ggml_backend_tensor_set(t, zeros.data(), 0, sizeof(float) * zeros.size());
        }
    }
    ~DoublingGraph() {
        ggml_free(ctx_);
        ggml_backend_sched_free(sched_);
        ggml_backend_free(cpu_);
    }
    DoublingGraph(const DoublingGraph&) = delete;
    DoublingGraph& operator=(const DoublingGraph&) = delete;

    // Computes the graph afresh and checks its output; counts holds what
    // this computation's parts saw.
    void compute(ThreadGovernor* governor) {
        ASSERT_TRUE(allocated_);
        // Ungoverned, the graph runs on ggml's eight threads.
        if (governor == nullptr) ggml_backend_cpu_set_n_threads(cpu_, 8);
        counts.seen.clear();
        counts.slices.clear();
        ASSERT_EQ(compute_graph(sched_, graph_, cpu_, governor), GGML_STATUS_SUCCESS);
        std::vector<float> out(in_.size());
        ggml_backend_tensor_get(y_, out.data(), 0, sizeof(float) * out.size());
        for (size_t i = 0; i < in_.size(); ++i) ASSERT_EQ(out[i], 2.0f * in_[i]) << i;
    }

    PartCounts counts;

private:
    ggml_backend_t cpu_ = ggml_backend_cpu_init();
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_tensor* x_ = nullptr;
    ggml_tensor* y_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    bool allocated_ = false;
    std::vector<float> in_;
};

TEST(ThreadGovernor, OnABusyMachineAGraphOfPartsRunsOnTheHelperPoolAndOtherGraphsKeepGgmlThreads) {
    struct Case {
        const char* what;
        int32_t others;     // runnable tasks besides the caller on 8 CPUs
        bool heavy_native;  // the graph also holds a large ggml product
        bool whole_pool;
        int parts;  // the part count the node is given
    };
    const Case cases[] = {
        {"idle: ggml's eight threads", 0, false, false, 8},
        {"busy: one ggml thread, the pool's parts in short turns", 8, false, false, 8 * kPartsPerPoolThread},
        {"busy with a large ggml product: the busy pair", 8, true, false, 2},
        {"busy but bit-exact runs asked for: the whole pool", 8, false, true, 8},
    };
    // Where the kernel keeps a slice per thread, the pool's parts run in
    // short turns, the caller's among them, and the caller gets its own back.
    const int64_t own_slice = thread_slice_ns();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DoublingGraph graph(c.heavy_native);
        ScriptedLoad load;
        load.runnable = 1 + c.others;
        ThreadGovernor governor(8, load);
        testing::set_whole_pool(c.whole_pool);
        graph.compute(&governor);
        testing::set_whole_pool(false);
        EXPECT_EQ(graph.counts.seen, std::set<int>{c.parts});
        if (own_slice > 0) {
            const bool pooled = c.parts == 8 * kPartsPerPoolThread;
            EXPECT_EQ(graph.counts.slices.contains(kComputeSliceNs), pooled);
            if (pooled) {
                EXPECT_EQ(graph.counts.slices.size(), 1u);
            }
            EXPECT_EQ(thread_slice_ns(), own_slice);
        }
    }
}

// A slice of a thread's own, apart from the default, so that giving back
// the default would show.
constexpr int64_t kOwn = 700'000;

// The kernel's default slice, read on a thread that asks for it.
int64_t default_slice() {
    int64_t ns = -1;
    std::thread([&ns] {
        if (set_thread_slice_ns(0) >= 0) ns = thread_slice_ns();
    }).join();
    return ns;
}

TEST(ThreadGovernor, WithinAnEngineCallItsPooledGraphsShareOneShortSliceAndOtherGraphsRunInTheCallersOwn) {
    if (thread_slice_ns() <= 0) GTEST_SKIP() << "this kernel keeps no scheduling slice per thread";
    ASSERT_NE(default_slice(), kOwn);
    std::thread([] {
        ASSERT_GE(set_thread_slice_ns(kOwn), 0);
        const std::set<int64_t> short_turns{kComputeSliceNs}, own_turns{kOwn};
        DoublingGraph graph(false);
        ScriptedLoad busy, idle;
        busy.runnable = 9;
        ThreadGovernor crowded(8, busy), calm(8, idle);
        {
            const ComputeSliceHold hold;
            const int64_t writes = testing::slice_writes();
            graph.compute(&crowded);
            EXPECT_EQ(graph.counts.slices, short_turns);
            EXPECT_EQ(testing::slice_writes(), writes + 1);
            EXPECT_EQ(thread_slice_ns(), kComputeSliceNs);
            // The next pooled graph finds the slice short and sets nothing.
            graph.compute(&crowded);
            EXPECT_EQ(graph.counts.slices, short_turns);
            EXPECT_EQ(testing::slice_writes(), writes + 1);
            // A slice changed from elsewhere is seen and made short again.
            ASSERT_GE(set_thread_slice_ns(300'000), 0);
            graph.compute(&crowded);
            EXPECT_EQ(graph.counts.slices, short_turns);
            EXPECT_EQ(testing::slice_writes(), writes + 3);
            // A graph off the pool runs, and starts ggml's threads, in the
            // caller's own slice, governed or not; so do the threads of a
            // parallel loop. The pool's next graph shortens it again.
            const std::function<void()> others[] = {
                [&] { graph.compute(&calm); },
                [&] { graph.compute(nullptr); },
                [&] {
                    // Each index waits for the other: both threads run one.
                    graph.counts.slices.clear();
                    std::barrier both(2);
                    ASSERT_TRUE(parallel_for(2, 2, [&](int32_t) {
                        both.arrive_and_wait();
                        const int64_t slice = thread_slice_ns();
                        std::lock_guard<std::mutex> lock(graph.counts.mutex);
                        graph.counts.slices.insert(slice);
                        return true;
                    }));
                },
            };
            for (const auto& other : others) {
                other();
                EXPECT_EQ(graph.counts.slices, own_turns);
                EXPECT_EQ(thread_slice_ns(), kOwn);
                graph.compute(&crowded);
                EXPECT_EQ(graph.counts.slices, short_turns);
                EXPECT_EQ(thread_slice_ns(), kComputeSliceNs);
            }
            // An inner hold's end leaves the outer one's slice.
            { const ComputeSliceHold inner; }
            EXPECT_EQ(thread_slice_ns(), kComputeSliceNs);
        }
        // The hold's end gives the thread its own back.
        EXPECT_EQ(thread_slice_ns(), kOwn);
        // Outside a hold each pooled graph sets the slice and gives it back.
        graph.compute(&crowded);
        EXPECT_EQ(graph.counts.slices, short_turns);
        EXPECT_EQ(thread_slice_ns(), kOwn);
    }).join();
}

// dst = src / 2 + the mean of all of src, each call making its part of the
// rows: every call reads the whole source first, so a call that starts before
// the node ahead of it has finished reads that node's NaN filling, which it
// counts, and passes on into the output. A node made without the pool's
// wrapper notes the part counts ggml or the chain gave it.
struct ChainCheck {
    std::atomic<int> early{0};
    std::mutex mutex;
    std::set<int> raw_nth;
};
void mixing_rows(const ggml_tensor* src, ggml_tensor* dst, int ith, int nth, ChainCheck* check) {
    const auto* in = static_cast<const float*>(src->data);
    const int64_t n = ggml_nelements(src), cols = src->ne[0], rows = n / cols;
    float total = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        if (std::isnan(in[i])) check->early.fetch_add(1);
        total += in[i];
    }
    auto* out = static_cast<float*>(dst->data);
    for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r)
        for (int64_t c = 0; c < cols; ++c) out[r * cols + c] = 0.5f * in[r * cols + c] + total / n;
}
void mixing_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    mixing_rows(dst->src[0], dst, ith, nth, static_cast<ChainCheck*>(userdata));
}
void raw_mixing_node(ggml_tensor* dst, int ith, int nth, void* userdata) {
    auto* check = static_cast<ChainCheck*>(userdata);
    {
        std::lock_guard<std::mutex> lock(check->mutex);
        check->raw_nth.insert(nth);
    }
    mixing_node(dst, ith, nth, userdata);
}
void mixing_node1(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
    mixing_rows(a, dst, ith, nth, static_cast<ChainCheck*>(userdata));
}

// The switches a chain test turns, put back however the test ends; the
// test times chains as it goes.
struct ChainSwitches {
    ChainSwitches(bool chained, bool pooled, bool profiled) {
        testing::set_chained_graphs(chained);
        testing::set_pooled(pooled);
        op_profile::set_enabled(profiled);
    }
    ~ChainSwitches() {
        op_profile::set_chains_timed(false);
        op_profile::set_enabled(false);
        op_profile::take();
        testing::set_chained_graphs(true);
        testing::set_pooled(false);
    }
    ChainSwitches(const ChainSwitches&) = delete;
    ChainSwitches& operator=(const ChainSwitches&) = delete;
};

TEST(ThreadGovernor, OnABusyMachineAGraphOfCustomNodesAloneRunsAsAChainWithTheBitsOfNodeByNode) {
    // How the graph or its scheduler stands when it is computed.
    enum class Setup {
        plain,
        ggml_node,     // the graph also holds one of ggml's own nodes
        one_task,      // the raw node asks ggml for one thread
        reset,         // the scheduler is reset between allocating and computing
        split_only,    // the graph is split onto back ends but given no memory
        two_backends,  // the scheduler holds a second back end
    };
    struct Case {
        const char* what;
        Setup setup;
        bool busy;  // else idle, on ggml's threads unless pooled graphs are asked for
        bool profiled;
        bool watched;  // another eval callback watches the nodes
        bool chained;  // the chain is switched on
        bool chain;    // the graph runs as a chain
    };
    const Case cases[] = {
        {"custom nodes alone: a chain", Setup::plain, true, false, false, true, true},
        {"the chain switched off: node by node", Setup::plain, true, false, false, false, false},
        {"one of ggml's nodes beside them: node by node", Setup::ggml_node, true, false, false, true, false},
        {"a node of one task: node by node", Setup::one_task, true, false, false, true, false},
        {"the profile on: node by node", Setup::plain, true, true, false, true, false},
        {"a node watcher: node by node", Setup::plain, true, false, true, true, false},
        {"reset before computing: node by node", Setup::reset, true, false, false, true, false},
        {"split without memory: node by node", Setup::split_only, true, false, false, true, false},
        {"a second back end: node by node", Setup::two_backends, true, false, false, true, false},
        {"idle with pooled graphs asked for: a chain", Setup::plain, false, false, false, true, true},
    };
    constexpr int64_t kCols = 8, kRows = 64;
    std::vector<float> in(kCols * kRows);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i)) * 10.0f;
    // The nodes' arithmetic on one thread, node after node.
    std::vector<float> want = in;
    for (int node = 0; node < 5; ++node) {
        float total = 0.0f;
        for (const float v : want) total += v;
        for (float& v : want) v = 0.5f * v + total / static_cast<float>(want.size());
    }
    for (const int32_t threads : {1, 3, 8}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
            ggml_backend_t cpu = ggml_backend_cpu_init();
            ggml_backend_t other_cpu = c.setup == Setup::two_backends ? ggml_backend_cpu_init() : nullptr;
            ggml_backend_t backends[] = {other_cpu != nullptr ? other_cpu : cpu, cpu};
            ggml_backend_sched_t sched =
                ggml_backend_sched_new(backends, nullptr, other_cpu != nullptr ? 2 : 1, 64, false, true);
            ggml_init_params p{};
            p.mem_size = 32 * ggml_tensor_overhead() + ggml_graph_overhead();
            p.no_alloc = true;
            ggml_context* ctx = ggml_init(p);
            // The input has memory of its own, whatever the scheduler does.
            ggml_context* input_ctx = ggml_init(p);
            ChainCheck check;
            ggml_tensor* x = ggml_new_tensor_2d(input_ctx, GGML_TYPE_F32, kCols, kRows);
            ggml_set_input(x);
            ggml_backend_buffer_t input_buffer = ggml_backend_alloc_ctx_tensors(input_ctx, cpu);
            ASSERT_NE(input_buffer, nullptr);
            ggml_backend_tensor_set(x, in.data(), 0, sizeof(float) * in.size());
            // Five nodes one after another, through a reshape that computes
            // nothing: pooled, raw, pooled, ggml_map_custom1's and pooled.
            std::vector<ggml_tensor*> nodes;
            auto custom = [&](ggml_tensor* src, ggml_custom_op_t fun, int n_tasks) {
                ggml_tensor* args[] = {src};
                nodes.push_back(
                    ggml_custom_4d(ctx, GGML_TYPE_F32, kCols, kRows, 1, 1, args, 1, fun, n_tasks, &check));
                return nodes.back();
            };
            ggml_tensor* y = custom(x, &pooled_node<&mixing_node>, GGML_N_TASKS_MAX);
            y = custom(y, &raw_mixing_node, c.setup == Setup::one_task ? 1 : GGML_N_TASKS_MAX);
            y = ggml_reshape_2d(ctx,
                                custom(ggml_reshape_2d(ctx, y, kCols * 2, kRows / 2),
                                       &pooled_node<&mixing_node>, GGML_N_TASKS_MAX),
                                kCols, kRows);
            nodes.push_back(ggml_map_custom1(ctx, y, &pooled_node1<&mixing_node1>, GGML_N_TASKS_MAX, &check));
            y = custom(nodes.back(), &pooled_node<&mixing_node>, GGML_N_TASKS_MAX);
            // Outputs all, so that no node's memory is another's.
            for (ggml_tensor* t : nodes) ggml_set_output(t);
            ggml_cgraph* graph = ggml_new_graph(ctx);
            ggml_build_forward_expand(graph, y);
            if (c.setup == Setup::ggml_node) {
                ggml_tensor* other = ggml_scale(ctx, x, 2.0f);
                ggml_set_output(other);
                ggml_build_forward_expand(graph, other);
            }
            if (c.setup == Setup::split_only) {
                ggml_backend_sched_split_graph(sched, graph);
            } else {
                ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
            }
            if (c.setup == Setup::reset) ggml_backend_sched_reset(sched);
            // The back end the nodes were given, the one the chain would run
            // them on.
            ggml_backend_t node_backend = ggml_backend_sched_get_tensor_backend(sched, nodes[0]);
            if (c.setup == Setup::reset) node_backend = cpu;
            ASSERT_NE(node_backend, nullptr);

            ScriptedLoad load;
            load.runnable = c.busy ? 1 + 8 : 1;
            ThreadGovernor governor(threads, load);
            const ChainSwitches switches(c.chained, !c.busy, c.profiled);
            std::optional<NodeWatchScope> watch;
            if (c.watched) watch.emplace();
            const std::vector<float> nan(in.size(), std::numeric_limits<float>::quiet_NaN());
            // Graphs in a row, their outputs filled with NaN before each; a
            // graph left without memory or reset gets it from its first
            // computing, so it is computed once.
            const bool once = c.setup == Setup::reset || c.setup == Setup::split_only;
            for (int round = 0; round < (once ? 1 : 20); ++round) {
                // Chains timed in the last ten rounds only.
                op_profile::set_chains_timed(round >= 10);
                for (ggml_tensor* t : nodes)
                    if (t->data != nullptr) ggml_backend_tensor_set(t, nan.data(), 0, ggml_nbytes(t));
                ASSERT_EQ(compute_graph(sched, graph, node_backend, &governor), GGML_STATUS_SUCCESS);
                std::vector<float> out(in.size());
                ggml_backend_tensor_get(y, out.data(), 0, sizeof(float) * out.size());
                ASSERT_EQ(std::memcmp(out.data(), want.data(), sizeof(float) * out.size()), 0)
                    << "round " << round;
            }
            EXPECT_EQ(check.early.load(), 0);
            // ggml gives a node of its own one thread; the chain gives each
            // node the pool's parts.
            const bool chain = threads > 1 && c.chain;
            const int parts = chain ? node_parts(governor.helpers()) : 1;
            EXPECT_EQ(check.raw_nth, std::set<int>{parts});
            // A chain's five nodes are timed once a computation while chains
            // are timed; a graph computed node by node is not timed as a
            // chain.
            op_profile::set_chains_timed(false);
            int chained_kinds = 0;
            for (const op_profile::GraphTotals& g : op_profile::take()) {
                if (!g.chained) continue;
                ++chained_kinds;
                EXPECT_EQ(g.computes, 10);
                int64_t loops = 0;
                for (const op_profile::Entry& e : g.by_name) loops += e.nodes;
                EXPECT_EQ(loops, 5 * g.computes);
                EXPECT_GT(g.node_ns, 0);
                EXPECT_LE(g.node_ns + g.late_ns, g.wall_ns);
            }
            EXPECT_EQ(chained_kinds, chain ? 1 : 0);

            ggml_free(ctx);
            ggml_backend_buffer_free(input_buffer);
            ggml_free(input_ctx);
            ggml_backend_sched_free(sched);
            ggml_backend_free(cpu);
            if (other_cpu != nullptr) ggml_backend_free(other_cpu);
        }
    }
}

}  // namespace
}  // namespace transcribe
