// CPU threads: how many to use, a parallel loop over indices, and how
// long the kernel lets a computing thread run at a time.
#pragma once

#include <cstdint>
#include <functional>

#include "ggml-backend.h"

namespace transcribe {

// The cores this process can get, at least 1: the CPUs of its affinity mask,
// fewer when its cgroup's CPU quota allows less. More threads than that only
// wait for each other.
int32_t hardware_threads();

// requested when 0 < requested < hardware threads, else the hardware threads.
int32_t resolve_n_threads(int32_t requested);

// The thread count of a session's compute back ends: min(hardware, 8) for a
// request below 1, else the request capped at the hardware threads, which is
// logged once (prefixed with who) when it takes effect.
int32_t session_threads(int32_t requested, const char* who);

// Sets n threads (min(hardware, 8) when n < 1, at most the hardware threads)
// on every back end of sched that offers "ggml_backend_set_n_threads";
// returns the count used. A null scheduler only resolves the count.
int32_t set_backend_n_threads(ggml_backend_sched_t sched, int32_t n);

// Calls body(i) for every i in [0, n) on min(n_threads, n) workers (the
// calling thread is one of them; n_threads < 1 means the hardware threads).
// Returns false when any body returned false; the other indices still run.
// Bodies must not share mutable state without their own protection. A thread
// that cannot be started throws std::system_error to the entry's barrier.
// Where it starts threads, a caller's held slice is given back first.
bool parallel_for(int32_t n, int32_t n_threads, const std::function<bool(int32_t)>& body);

// The calling thread's scheduling slice: how long the kernel lets it run
// before a task sharing its CPU may take over, and how soon a woken thread
// gets the CPU back (a kernel with custom slices lets a waking task of a
// shorter slice preempt one of a longer). A thread that computes in many
// short turns between waits (a loop's items, each a few tens of
// microseconds) asks for a short one on a busy machine: with the default of
// about 3 ms, each wake-up beside a busy process waits for the rest of that
// process's slice, and the loop for the last item with it. The CPU share is
// the same either way. Returns the slice before, in ns (0 on a kernel that
// keeps none per thread, where the call changes nothing), or -1 when the
// kernel refuses; a thread of a real-time policy keeps its own. The thread's
// policy and nice value stay as they were.
int64_t set_thread_slice_ns(int64_t slice_ns);
// The calling thread's slice in ns, 0 where the kernel keeps none per
// thread, -1 when it cannot be read.
int64_t thread_slice_ns();

// The slice a compute thread asks for while it shares its CPU.
inline constexpr int64_t kComputeSliceNs = 100'000;

// Gives the calling thread back a slice set_thread_slice_ns returned: a
// thread that had the kernel's default gets the default again (asking for a
// slice, even of the default's length, pins it, and threads it starts later
// inherit it), any other the slice itself.
void restore_thread_slice_ns(int64_t previous_ns);

// Sets the calling thread's slice for the scope's life and restores the one
// before it.
class ThreadSliceScope {
public:
    explicit ThreadSliceScope(int64_t slice_ns) : previous_(set_thread_slice_ns(slice_ns)) {}
    ~ThreadSliceScope() {
        if (previous_ >= 0) restore_thread_slice_ns(previous_);
    }
    ThreadSliceScope(const ThreadSliceScope&) = delete;
    ThreadSliceScope& operator=(const ThreadSliceScope&) = delete;

private:
    int64_t previous_;
};

// Keeps the calling thread's compute slice short across the graphs of one
// engine call, and the host's work between them (callbacks included).
// Setting a slice re-queues the thread, and beside a busy process it then
// waits for that process's turn: where each graph on the helper pool set
// it, an 8 ms decoder step beside busy processes spent about 0.66 ms in
// those calls. Within a hold the first pooled graph sets the slice; later
// ones only read it, and set it again when something else has changed it.
// Any other graph, and the hold's end, give the thread the slice it had
// before the hold (a change made meanwhile is lost). Threads inherit their
// starter's slice, so every thread the engine starts within a call either
// starts after a release (parallel_for's, new_cpu_threadpool's, ggml's for
// a graph off the pool) or sets its own (the helper pool's, the load
// scanner, the default slice's probe). Holds nest; the outermost one's end
// counts.
class ComputeSliceHold {
public:
    ComputeSliceHold();
    ~ComputeSliceHold();
    ComputeSliceHold(const ComputeSliceHold&) = delete;
    ComputeSliceHold& operator=(const ComputeSliceHold&) = delete;
};

// Within a hold: makes the calling thread's slice kComputeSliceNs where the
// kernel keeps one per thread and it is not that already, and returns true.
// Outside one: returns false and changes nothing (the caller sets the
// slice for its graph alone).
bool hold_compute_slice();
// Gives the calling thread back the slice it had before a hold made it
// short; the hold stays, and its next pooled graph shortens it again. A
// write the kernel refuses leaves the slice short, past the call's end,
// until a later release on this thread is let through.
void release_compute_slice();

// ggml_threadpool_new for the calling thread, after giving it its own slice
// back: the pool's threads keep the slice they start with for life.
ggml_threadpool* new_cpu_threadpool(ggml_threadpool_params& params);

namespace testing {
// Overrides the reported hardware concurrency (negative restores it).
void set_hardware_concurrency(int32_t n);
// Threads started by parallel_for on this process so far.
int64_t parallel_for_threads_started();
// Scheduling attributes the calling thread has written so far.
int64_t slice_writes();
}  // namespace testing

}  // namespace transcribe
