// The calls kept in one array claimed slot by slot.
#include "engine/core/nn/node_timeline.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

namespace transcribe::node_timeline {
namespace {

// Room for 1,048,576 calls, allocated in one piece when the timeline is first switched on, so that
// recording itself never allocates.
constexpr int64_t kRoom = int64_t{1} << 20;

std::atomic<bool> g_on{false};
// Counts slots claimed, not calls kept: it runs on past kRoom when the array is full, so readers
// must clamp it.
std::atomic<int64_t> g_used{0};
std::unique_ptr<Call[]> g_calls;

}  // namespace

// The array is in place before the flag's release store, which record's acquire load pairs with: a
// thread that sees the flag on also sees the array. Switching off keeps both the array and the
// calls in it.
void set_enabled(bool on) {
    if (on && g_calls == nullptr) g_calls = std::make_unique<Call[]>(kRoom);
    g_on.store(on, std::memory_order_release);
}

bool enabled() {
    return g_on.load(std::memory_order_relaxed);
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The atomic increment gives each call a slot of its own, so threads write their entries without a
// lock.
void record(const ggml_tensor* node, int ith, int nth, int64_t start_ns, int64_t end_ns) {
    if (!g_on.load(std::memory_order_acquire)) return;
    const int64_t slot = g_used.fetch_add(1, std::memory_order_relaxed);
    if (slot >= kRoom) return;
    Call& c = g_calls[slot];
    c.node = node;
    // The name is copied because the node's memory may be reused or freed before the calls are
    // printed.
    std::memcpy(c.name, node->name, sizeof c.name);
    c.name[sizeof c.name - 1] = '\0';
    c.ith = ith;
    c.nth = nth;
    c.start_ns = start_ns;
    c.end_ns = end_ns;
}

// Resets the count, so the next calls overwrite the array from slot 0. Nothing here waits for a
// thread still filling a claimed slot: take the calls once the computation has ended.
std::vector<Call> take() {
    const int64_t n = std::min(g_used.exchange(0), kRoom);
    std::vector<Call> out;
    if (g_calls != nullptr) out.assign(g_calls.get(), g_calls.get() + n);
    return out;
}

void print(std::FILE* out, const std::vector<Call>& calls) {
    // One computation of a node: its calls, nth of them, one after another in time.
    struct Pass {
        const ggml_tensor* node;
        const char* name;
        int64_t start, end, busy;
        int nth;
    };
    // Each Pass's name points into this copy, so it must outlive the passes and stay in place once
    // they are built.
    std::vector<Call> sorted = calls;
    std::sort(sorted.begin(), sorted.end(),
              [](const Call& a, const Call& b) { return a.start_ns < b.start_ns; });
    std::vector<Pass> passes;
    std::map<const ggml_tensor*, int> seen;  // calls of the node's open pass
    for (const Call& c : sorted) {
        int& n = seen[c.node];
        if (n == 0) passes.push_back({c.node, c.name, c.start_ns, c.end_ns, 0, c.nth});
        // The pass this call belongs to: the node's latest.
        auto it =
            std::find_if(passes.rbegin(), passes.rend(), [&](const Pass& p) { return p.node == c.node; });
        it->start = std::min(it->start, c.start_ns);
        it->end = std::max(it->end, c.end_ns);
        it->busy += c.end_ns - c.start_ns;
        // With nth = 3 the first call opens a pass and the third sets n back to 0, so a fourth
        // opens the next pass.
        if (++n == c.nth) n = 0;
    }
    std::sort(passes.begin(), passes.end(), [](const Pass& a, const Pass& b) { return a.start < b.start; });
    struct Totals {
        const char* name = "";
        int order = -1, passes = 0, nth = 0;
        double span = 0, busy = 0, wait = 0;
    };
    std::map<const ggml_tensor*, Totals> by_node;
    int order = 0;
    int64_t last_end = -1;
    for (const Pass& p : passes) {
        Totals& t = by_node[p.node];
        if (t.order < 0) t.order = order++;
        t.name = p.name;
        ++t.passes;
        t.nth = p.nth;
        t.span += static_cast<double>(p.end - p.start);
        // Busy time per thread: two threads busy 80 and 60 us add 70, which over a span of 100 us
        // prints as 70%.
        t.busy += static_cast<double>(p.busy) / p.nth;
        // A wait longer than a millisecond is a new computation, not a wait.
        if (last_end >= 0 && p.start - last_end < 1'000'000)
            t.wait += static_cast<double>(p.start - last_end);
        // The maximum keeps a short pass that ends inside a longer one from moving the end back.
        last_end = std::max(last_end, p.end);
    }
    std::vector<std::pair<const ggml_tensor*, Totals>> rows(by_node.begin(), by_node.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    double span = 0, busy = 0, wait = 0;
    std::fprintf(
        out,
        "node timeline: %zu nodes; per node the mean span, the threads' busy share of it, the wait before\n",
        rows.size());
    for (const auto& [node, t] : rows) {
        (void)node;
        const double n = t.passes;
        std::fprintf(out, "  %3d %-24s %2d threads %8.1f us %5.1f%% busy, %6.1f us before\n", t.order, t.name,
                     t.nth, t.span / n / 1e3, 100.0 * t.busy / std::max(t.span, 1.0), t.wait / n / 1e3);
        span += t.span / n;
        busy += t.busy / n;
        wait += t.wait / n;
    }
    std::fprintf(out, "  total: spans %.1f us (%.1f%% busy), waits between nodes %.1f us\n", span / 1e3,
                 100.0 * busy / std::max(span, 1.0), wait / 1e3);
}

}  // namespace transcribe::node_timeline
