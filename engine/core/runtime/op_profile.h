// Where a graph's time goes: wall time per op type, per op and operand shape,
// and per node name, collected from the scheduler's evaluation callback while
// switched on (benchmarks do; a run never does by itself). Every timed node is
// computed on its own, so the totals add per-node launch costs that a plain
// computation does not pay: read them as shares, not as the graph's time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace transcribe::op_profile {

struct Entry {
    std::string key;
    int64_t ns = 0;
    // The computing thread's own CPU time: on one thread (the caller's) it is
    // the work itself, whatever else the machine runs.
    int64_t cpu_ns = 0;
    int64_t nodes = 0;  // node computations counted
    double flops = 0;   // of the matrix products and attention among them
};

// The totals of one kind of graph, named after its output node with digit
// runs folded to '#'.
struct GraphTotals {
    std::string graph;
    int32_t computes = 0;
    int64_t wall_ns = 0;          // from the first node's start to the last node's end, summed
    int64_t node_ns = 0;          // the nodes' own times, summed
    int64_t node_cpu_ns = 0;      // the caller's CPU time in them, summed
    std::vector<Entry> by_op;     // "MUL_MAT"
    std::vector<Entry> by_shape;  // "MUL_MAT f32[512,512] x f32[512,1500]", "~" after a strided operand
    std::vector<Entry> by_name;   // "MUL_MAT enc.block.#.fc1"
    // A graph run as a chain of loops (see record_chain): the nodes' times
    // are their loops', late_ns the waits for late holders after the
    // chains, and wall_ns also holds the caller's start of each chain and
    // its return from it. Its CPU times stay 0.
    bool chained = false;
    int64_t late_ns = 0;
};

// Process-wide switch; off by default.
void set_enabled(bool on);
bool enabled();

// A graph run as a chain on the helper pool (see thread_governor.h) passes
// the evaluation callback by, and so the switch above, which keeps graphs
// node by node. While this second switch is on, each chained computation
// adds each of its nodes' loop times (from the loop's opening to the next
// loop's, see WorkPool::run_chain) and the wait for late holders after the
// chain, under the graph's name followed by " (chained)". Benchmarks switch
// it on beside a busy machine, where graphs run that way.
void set_chains_timed(bool on);
bool chains_timed();
// Adds one chained computation of the graph whose output is `output`: nodes[k]
// ran for loop_ns[k], the computation took wall_ns from the caller's start
// of the chain to the return of its late holders, and late holders were
// waited for late_ns of that.
void record_chain(const ggml_tensor* output, const ggml_tensor* const* nodes, const int64_t* loop_ns,
                  size_t n, int64_t wall_ns, int64_t late_ns);

// The totals collected since the last take, one per graph kind in the order
// first computed, each table sorted by time, longest first.
std::vector<GraphTotals> take();

// A table of the totals: every op type, and the top_rows shapes and names
// (none for 0), with the rate reached where the floating-point work is known.
void print(std::FILE* out, const std::vector<GraphTotals>& totals, int top_rows);

// "enc.block.12.out" -> "enc.block.#.out".
std::string fold_digits(const char* name);

// The floating-point operations of a matrix product or flash-attention node
// (a multiply-add counts two), or of a custom node declared below, 0 for any
// other node.
double node_flops(const ggml_tensor* t);

// The engine's own custom nodes, which the tables would otherwise lump
// together as CUSTOM: the builder of such a node declares its function (the
// first declaration holds) with a kind ("product", "attention") that the
// profile groups it by as "CUSTOM <kind>", and the count of its
// floating-point operations, or null where it does no arithmetic worth a
// rate.
using FlopsOf = double (*)(const ggml_tensor*);
void declare_custom(ggml_custom_op_t fun, const char* kind, FlopsOf flops);

// "MUL_MAT", or "CUSTOM <kind>" for a declared custom node.
std::string op_kind(const ggml_tensor* t);

// Times one computation of graph on sched while profiling is on; does
// nothing otherwise.
class Recorder {
public:
    Recorder(ggml_backend_sched_t sched, ggml_cgraph* graph);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    struct Node {
        const ggml_tensor* tensor;
        int64_t ns;
        int64_t cpu_ns;
    };

private:
    static bool on_eval(ggml_tensor* t, bool ask, void* self);

    ggml_backend_sched_t sched_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    int64_t range_start_ns_ = -1;
    int64_t range_start_cpu_ns_ = -1;
    int64_t first_ns_ = -1;
    int64_t last_ns_ = -1;
    std::vector<Node> nodes_;
};

}  // namespace transcribe::op_profile
