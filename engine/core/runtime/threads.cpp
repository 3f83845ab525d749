// Thread counts, the parallel loop and the threads' scheduling slices.
#include "engine/core/runtime/threads.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/core/runtime/engine_log.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

// Works out how many CPUs the process can really get, turns requested thread counts into usable
// ones, adjusts the calling thread's scheduler slice and runs index loops on several threads. The
// CPU limits meet in reported_concurrency(), which reads them afresh at each call, and the counts
// resolved here go through hardware_threads() on top of it. The slice functions read the kernel's
// whole attribute set, change the runtime and write the set back. State outlives a call only in
// these two atomics and in the default slice that restore_thread_slice_ns() measures once.
std::atomic<int32_t> g_concurrency_override{-1};
std::atomic<int64_t> g_threads_started{0};

// CPUs allowed by the quota of the process's cgroup (v2 "cpu.max", else v1
// "cpu.cfs_quota_us" over "cpu.cfs_period_us"), rounded up; 0 without one.
int32_t cgroup_cpu_limit() {
    // A negative quota means no limit and ends as 0 below; "max" in v2 leaves it so. The v1 files
    // are tried only when the v2 file cannot be opened.
    double quota = -1, period = 0;
    if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
        std::string q;
        if (v2 >> q >> period && q != "max") quota = std::strtod(q.c_str(), nullptr);
    } else {
        std::ifstream q1("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p1("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        if (!(q1 >> quota) || !(p1 >> period)) quota = -1;
    }
    if (quota <= 0 || period <= 0) return 0;
    // A quota of 150000 over a period of 100000 is 1.5 CPUs and gives 2.
    return std::max(static_cast<int32_t>(std::ceil(quota / period)), 1);
}

int32_t reported_concurrency() {
    const int32_t forced = g_concurrency_override.load(std::memory_order_relaxed);
    // A forced 0 counts as an override too; hardware_threads() then lifts it to 1.
    if (forced >= 0) return forced;
    int32_t n = static_cast<int32_t>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
    const int32_t quota = cgroup_cpu_limit();
    return quota > 0 ? std::min(n, quota) : n;
}

// The kernel's sched_attr up to its first version's fields (the C library
// declares none).
struct SchedAttr {
    // Order and widths are the kernel's ABI: the fields add up to 48 bytes with no padding, and
    // that size goes with both system calls.
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // a fair-class thread's slice, 0 on a kernel without them
    uint64_t deadline;
    uint64_t period;
};
constexpr uint64_t kResetOnFork = 0x01;

bool read_sched_attr(SchedAttr& attr) {
    attr = {};
    // Pid 0 means the calling thread, not the whole process.
    return syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

bool fair_policy(const SchedAttr& attr) {
    return attr.policy == SCHED_OTHER || attr.policy == SCHED_BATCH || attr.policy == SCHED_IDLE;
}

thread_local int64_t t_slice_writes = 0;

// Writes attr back, read just before, with the slice given: the policy,
// nice value and reset-on-fork flag go back as read (the call sets them
// all).
bool write_sched_attr(SchedAttr attr, int64_t slice_ns) {
    attr.size = sizeof attr;
    attr.flags &= kResetOnFork;
    attr.runtime = static_cast<uint64_t>(std::max<int64_t>(slice_ns, 0));
    if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return false;
    ++t_slice_writes;
    return true;
}

// The default slice's length, from a thread of our own that asks for none
// (a runtime of 0 is the kernel's default); -1 where it cannot be had.
int64_t default_slice_ns() {
    static const int64_t ns = [] {
        int64_t read = -1;
        try {
            std::thread([&read] {
                if (set_thread_slice_ns(0) >= 0) read = thread_slice_ns();
            }).join();
        } catch (...) {
            // No thread to ask: every slice goes back as it was.
        }
        return read;
    }();
    return ns;
}

// A slice set_thread_slice_ns returned, as the call to give it back asks
// for it: the default as 0, which leaves it unpinned.
int64_t slice_to_ask(int64_t previous_ns) {
    return previous_ns == default_slice_ns() ? 0 : previous_ns;
}

// The calling thread's hold (see ComputeSliceHold): how deep, whether it
// has made the slice short, and what the thread had before.
struct SliceHold {
    int32_t depth = 0;
    bool held = false;
    int64_t previous_ns = 0;
};
thread_local SliceHold t_hold;

}  // namespace

int64_t thread_slice_ns() {
    SchedAttr attr;
    return read_sched_attr(attr) ? static_cast<int64_t>(attr.runtime) : -1;
}

int64_t set_thread_slice_ns(int64_t slice_ns) {
    SchedAttr attr;
    if (!read_sched_attr(attr) || !fair_policy(attr)) return -1;
    const int64_t previous = static_cast<int64_t>(attr.runtime);
    if (previous == slice_ns) return previous;
    if (!write_sched_attr(attr, slice_ns)) return -1;
    return previous;
}

void restore_thread_slice_ns(int64_t previous_ns) {
    set_thread_slice_ns(slice_to_ask(previous_ns));
}

ComputeSliceHold::ComputeSliceHold() {
    ++t_hold.depth;
}

ComputeSliceHold::~ComputeSliceHold() {
    if (--t_hold.depth == 0) release_compute_slice();
}

bool hold_compute_slice() {
    SliceHold& hold = t_hold;
    if (hold.depth == 0) return false;
    // Read again at each graph: only a read that shows the short slice lets
    // the graph go without a write. A thread whose slice reads 0 has none
    // the kernel keeps per thread.
    SchedAttr attr;
    if (!read_sched_attr(attr) || !fair_policy(attr) || attr.runtime == 0) return true;
    const auto slice = static_cast<int64_t>(attr.runtime);
    if (slice == kComputeSliceNs) return true;
    if (!hold.held) hold.previous_ns = slice;
    if (write_sched_attr(attr, kComputeSliceNs)) hold.held = true;
    return true;
}

void release_compute_slice() {
    SliceHold& hold = t_hold;
    if (!hold.held) return;
    SchedAttr attr;
    // A refused write keeps the hold, and the next release asks again.
    if (!read_sched_attr(attr) || !fair_policy(attr) ||
        write_sched_attr(attr, slice_to_ask(hold.previous_ns)))
        hold.held = false;
}

ggml_threadpool* new_cpu_threadpool(ggml_threadpool_params& params) {
    release_compute_slice();
    return ggml_threadpool_new(&params);
}

int32_t hardware_threads() {
    return std::max(reported_concurrency(), 1);
}

int32_t resolve_n_threads(int32_t requested) {
    const int32_t hw = hardware_threads();
    return requested > 0 && requested < hw ? requested : hw;
}

int32_t session_threads(int32_t requested, const char* who) {
    const int32_t hw = hardware_threads();
    // Unlike resolve_n_threads(), no request stops at 8 here: on 32 cores this gives 8, the other
    // 32.
    if (requested < 1) return std::min(hw, 8);
    if (requested > hw) {
        log_printf(kLogInfo, "%s: %d threads requested, %d cores available; using %d", who, requested, hw,
                   hw);
        return hw;
    }
    return requested;
}

int32_t set_backend_n_threads(ggml_backend_sched_t sched, int32_t n) {
    n = n < 1 ? std::min(hardware_threads(), 8) : std::min(n, hardware_threads());
    if (sched == nullptr) return n;
    using SetThreads = void (*)(ggml_backend_t, int);
    const int count = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < count; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
        if (reg == nullptr) continue;
        // Looked up by name at run time, so a back end without a thread count is passed over. The
        // cast is unchecked: SetThreads must match the real signature.
        auto set = reinterpret_cast<SetThreads>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
        if (set != nullptr) set(backend, n);
    }
    return n;
}

bool parallel_for(int32_t n, int32_t n_threads, const std::function<bool(int32_t)>& body) {
    if (n <= 0) return true;
    if (n_threads <= 0) n_threads = hardware_threads();
    const int32_t workers = std::min(n_threads, n);

    std::atomic<int32_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (;;) {
            const int32_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            if (!body(i)) ok.store(false, std::memory_order_relaxed);
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers - 1));
    // The workers start in the caller's own slice, not one an engine call
    // holds short for its graphs.
    if (workers > 1) release_compute_slice();
    try {
        for (int32_t t = 0; t + 1 < workers; ++t) {
            threads.emplace_back(work);
            g_threads_started.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        // Let the started workers finish the indices before the error leaves.
        work();
        for (std::thread& th : threads) th.join();
        throw;
    }
    work();
    for (std::thread& th : threads) th.join();
    return ok.load();
}

namespace testing {
void set_hardware_concurrency(int32_t n) {
    g_concurrency_override.store(n < 0 ? -1 : n);
}
int64_t parallel_for_threads_started() {
    return g_threads_started.load();
}
int64_t slice_writes() {
    return t_slice_writes;
}
}  // namespace testing

}  // namespace transcribe
