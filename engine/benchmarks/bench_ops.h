// Shared by the engine benchmarks: KELO_BENCH_OPS=1 profiles one more run per
// benchmark (outside the timed ones) and prints where each graph's time went,
// per op type, operand shape and node name, on standard error.
// KELO_BENCH_THREADS=n replaces the benchmarks' thread counts, e.g. 1 for
// per-op shares that no thread scheduling blurs. Every printed figure carries
// the machine's load average, since other work changes everything.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/runtime/op_profile.h"

namespace bench_ops {

inline int threads(int fallback) {
    const char* env = std::getenv("KELO_BENCH_THREADS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : fallback;
}

// "load 1.23 0.98 0.87": the machine's load averages over 1, 5 and 15 minutes.
inline std::string load_average() {
    double l[3] = {-1, -1, -1};
    if (std::FILE* f = std::fopen("/proc/loadavg", "re")) {
        if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = l[1] = l[2] = -1;
        std::fclose(f);
    }
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", l[0], l[1], l[2]);
    return text;
}

// Runs run() once with the profile on and prints it, titled, when asked to.
template <class Run>
void profile(const char* title, Run&& run) {
    if (std::getenv("KELO_BENCH_OPS") == nullptr) return;
    namespace op = transcribe::op_profile;
    op::take();
    op::set_enabled(true);
    run();
    op::set_enabled(false);
    std::fprintf(stderr, "=== per-op profile: %s\n", title);
    op::print(stderr, op::take(), 15);
}

}  // namespace bench_ops
