// CPU threads: how many to use, and a parallel loop over indices.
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
bool parallel_for(int32_t n, int32_t n_threads, const std::function<bool(int32_t)>& body);

namespace testing {
// Overrides the reported hardware concurrency (negative restores it).
void set_hardware_concurrency(int32_t n);
// Threads started by parallel_for on this process so far.
int64_t parallel_for_threads_started();
}  // namespace testing

}  // namespace transcribe
