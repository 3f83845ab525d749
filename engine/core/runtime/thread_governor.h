// How many of a session's CPU threads each graph gets. Two measurements
// decide, never a constant from one machine:
//  - contention: the machine's runnable tasks (read before a graph) and how
//    much of a graph's wall time the calling thread, which computes as worker
//    0, actually got the CPU. Threads that wait at a barrier for a worker the
//    kernel has not scheduled only burn the slices that worker needs, so a
//    busy machine gets fewer threads and an idle one gets them back;
//  - pay-off: a small graph computed again and again (a decoder step) is
//    timed at halving thread counts, going lower only while that does not
//    cost time, and keeps the fastest. A trial far slower than the best is
//    not repeated, so a graph computed once per run (cross-attention keys
//    and values) loses at most one run's share of it to tuning.
// On a busy machine a graph whose heavy nodes can run as parts (see
// pooled_node.h) runs on one ggml thread with the helper pool instead: its
// nodes then never wait for a thread the kernel has set aside. A graph of
// custom nodes alone runs there as one chain of loops, which any of the
// pool's threads carries on from node to node.
#pragma once

#include <sched.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "engine/core/runtime/work_pool.h"
#include "ggml-backend.h"

namespace transcribe {

struct GraphRun {
    int64_t wall_ns = 0;
    int64_t cpu_ns = 0;  // the calling thread's CPU time during the graph
};

// Times a graph computed on the calling thread: started at now(), read by elapsed().
class GraphClock {
public:
    static GraphClock now();
    GraphRun elapsed() const;

private:
    int64_t wall0_ns_ = 0;
    int64_t cpu0_ns_ = 0;
};

// Source of the machine facts; tests replace it.
class MachineLoad {
public:
    virtual ~MachineLoad() = default;
    // CPUs the process may run on (its affinity mask, all online CPUs
    // without one).
    virtual int32_t online_cpus() = 0;
    // Tasks runnable right now on those CPUs that compete with the caller for
    // one, the caller included; negative when unknown. A task niced below the
    // caller's priority does not compete: the scheduler gives it a sliver of
    // a shared CPU (a nice-19 build job about 1.5 %). Nor does a task queued
    // on a CPU the process may not run on. The machine's own reading never
    // scans on the calling thread (see task_count.h).
    virtual int32_t runnable_tasks() = 0;
    virtual int64_t now_ns() = 0;
};

MachineLoad& system_load();

// A task's scheduling state, nice value and the CPU it last ran on (whose run
// queue a runnable task waits in) from its /proc/<pid>/task/<tid>/stat line;
// false when the line does not parse. A line cut before the CPU's field
// leaves cpu at -1.
struct TaskState {
    char state = '?';
    int32_t nice = 0;
    int32_t cpu = -1;
};
bool parse_task_stat(const char* line, TaskState& out);
// Whether a task competes with a caller of nice max_nice that may run on the
// CPUs in allowed: runnable, not niced below the caller and queued on one of
// those CPUs (or on one not known).
bool competes(const TaskState& task, int32_t max_nice, const cpu_set_t& allowed);

// One per session thread pool; used by one computing thread at a time.
class ThreadGovernor {
public:
    // n_max: the pool's size (already capped at the cores the process can get).
    explicit ThreadGovernor(int32_t n_max, MachineLoad& load = system_load());

    // Threads for the next graph of this kind (graph_key tells graphs apart).
    int32_t choose(uint64_t graph_key);
    // How that graph ran with n threads.
    void record(uint64_t graph_key, int32_t n, const GraphRun& run);

    // True when the last choose() found fewer free CPUs than the pool's size.
    bool crowded() const { return crowded_; }
    // The helper pool of the pool's size (started at the first call), and
    // how a graph run on it went, which only tells contention.
    WorkPool& helpers();
    void record_pooled(const GraphRun& run);

    int32_t n_max() const { return n_max_; }
    int32_t contention_cap() const { return cap_; }

private:
    struct Tuning {
        // Mean wall time (ns) per candidate count, index = thread count; 0 = not yet timed.
        int64_t mean[65] = {};
        // Timed runs per count in this round of tuning.
        int32_t trials[65] = {};
        int32_t runs = 0;
        // The shortest wall time of any run, starved ones included: a graph
        // this short even when starved is short.
        int64_t least_wall_ns = 0;
    };

    int32_t load_cap();
    // The fewest threads a long graph gets, however busy the machine.
    int32_t busy_floor();
    // Whether the computing thread got too little of the run's wall time.
    static bool starved(const GraphRun& run);
    void calm(int64_t now);

    int32_t n_max_;
    MachineLoad& load_;
    int32_t cap_;                // lowered on contention, raised back while it stays away
    int64_t calm_since_ns_ = 0;  // last time contention was seen or the cap rose
    int64_t load_read_ns_ = -1;
    int32_t load_cap_;
    bool crowded_ = false;
    std::unordered_map<uint64_t, Tuning> tuning_;
    std::unique_ptr<WorkPool> helpers_;
};

// Computes graph on sched, giving the CPU back end the governor's thread count
// (governor may be null: the back end's own count).
ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, ggml_backend_t cpu_backend,
                          ThreadGovernor* governor);

// Held while an eval callback of its owner's own watches a scheduler's
// graphs node by node: graphs then keep ggml's path, which calls it, and
// never run as one chain that would pass the callback by.
class NodeWatchScope {
public:
    NodeWatchScope();
    ~NodeWatchScope();
    NodeWatchScope(const NodeWatchScope&) = delete;
    NodeWatchScope& operator=(const NodeWatchScope&) = delete;
};

namespace testing {
// While set, every graph gets the whole pool: runs whose arithmetic must match
// bit for bit keep one thread count whatever else the machine does.
void set_whole_pool(bool whole);
// While cleared, a graph of custom nodes alone on the helper pool runs node
// by node from the calling thread, as any other pooled graph does (set by
// default).
void set_chained_graphs(bool chained);
// While set, every graph whose heavy nodes run as parts runs on the helper
// pool as on a busy machine, however idle this one: a benchmark sets the two
// ways of running side by side. set_whole_pool, while set, overrides it.
void set_pooled(bool pooled);
}  // namespace testing

}  // namespace transcribe
