// Thread counts per graph from the machine's load and the graphs' own timings.
#include "engine/core/runtime/thread_governor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/runtime/node_kinds.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/pooled_node.h"
#include "engine/core/runtime/task_count.h"
#include "engine/core/runtime/threads.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

// A graph whose calling thread got less than this share of the wall time was
// slowed by other work on the machine.
constexpr double kStarvedShare = 0.7;
// Below this a graph is too short for its timing to mean anything.
constexpr int64_t kMeasurableNs = 1'000'000;
// Graphs at least this long (the encoder) are never tried at fewer threads:
// one trial would cost more than tuning could win back.
constexpr int64_t kTunableNs = 20'000'000;
// How long a contention-free stretch lasts before the cap is raised again.
constexpr int64_t kCalmNs = 200'000'000;
// The machine's runnable tasks are read at most this often.
constexpr int64_t kLoadReadNs = 2'000'000;
// Timed runs per candidate before the fastest is kept, and runs after which
// the candidates are timed again.
constexpr int32_t kTrialsPerCandidate = 2;
constexpr int32_t kRetuneRuns = 512;
// A count this much slower than the best ends the descent to fewer threads.
constexpr double kSlowerBy = 1.1;
// A trial this much slower than the best is not repeated.
constexpr double kHopeless = 1.5;
// Threads a long graph gets when no CPU is free, on a machine of at least
// kCpusForBusyPair CPUs. Two still pay there: a surplus of two tasks seldom
// leaves both of ours sharing a CPU at once. Beside 7 to 10 busy processes on
// 8 CPUs, two threads ran the whisper-base encoder 1.4-2.4 times as fast as
// one, beside 16 about as fast, and three were no faster than two. On a smaller
// machine each of the two would share a CPU, and every barrier would wait for
// whichever the kernel had put aside. A short graph of many small nodes (a
// decoder step) waits at a barrier per node: beside 8 busy processes its
// steps took 17-22 ms on two threads against 10 ms on one, so it gets no pair.
constexpr int32_t kBusyMachineThreads = 2;
constexpr int32_t kCpusForBusyPair = 8;
// The most multiply-adds of ggml's own heavy nodes a graph run on the helper
// pool may hold, about 15 ms on one thread: a decoder's first pass attends
// over the encoder with ggml's node (28 million for whisper-base's prompt),
// and the rest of that graph still gains more from the pool than that node
// loses on one thread.
constexpr int64_t kPartsNativeMacs = int64_t{64} << 20;

std::atomic<bool> g_whole_pool{false};
std::atomic<bool> g_chained_graphs{true};
std::atomic<bool> g_pooled{false};
// NodeWatchScopes alive, in any session.
std::atomic<int32_t> g_node_watchers{0};

int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The fourth field of /proc/loadavg: "<runnable>/<total>", every task of
// every priority; negative when unknown.
int32_t loadavg_runnable() {
    std::FILE* f = std::fopen("/proc/loadavg", "re");
    if (f == nullptr) return -1;
    double l1 = 0, l5 = 0, l15 = 0;
    int running = -1, total = 0;
    const int read = std::fscanf(f, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total);
    std::fclose(f);
    return read == 5 ? running : -1;
}

bool numeric(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Runnable tasks of other processes that compete with a caller of nice
// max_nice on the CPUs in allowed, read from every task's stat file;
// negative when /proc cannot be read.
int32_t runnable_competitors(int32_t max_nice, const cpu_set_t& allowed) {
    DIR* procs = opendir("/proc");
    if (procs == nullptr) return -1;
    const std::string self = std::to_string(getpid());
    int32_t count = 0;
    char path[600], line[512];
    while (const dirent* p = readdir(procs)) {
        if (!numeric(p->d_name) || self == p->d_name) continue;
        std::snprintf(path, sizeof path, "/proc/%s/task", p->d_name);
        DIR* tasks = opendir(path);
        if (tasks == nullptr) continue;  // gone since the listing
        while (const dirent* t = readdir(tasks)) {
            if (!numeric(t->d_name)) continue;
            std::snprintf(path, sizeof path, "/proc/%s/task/%s/stat", p->d_name, t->d_name);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const ssize_t n = read(fd, line, sizeof line - 1);
            close(fd);
            if (n <= 0) continue;
            line[n] = '\0';
            TaskState st;
            if (parse_task_stat(line, st) && competes(st, max_nice, allowed)) ++count;
        }
        closedir(tasks);
    }
    closedir(procs);
    return count;
}

// The machine read from /proc.
class SystemTasks final : public TaskProbe {
public:
    explicit SystemTasks(const cpu_set_t& allowed) : allowed_(allowed) {}

    int32_t runnable_anywhere() override { return loadavg_runnable(); }

    // On Linux a nice value is a thread's own: PRIO_PROCESS with 0 reads
    // the calling thread's. A failure is told by errno alone, since -1 is a
    // nice value too.
    int32_t own_nice() override {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        return errno == 0 ? nice : 0;
    }

    int32_t scan_competitors(int32_t max_nice) override { return runnable_competitors(max_nice, allowed_); }

    int64_t now_ns() override { return clock_ns(CLOCK_MONOTONIC); }

private:
    const cpu_set_t allowed_;
};

// The CPUs the process may run on, all online ones without an affinity mask.
cpu_set_t allowed_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return allowed;
    CPU_ZERO(&allowed);
    for (int32_t c = 0; c < std::max(get_nprocs(), 1) && c < CPU_SETSIZE; ++c) CPU_SET(c, &allowed);
    return allowed;
}

// The tasks are counted one by one, since niced background work such as a
// build would otherwise take threads it never gets the CPU for. Beside a
// window that animates, whose compositor thread is runnable most of the
// time, a scan costs 5-7 ms, and on a busy machine single scans take many:
// they run on a thread of their own (TaskCount), never before a graph.
class SystemLoad final : public MachineLoad {
public:
    SystemLoad()
        : allowed_(allowed_cpus()),
          cpus_(CPU_COUNT(&allowed_)),
          probe_(allowed_),
          tasks_(probe_, cpus_ < std::max(get_nprocs(), 1)) {}

    int32_t online_cpus() override { return cpus_; }
    int32_t runnable_tasks() override { return tasks_.runnable_tasks(); }
    int64_t now_ns() override { return clock_ns(CLOCK_MONOTONIC); }

private:
    const cpu_set_t allowed_;
    const int32_t cpus_;
    // Before tasks_, which holds it: made first and gone last, so the
    // scanning thread that tasks_ joins on its way out never reads a probe
    // that is gone.
    SystemTasks probe_;
    TaskCount tasks_;
};

// n, n/2, n/4, ..., 1 (rounded up, without repeats).
std::vector<int32_t> candidates(int32_t limit) {
    std::vector<int32_t> out;
    for (int32_t n = limit; n >= 1; n = n == 1 ? 0 : (n + 1) / 2) {
        if (out.empty() || out.back() != n) out.push_back(n);
    }
    return out;
}

// Graphs of one kind have the same nodes and the same output shape: a decoder
// step keeps both as its cache grows, an encoder window of another length
// changes the output.
uint64_t key_of(ggml_cgraph* graph) {
    const int n_nodes = ggml_graph_n_nodes(graph);
    uint64_t key = static_cast<uint64_t>(n_nodes);
    if (n_nodes > 0) {
        const ggml_tensor* out = ggml_graph_node(graph, n_nodes - 1);
        for (int64_t ne : out->ne) key = key * 1'000'003u + static_cast<uint64_t>(ne);
    }
    return key;
}

// Whether a graph's heavy work is in nodes that run as parts on the helper
// pool: ggml's own products, convolutions and attention would run on the one
// ggml thread alone. Their multiply-adds are summed; a little of them (a
// cache update, a small projection) costs less than the threads win.
bool runs_as_parts(ggml_cgraph* graph) {
    int64_t native = 0;
    for (int i = 0, n = ggml_graph_n_nodes(graph); i < n; ++i) {
        const ggml_tensor* t = ggml_graph_node(graph, i);
        switch (t->op) {
            case GGML_OP_MUL_MAT:
            case GGML_OP_MUL_MAT_ID:
            case GGML_OP_OUT_PROD:
                native += t->src[0]->ne[0] * ggml_nelements(t);
                break;
            case GGML_OP_FLASH_ATTN_EXT:
                native += t->src[1]->ne[1] * (t->src[0]->ne[0] + t->src[2]->ne[0]) * t->src[0]->ne[1] *
                          t->src[0]->ne[2] * t->src[0]->ne[3];
                break;
            case GGML_OP_CONV_2D:
            case GGML_OP_CONV_2D_DW:
            case GGML_OP_CONV_TRANSPOSE_1D:
            case GGML_OP_CONV_TRANSPOSE_2D:
                native +=
                    ggml_nelements(t->src[0]) / std::max<int64_t>(t->src[0]->ne[3], 1) * ggml_nelements(t);
                break;
            default:
                break;
        }
        if (native > kPartsNativeMacs) return false;
    }
    return true;
}

// A custom node's call, part `part` of `parts`, as ggml's CPU back end makes
// it for a thread of its own.
struct ChainNode {
    ggml_tensor* node;
    ggml_custom_op_t custom;    // a ggml_custom_4d node's function, or
    ggml_custom1_op_t custom1;  // a ggml_map_custom1 node's
    void* userdata;
    int parts;
    // A node that runs as items threads take over from each other (null
    // else), with the computation its loop is.
    const ItemNode* items = nullptr;
    uint64_t computation = 0;
};

void call_node(void* context, int64_t part) {
    const auto* c = static_cast<const ChainNode*>(context);
    if (c->custom != nullptr)
        c->custom(c->node, static_cast<int>(part), c->parts, c->userdata);
    else
        c->custom1(c->node, c->node->src[0], static_cast<int>(part), c->parts, c->userdata);
}

// An item node's item, and the copy of the calling thread's result of it.
void compute_item(void* context, int64_t item) {
    const auto* c = static_cast<const ChainNode*>(context);
    c->items->compute(c->node, c->parts / kPartsPerPoolThread, c->computation, item);
}
void publish_item(void* context, int64_t item) {
    const auto* c = static_cast<const ChainNode*>(context);
    c->items->publish(c->node, c->parts / kPartsPerPoolThread, c->computation, item);
}

WorkPool::Loop describe_node(void* context, int64_t k) {
    ChainNode& c = (*static_cast<std::vector<ChainNode>*>(context))[static_cast<size_t>(k)];
    if (c.items != nullptr) {
        const int64_t items = c.items->items(c.node, c.parts / kPartsPerPoolThread);
        if (items > 0) {
            c.computation = next_item_computation();
            return {items, &compute_item, &c, &publish_item};
        }
    }
    return {c.parts, &call_node, &c};
}

// The nodes ggml's CPU back end would compute, each cut into `parts` parts,
// when every one is a custom node that takes as many threads as it is given;
// false for a graph with any other node that computes (views, reshapes and
// permutes compute nothing). ggml gives such a node no work buffer and calls
// it for nothing else.
bool chain_of(ggml_cgraph* graph, int parts, std::vector<ChainNode>& out) {
    out.clear();
    for (int i = 0, n = ggml_graph_n_nodes(graph); i < n; ++i) {
        ggml_tensor* t = ggml_graph_node(graph, i);
        if (relabels_memory(t)) continue;
        if ((t->flags & GGML_TENSOR_FLAG_COMPUTE) == 0 || ggml_is_empty(t)) continue;
        if (t->op == GGML_OP_CUSTOM) {
            const CustomOp op = custom_op_of(t);
            if (op.n_tasks != GGML_N_TASKS_MAX) return false;
            out.push_back({t, op.fun, nullptr, op.userdata, parts, item_node_of(op.fun)});
        } else if (t->op == GGML_OP_MAP_CUSTOM1) {
            const Custom1Op op = custom1_op_of(t);
            if (op.n_tasks != GGML_N_TASKS_MAX) return false;
            out.push_back({t, nullptr, op.fun, op.userdata, parts});
        } else {
            return false;
        }
    }
    return true;
}

// Whether the scheduler computes graph as it stands in one piece on the CPU
// back end and on nothing else: the only back end it has (else a split's
// inputs may live in another back end's memory, which ggml copies in first),
// the graph allocated by it (every node has its back end, and it and its
// sources their memory), in one split and with one copy of its inputs, so
// that ggml would only hand the graph to that back end. With a per-node
// callback on (the profile's or another watcher's), ggml's own path keeps
// the nodes apart.
bool one_cpu_split(ggml_backend_sched_t sched, ggml_cgraph* graph, ggml_backend_t cpu) {
    if (op_profile::enabled() || g_node_watchers.load(std::memory_order_relaxed) > 0 ||
        ggml_backend_sched_get_n_backends(sched) != 1 || ggml_backend_sched_get_n_splits(sched) != 1 ||
        ggml_backend_sched_get_n_copies(sched) != 1)
        return false;
    for (int i = 0, n = ggml_graph_n_nodes(graph); i < n; ++i) {
        ggml_tensor* t = ggml_graph_node(graph, i);
        // A scheduler reset since it allocated, or allocating another graph,
        // has no back end for these nodes: the graph ggml would compute is
        // not this one.
        if (ggml_backend_sched_get_tensor_backend(sched, t) != cpu) return false;
        if (t->data == nullptr && !ggml_is_empty(t)) return false;
        for (const ggml_tensor* src : t->src)
            if (src != nullptr && src->data == nullptr && !ggml_is_empty(src)) return false;
    }
    return true;
}

}  // namespace

GraphClock GraphClock::now() {
    GraphClock c;
    c.wall0_ns_ = clock_ns(CLOCK_MONOTONIC);
    c.cpu0_ns_ = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    return c;
}

GraphRun GraphClock::elapsed() const {
    return {clock_ns(CLOCK_MONOTONIC) - wall0_ns_, clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0_ns_};
}

MachineLoad& system_load() {
    static SystemLoad load;
    return load;
}

bool parse_task_stat(const char* line, TaskState& out) {
    // "<tid> (<comm>) <state> <ppid> ..." where comm may hold spaces and
    // parentheses: the fields resume after the last ')'. The nice value is
    // the 19th field, the CPU last run on the 39th.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
    const char* p = close + 2;
    const char state = *p;
    auto skip_to = [&p](int from, int to) {
        for (int field = from; field < to; ++field) {
            p = std::strchr(p, ' ');
            if (p == nullptr) return false;
            ++p;
        }
        return true;
    };
    if (!skip_to(3, 19)) return false;
    char* end = nullptr;
    const long nice = std::strtol(p, &end, 10);
    if (end == p || nice < -20 || nice > 19) return false;
    int32_t cpu = -1;
    if (skip_to(19, 39)) {
        const long c = std::strtol(p, &end, 10);
        if (end != p && c >= 0 && c < CPU_SETSIZE) cpu = static_cast<int32_t>(c);
    }
    out.state = state;
    out.nice = static_cast<int32_t>(nice);
    out.cpu = cpu;
    return true;
}

bool competes(const TaskState& task, int32_t max_nice, const cpu_set_t& allowed) {
    if (task.state != 'R' || task.nice > max_nice) return false;
    return task.cpu < 0 || CPU_ISSET(task.cpu, &allowed);
}

ThreadGovernor::ThreadGovernor(int32_t n_max, MachineLoad& load)
    : n_max_(std::clamp(n_max, 1, 64)), load_(load), cap_(n_max_), load_cap_(n_max_) {
    calm_since_ns_ = load_.now_ns();
}

int32_t ThreadGovernor::load_cap() {
    const int64_t now = load_.now_ns();
    if (load_read_ns_ >= 0 && now - load_read_ns_ < kLoadReadNs) return load_cap_;
    load_read_ns_ = now;
    const int32_t runnable = load_.runnable_tasks();
    if (runnable < 0) return load_cap_ = n_max_;
    // Between graphs this session's workers sleep: the one runnable task of
    // ours is the caller, so every other runnable task holds a CPU we
    // cannot count on.
    const int32_t others = std::max(runnable - 1, 0);
    return load_cap_ = std::clamp(load_.online_cpus() - others, 1, n_max_);
}

int32_t ThreadGovernor::busy_floor() {
    return std::min(load_.online_cpus() >= kCpusForBusyPair ? kBusyMachineThreads : 1, n_max_);
}

int32_t ThreadGovernor::choose(uint64_t graph_key) {
    crowded_ = false;
    if (g_whole_pool.load(std::memory_order_relaxed)) return n_max_;
    Tuning& t = tuning_[graph_key];
    int32_t limit = std::min(cap_, load_cap());
    crowded_ = limit < n_max_ || g_pooled.load(std::memory_order_relaxed);
    // A graph not yet seen to be short may be an encoder: the pair.
    if (t.least_wall_ns == 0 || t.least_wall_ns >= kTunableNs) limit = std::max(limit, busy_floor());
    // Only a graph timed as short is tried at other counts.
    int64_t shortest = 0;
    for (int32_t n = 1; n <= n_max_; ++n) {
        if (t.mean[n] != 0 && (shortest == 0 || t.mean[n] < shortest)) shortest = t.mean[n];
    }
    if (limit == 1 || shortest == 0 || shortest >= kTunableNs) return limit;
    // Down the halving counts: the first one not yet timed enough is tried,
    // unless a count above it was already slower than the best, when fewer
    // threads only lose more.
    int64_t best_above = 0;  // the best mean of the counts above the one looked at
    for (int32_t n = limit + 1; n <= n_max_; ++n) {
        if (t.mean[n] != 0 && (best_above == 0 || t.mean[n] < best_above)) best_above = t.mean[n];
    }
    const std::vector<int32_t> cands = candidates(limit);
    for (int32_t n : cands) {
        if (t.trials[n] < kTrialsPerCandidate) return n;
        if (best_above != 0 && static_cast<double>(t.mean[n]) > kSlowerBy * static_cast<double>(best_above))
            break;
        if (best_above == 0 || t.mean[n] < best_above) best_above = t.mean[n];
    }
    int32_t best = limit;
    for (int32_t n : cands) {
        if (t.mean[n] != 0 && (t.mean[best] == 0 || t.mean[n] < t.mean[best])) best = n;
    }
    return best;
}

void ThreadGovernor::record(uint64_t graph_key, int32_t n, const GraphRun& run) {
    if (n < 1 || n > 64) return;
    const int64_t now = load_.now_ns();
    Tuning& t = tuning_[graph_key];
    if (t.least_wall_ns == 0 || run.wall_ns < t.least_wall_ns) t.least_wall_ns = run.wall_ns;
    if (++t.runs % kRetuneRuns == 0) std::fill(std::begin(t.trials), std::end(t.trials), 0);
    int64_t shortest = 0;
    for (int32_t c = 1; c <= n_max_; ++c) {
        if (t.mean[c] != 0 && (shortest == 0 || t.mean[c] < shortest)) shortest = t.mean[c];
    }
    const auto timed = [&] {
        t.mean[n] = t.mean[n] == 0 ? run.wall_ns : (3 * t.mean[n] + run.wall_ns) / 4;
        // One run far slower than the best is enough to know.
        const bool hopeless =
            shortest != 0 && static_cast<double>(run.wall_ns) > kHopeless * static_cast<double>(shortest);
        t.trials[n] = hopeless ? kTrialsPerCandidate : t.trials[n] + 1;
    };
    if (run.wall_ns < kMeasurableNs) {
        // Too short to judge contention; its time still tells the tuning.
        timed();
        calm(now);
        return;
    }
    if (starved(run)) {
        if (n > 1) cap_ = std::min(cap_, std::max(n / 2, 1));
        calm_since_ns_ = now;
        return;  // a starved run's time says nothing about the graph
    }
    timed();
    calm(now);
}

void ThreadGovernor::record_pooled(const GraphRun& run) {
    const int64_t now = load_.now_ns();
    if (run.wall_ns >= kMeasurableNs && starved(run))
        calm_since_ns_ = now;
    else
        calm(now);
}

WorkPool& ThreadGovernor::helpers() {
    if (helpers_ == nullptr) helpers_ = std::make_unique<WorkPool>(n_max_ - 1);
    return *helpers_;
}

bool ThreadGovernor::starved(const GraphRun& run) {
    return static_cast<double>(run.cpu_ns) < kStarvedShare * static_cast<double>(run.wall_ns);
}

// The cap rises after a stretch without contention, also while only graphs
// too short to judge run (a transducer's decoding steps): else a single
// starved encoder would keep the cap down for the whole decode.
void ThreadGovernor::calm(int64_t now) {
    if (cap_ < n_max_ && now - calm_since_ns_ >= kCalmNs) {
        cap_ = std::min(cap_ * 2, n_max_);
        calm_since_ns_ = now;
    }
}

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, ggml_backend_t cpu_backend,
                          ThreadGovernor* governor) {
    op_profile::Recorder profile(sched, graph);
    if (governor == nullptr || cpu_backend == nullptr) {
        release_compute_slice();
        return ggml_backend_sched_graph_compute(sched, graph);
    }
    const uint64_t key = key_of(graph);
    const int32_t n = governor->choose(key);
    const bool pooled = governor->crowded() && governor->n_max() > 1 && runs_as_parts(graph);
    ggml_backend_cpu_set_n_threads(cpu_backend, pooled ? 1 : n);
    WorkPoolScope scope(pooled ? &governor->helpers() : nullptr);
    // Beside busy processes the calling thread, which claims items too,
    // runs in the helpers' short turns (see threads.h): for all the engine
    // call's pooled graphs where the call holds the slice (ComputeSliceHold),
    // else for this graph alone. Any other graph runs in the caller's own,
    // and so do threads ggml starts for it.
    std::optional<ThreadSliceScope> slice;
    if (!pooled)
        release_compute_slice();
    else if (!hold_compute_slice())
        slice.emplace(kComputeSliceNs);
    const GraphClock start = GraphClock::now();
    // A graph of custom nodes alone runs as a chain on the pool: each node's
    // parts open as soon as the node before has finished, opened by whichever
    // thread finished it, so that no node waits for the caller to be
    // scheduled again.
    thread_local std::vector<ChainNode> chain;
    const bool chained = pooled && g_chained_graphs.load(std::memory_order_relaxed) &&
                         one_cpu_split(sched, graph, cpu_backend) &&
                         chain_of(graph, node_parts(governor->helpers()), chain);
    ggml_status status = GGML_STATUS_SUCCESS;
    // While a profile times chains: each loop's time, when the chain began
    // and when its late holders were back, and how long that took them.
    thread_local std::vector<int64_t> loop_ns;
    const bool timed = chained && op_profile::chains_timed();
    int64_t chain_from = 0, chain_to = 0, late_ns = 0;
    if (chained) {
        if (timed) {
            loop_ns.resize(chain.size());
            chain_from = clock_ns(CLOCK_MONOTONIC);
        }
        governor->helpers().run_chain(static_cast<int64_t>(chain.size()), &describe_node, &chain,
                                      timed ? loop_ns.data() : nullptr);
        const int64_t late_from = timed ? clock_ns(CLOCK_MONOTONIC) : 0;
        // The graph ends once its late holders are back (the scope would
        // wait for them too): a graph slowed by a holder set aside is timed
        // as slow.
        governor->helpers().wait_for_late_holders();
        if (timed) {
            chain_to = clock_ns(CLOCK_MONOTONIC);
            late_ns = chain_to - late_from;
        }
    } else
        status = ggml_backend_sched_graph_compute(sched, graph);
    if (status != GGML_STATUS_SUCCESS) return status;
    if (pooled)
        governor->record_pooled(start.elapsed());
    else
        governor->record(key, n, start.elapsed());
    // Added once the graph is timed, so that the profile's own cost falls
    // outside what the governor goes by.
    if (timed) {
        thread_local std::vector<const ggml_tensor*> nodes;
        nodes.clear();
        for (const ChainNode& c : chain) nodes.push_back(c.node);
        op_profile::record_chain(ggml_graph_node(graph, ggml_graph_n_nodes(graph) - 1), nodes.data(),
                                 loop_ns.data(), nodes.size(), chain_to - chain_from, late_ns);
    }
    return status;
}

NodeWatchScope::NodeWatchScope() {
    g_node_watchers.fetch_add(1, std::memory_order_relaxed);
}

NodeWatchScope::~NodeWatchScope() {
    g_node_watchers.fetch_sub(1, std::memory_order_relaxed);
}

namespace testing {
void set_whole_pool(bool whole) {
    g_whole_pool.store(whole, std::memory_order_relaxed);
}
void set_chained_graphs(bool chained) {
    g_chained_graphs.store(chained, std::memory_order_relaxed);
}
void set_pooled(bool pooled) {
    g_pooled.store(pooled, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace transcribe
