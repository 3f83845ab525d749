// Per-op wall times of graph computations from the scheduler's evaluation
// callback, summed per graph kind.
#include "engine/core/runtime/op_profile.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "engine/core/runtime/node_kinds.h"
#include "ggml.h"

namespace transcribe::op_profile {
namespace {

// The Recorder constructor tests this once, so a Recorder made while it is off stays idle even if
// it is switched on later. Relaxed order is enough: the flag publishes no other data.
std::atomic<bool> g_enabled{false};
std::atomic<bool> g_chains_timed{false};

// The maps give each key's index in by_op, by_shape and by_name. Indices survive a list's growth,
// but not a reordering, so the lists are only appended to until take() sorts them and drops the
// maps.
struct Table {
    GraphTotals totals;
    std::unordered_map<std::string, size_t> op_at, shape_at, name_at;
};

struct CustomKind {
    std::string kind;
    FlopsOf flops;
};
std::mutex g_custom_mutex;
// Built on first use, so a declaration made during static initialization finds it ready. Callers
// hold g_custom_mutex.
std::unordered_map<ggml_custom_op_t, CustomKind>& custom_kinds() {
    static std::unordered_map<ggml_custom_op_t, CustomKind> kinds;
    return kinds;
}

// The declared kind of a custom node, or null.
const CustomKind* custom_kind(const ggml_tensor* t) {
    if (t->op != GGML_OP_CUSTOM) return nullptr;
    ggml_custom_op_t fun = nullptr;
    std::memcpy(&fun, t->op_params, sizeof fun);  // ggml's custom-op parameters begin with it
    std::lock_guard lock(g_custom_mutex);
    const auto it = custom_kinds().find(fun);
    // The pointer is used after the lock is gone: a rehash leaves map elements where they are, and
    // no entry is erased or overwritten.
    return it != custom_kinds().end() ? &it->second : nullptr;
}

// Guards g_tables and g_table_at. It is held while node_flops and op_kind take g_custom_mutex, so
// g_mutex must not be taken under that one, and a FlopsOf function must not call take() or
// record_chain().
std::mutex g_mutex;
std::vector<Table> g_tables;  // in the order first computed
std::map<std::string, size_t> g_table_at;

int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A strided operand is marked: a product over one takes a slower kernel.
std::string operand(const ggml_tensor* t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s[%lld,%lld,%lld,%lld]%s", ggml_type_name(t->type),
                  static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                  static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]),
                  ggml_is_contiguous(t) ? "" : "~");
    return buf;
}

// Gives, for example, "MUL_MAT f32[512,384,1,1] x f32[512,100,1,1]". Only the first two sources
// count, so nodes that differ in a later one share a row. A node without sources is told by its
// own shape.
std::string shape_key(const ggml_tensor* t) {
    std::string key = op_kind(t);
    for (const ggml_tensor* src : {t->src[0], t->src[1]}) {
        if (src == nullptr) break;
        key += src == t->src[0] ? " " : " x ";
        key += operand(src);
    }
    if (t->src[0] == nullptr) {
        key += ' ';
        key += operand(t);
    }
    return key;
}

void add(std::vector<Entry>& list, std::unordered_map<std::string, size_t>& at, const std::string& key,
         const Recorder::Node& node, double flops) {
    // A new key is given the index its entry is about to take: with two entries in the list, the
    // third key maps to 2. So at and list must belong together.
    auto [it, fresh] = at.try_emplace(key, list.size());
    if (fresh) list.push_back({key, 0, 0, 0, 0});
    list[it->second].ns += node.ns;
    list[it->second].cpu_ns += node.cpu_ns;
    list[it->second].nodes += 1;
    list[it->second].flops += flops;
}

// Adds one computation of the graph kind `label`, its nodes timed as
// `nodes`, to that kind's totals; under g_mutex.
GraphTotals& add_computation(const std::string& label, const std::vector<Recorder::Node>& nodes) {
    // The reference returned points into g_tables, where another label's push_back may move it;
    // callers finish with it before they release g_mutex.
    auto [it, fresh] = g_table_at.try_emplace(label, g_tables.size());
    if (fresh) g_tables.push_back({});
    Table& table = g_tables[it->second];
    GraphTotals& g = table.totals;
    g.graph = label;
    g.computes += 1;
    for (const Recorder::Node& node : nodes) {
        const ggml_tensor* t = node.tensor;
        // Every node goes once into each of the three lists, so each list's times add up to
        // node_ns.
        const double flops = node_flops(t);
        g.node_ns += node.ns;
        g.node_cpu_ns += node.cpu_ns;
        add(g.by_op, table.op_at, op_kind(t), node, flops);
        add(g.by_shape, table.shape_at, shape_key(t), node, flops);
        std::string name = ggml_op_desc(t);
        name += ' ';
        name += fold_digits(ggml_get_name(t));
        add(g.by_name, table.name_at, name, node, flops);
    }
    return g;
}

// Longest time first; equal times keep the order in which they were first seen.
std::vector<Entry> sorted(std::vector<Entry> list) {
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.ns > b.ns; });
    return list;
}

}  // namespace

void set_enabled(bool on) {
    g_enabled.store(on, std::memory_order_relaxed);
}

bool enabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

void set_chains_timed(bool on) {
    g_chains_timed.store(on, std::memory_order_relaxed);
}

bool chains_timed() {
    return g_chains_timed.load(std::memory_order_relaxed);
}

// Each run of digits becomes one '#', so the layers of a model share a row: "blk.3.out" and
// "blk.12.out" both give "blk.#.out". The look at p[1] stops at the terminating zero, which is no
// digit.
std::string fold_digits(const char* name) {
    std::string out;
    for (const char* p = name; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) != 0) {
            if (out.empty() || out.back() != '#') out += '#';
            while (std::isdigit(static_cast<unsigned char>(p[1])) != 0) ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

double node_flops(const ggml_tensor* t) {
    switch (t->op) {
        case GGML_OP_MUL_MAT:
            // Each output element is a dot product of ne[0] multiplies and adds: [512,384] by 100
            // columns is 2 · 512 · 384 · 100 = 39,321,600.
            return 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
        case GGML_OP_FLASH_ATTN_EXT: {
            // q [d, queries, heads, batch] against keys [d, keys, ...] and values [dv, keys, ...]
            const ggml_tensor* q = t->src[0];
            const double d = static_cast<double>(q->ne[0]) + static_cast<double>(t->src[2]->ne[0]);
            // Each pair of query and key costs d for its score and dv for mixing in the value; the
            // softmax is not counted. With d = dv = 64, 1500 keys and 100 queries in 8 heads: 2 ·
            // 128 · 1500 · 800 = 307,200,000.
            return 2.0 * d * static_cast<double>(t->src[1]->ne[1]) * static_cast<double>(ggml_nrows(q));
        }
        case GGML_OP_CUSTOM: {
            const CustomKind* kind = custom_kind(t);
            return kind != nullptr && kind->flops != nullptr ? kind->flops(t) : 0;
        }
        default:
            return 0;
    }
}

// The first declaration of a function stands; later ones change nothing. Kinds are looked up when
// a computation is recorded, so declare before that. flops may be null: the nodes then count 0.
void declare_custom(ggml_custom_op_t fun, const char* kind, FlopsOf flops) {
    std::lock_guard lock(g_custom_mutex);
    custom_kinds().try_emplace(fun, CustomKind{kind, flops});
}

std::string op_kind(const ggml_tensor* t) {
    std::string kind = ggml_op_desc(t);
    if (const CustomKind* custom = custom_kind(t)) {
        kind += ' ';
        kind += custom->kind;
    }
    return kind;
}

// Hands the totals over and starts afresh. Both containers are cleared together, since g_table_at
// holds indices into g_tables.
std::vector<GraphTotals> take() {
    std::lock_guard lock(g_mutex);
    std::vector<GraphTotals> out;
    for (Table& t : g_tables) {
        GraphTotals g = std::move(t.totals);
        g.by_op = sorted(std::move(g.by_op));
        g.by_shape = sorted(std::move(g.by_shape));
        g.by_name = sorted(std::move(g.by_name));
        out.push_back(std::move(g));
    }
    g_tables.clear();
    g_table_at.clear();
    return out;
}

void print(std::FILE* out, const std::vector<GraphTotals>& totals, int top_rows) {
    for (const GraphTotals& g : totals) {
        // Turns summed nanoseconds into milliseconds per compute: 6,000,000 ns over 3 computes
        // gives 2 ms.
        const double per = g.computes > 0 ? 1e-6 / g.computes : 0;
        if (g.chained)
            std::fprintf(
                out,
                "ops of %s: %d computes, %.3f ms per compute (its loops %.3f ms, then waiting for late "
                "holders %.3f ms, the caller's start and return %.3f ms)\n",
                g.graph.c_str(), g.computes, static_cast<double>(g.wall_ns) * per,
                static_cast<double>(g.node_ns) * per, static_cast<double>(g.late_ns) * per,
                static_cast<double>(g.wall_ns - g.node_ns - g.late_ns) * per);
        else
            std::fprintf(
                out,
                "ops of %s: %d computes, %.3f ms per compute (nodes %.3f ms, the caller's CPU %.3f ms)\n",
                g.graph.c_str(), g.computes, static_cast<double>(g.wall_ns) * per,
                static_cast<double>(g.node_ns) * per, static_cast<double>(g.node_cpu_ns) * per);
        auto table = [&](const char* title, const std::vector<Entry>& list, int rows) {
            if (rows <= 0) return;
            if (g.chained) {
                // A loop's time is every thread's: no one thread's CPU time or rate tells it.
                std::fprintf(out, "  by %s: share; ms per compute; loops per compute\n", title);
                for (int i = 0; i < static_cast<int>(list.size()) && i < rows; ++i) {
                    const Entry& e = list[static_cast<size_t>(i)];
                    const double share = g.node_ns > 0 ? 100.0 * static_cast<double>(e.ns) / g.node_ns : 0;
                    std::fprintf(out, "    %5.1f%% %9.3f ms %6lld  %s\n", share,
                                 static_cast<double>(e.ns) * per,
                                 static_cast<long long>(e.nodes / std::max(g.computes, 1)), e.key.c_str());
                }
                return;
            }
            std::fprintf(out,
                         "  by %s: share; ms per compute; the caller's CPU ms; nodes per compute; GFLOP per "
                         "compute; GFLOP/s over the time, over the caller's CPU time\n",
                         title);
            for (int i = 0; i < static_cast<int>(list.size()) && i < rows; ++i) {
                const Entry& e = list[static_cast<size_t>(i)];
                const double share = g.node_ns > 0 ? 100.0 * static_cast<double>(e.ns) / g.node_ns : 0;
                // Stays empty for ops without a flop count; %25s then keeps the keys aligned, as a
                // full rate is 9 + 1 + 7 + 1 + 7 characters wide.
                char rate[48] = "";
                // flops per nanosecond are GFLOP/s
                if (e.flops > 0 && e.ns > 0 && e.cpu_ns > 0)
                    std::snprintf(rate, sizeof rate, "%9.2f %7.1f %7.1f", e.flops * per * 1e-3,
                                  e.flops / e.ns, e.flops / e.cpu_ns);
                std::fprintf(out, "    %5.1f%% %9.3f ms %9.3f ms %6lld %25s  %s\n", share,
                             static_cast<double>(e.ns) * per, static_cast<double>(e.cpu_ns) * per,
                             static_cast<long long>(e.nodes / std::max(g.computes, 1)), rate, e.key.c_str());
            }
        };
        // The op table is printed whole; top_rows limits the other two, and 0 leaves them out.
        table("op", g.by_op, static_cast<int>(g.by_op.size()));
        table("shape", g.by_shape, top_rows);
        table("name", g.by_name, top_rows);
    }
}

// When it returns early sched_ stays null, which tells the destructor to do nothing. Otherwise the
// scheduler holds this object's address, so the Recorder must stay in place until the computation
// ends. It takes the scheduler's one callback slot, replacing what was there.
Recorder::Recorder(ggml_backend_sched_t sched, ggml_cgraph* graph) {
    if (!enabled() || sched == nullptr || graph == nullptr) return;
    sched_ = sched;
    graph_ = graph;
    nodes_.reserve(static_cast<size_t>(ggml_graph_n_nodes(graph)));
    ggml_backend_sched_set_eval_callback(sched_, &Recorder::on_eval, this);
}

// The scheduler asks about each node in turn until one answers true, computes the nodes asked
// about so far, then calls again with ask false. The true returned then lets the computation go
// on; false would stop it.
bool Recorder::on_eval(ggml_tensor* t, bool ask, void* self) {
    auto* r = static_cast<Recorder*>(self);
    const int64_t now = clock_ns(CLOCK_MONOTONIC);
    const int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    if (ask) {
        if (r->range_start_ns_ < 0) {
            r->range_start_ns_ = now;
            r->range_start_cpu_ns_ = cpu;
        }
        if (r->first_ns_ < 0) r->first_ns_ = now;
        // A node that only relabels memory rides along with the next real
        // node instead of paying a launch of its own.
        return !relabels_memory(t);
    }
    // The whole range is charged to its last node: a view asked about at 100 ns and a product
    // finished at 600 ns give the product 500 ns. The CPU time is the calling thread's alone.
    r->nodes_.push_back({t, now - r->range_start_ns_, cpu - r->range_start_cpu_ns_});
    r->range_start_ns_ = -1;
    r->last_ns_ = now;
    return true;
}

// Reads the graph's tensors for names, shapes and parameters, so the graph and the scheduler must
// still be alive. A graph's kind is its last node's name with the digits folded.
Recorder::~Recorder() {
    if (sched_ == nullptr) return;
    ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    const int n = ggml_graph_n_nodes(graph_);
    if (n == 0 || nodes_.empty()) return;
    const std::string label = fold_digits(ggml_get_name(ggml_graph_node(graph_, n - 1)));
    std::lock_guard lock(g_mutex);
    GraphTotals& g = add_computation(label, nodes_);
    // From the first question to the last finished node, so time spent between nodes is included.
    g.wall_ns += last_ns_ - first_ns_;
}

// nodes and loop_ns both hold n entries. Neither switch is tested here; that is left to the
// caller. The " (chained)" suffix keeps these totals apart from those a Recorder makes for the
// same output, since print() lays out the two differently.
void record_chain(const ggml_tensor* output, const ggml_tensor* const* nodes, const int64_t* loop_ns,
                  size_t n, int64_t wall_ns, int64_t late_ns) {
    if (output == nullptr || n == 0) return;
    std::vector<Recorder::Node> timed(n);
    for (size_t k = 0; k < n; ++k) timed[k] = {nodes[k], loop_ns[k], 0};
    std::lock_guard lock(g_mutex);
    GraphTotals& g = add_computation(fold_digits(ggml_get_name(output)) + " (chained)", timed);
    g.chained = true;
    g.wall_ns += wall_ns;
    g.late_ns += late_ns;
}

}  // namespace transcribe::op_profile
