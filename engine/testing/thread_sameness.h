// For tests of a family's runs that must give one result on any thread count
// and from one process to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe_test {

// Loads path, opens a session of n_threads (0: the default) and gives what
// run_and_describe makes of that session; "load failed" or "session failed"
// when one of those fails. The session and model are freed after.
std::string on_fresh_session(const std::string& path, int32_t n_threads,
                             const std::function<std::string(transcribe_session*)>& run_and_describe);

// What run gives in three child processes of their own, each letting the
// governor choose its graphs' thread counts from their timings. Call it
// before the test starts threads. A process that fails fails the test and
// leaves the list short.
std::vector<std::string> outcomes_in_processes(const std::function<std::string()>& run);

// Expects run on 1, 2, 3 and 8 threads, every graph given the session's whole
// pool so that each count is the count that computes, to give expected.
void expect_same_on_thread_counts(const std::function<std::string(int32_t)>& run,
                                  const std::string& expected);

}  // namespace transcribe_test
