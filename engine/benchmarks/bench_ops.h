// Shared by the engine benchmarks: KELO_BENCH_OPS=1 profiles one more run per
// benchmark (outside the timed ones) and prints where each graph's time went,
// per op type, operand shape and node name, on standard error, with the rate
// each product reached and the compute floor of the graph: its work over the
// CPU's multiply-add peak, measured by the benchmark itself.
// KELO_BENCH_THREADS=n replaces the benchmarks' thread counts, e.g. 1 for
// per-op shares that no thread scheduling blurs. Every printed figure carries
// the machine's load average, since other work changes everything, and the
// CPU's features with the engine's kernel set it ran (TRANSCRIBE_CPU_KERNELS=avx2
// runs an AVX-512 machine as an AVX2 one).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/core/runtime/op_profile.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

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

// "load 1.23 0.98 0.87; cpu avx2 fma f16c; kernels avx2": the load averages,
// the CPU's features and the engine's kernel set the figure was measured on.
inline std::string machine() {
    return load_average() + "; cpu " + transcribe::cpu_feature_names() + "; kernels " +
           transcribe::cpu_kernels_name(transcribe::cpu_kernels());
}

inline double seconds_on(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A product w [k, m, batch] x x [k, n, batch] -> [m, n, batch], both
// operands of one type, as the encoders' graphs hold them.
struct ProductShape {
    ggml_type type = GGML_TYPE_F32;
    int64_t k = 0, m = 0, n = 0, batch = 1;

    double gflop() const { return 2e-9 * static_cast<double>(k * m * n * batch); }
};

// GFLOP/s of the engine's product of shape s on the CPU back end at n
// threads (the kernel its graphs take for such a weight), best of
// rounds, over the wall clock and over the caller's CPU time. One thread
// computes on the caller's, so its CPU-time rate is what one core does,
// however busy the machine.
struct ProductRate {
    double wall = -1, cpu = -1;
    double one_core_or_wall(int n_threads) const { return n_threads == 1 ? cpu : wall; }
};

inline ProductRate product_rate(const ProductShape& s, int n_threads, int rounds = 5) {
    ggml_init_params p{};
    p.mem_size = 8 * ggml_tensor_overhead() + ggml_graph_overhead();
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_3d(ctx, s.type, s.k, s.m, s.batch);
    ggml_tensor* x = ggml_new_tensor_3d(ctx, s.type, s.k, s.n, s.batch);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, transcribe::mul_mat_w(ctx, w, x));
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ProductRate rate;
    if (buf != nullptr) {
        ggml_backend_tensor_memset(w, 0x3c, 0, ggml_nbytes(w));  // small normal values in either type
        ggml_backend_tensor_memset(x, 0x3c, 0, ggml_nbytes(x));
        ggml_backend_cpu_set_n_threads(cpu, n_threads);
        ggml_backend_graph_compute(cpu, graph);  // the output's pages and the pool's threads
        double wall = 1e9, cpu_s = 1e9;
        for (int i = 0; i < rounds; ++i) {
            const double w0 = seconds_on(CLOCK_MONOTONIC), c0 = seconds_on(CLOCK_THREAD_CPUTIME_ID);
            ggml_backend_graph_compute(cpu, graph);
            cpu_s = std::min(cpu_s, seconds_on(CLOCK_THREAD_CPUTIME_ID) - c0);
            wall = std::min(wall, seconds_on(CLOCK_MONOTONIC) - w0);
        }
        rate = {s.gflop() / wall, s.gflop() / cpu_s};
        ggml_backend_buffer_free(buf);
    }
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return rate;
}

// The F32 product's rate over a shape its blocked kernel tiles without
// remainder: the encoders' feed-forward product (1024 -> 4096) over 1536
// frames.
inline double product_peak_gflops(int n_threads) {
    return product_rate({GGML_TYPE_F32, 1024, 4096, 1536, 1}, n_threads).one_core_or_wall(n_threads);
}

// Twelve independent chains of multiply-adds on the widest vectors the
// engine's kernels use here, iterations times; returns the FLOP done (and
// keeps the sums alive through sink).
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx512f"))) inline double fma_chains_avx512(int64_t iterations, float* sink) {
    __m512 a[12];
    for (int j = 0; j < 12; ++j) a[j] = _mm512_set1_ps(1e-3f * static_cast<float>(j));
    const __m512 b = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
    for (int64_t i = 0; i < iterations; ++i)
        for (int j = 0; j < 12; ++j) a[j] = _mm512_fmadd_ps(a[j], b, c);
    for (int j = 1; j < 12; ++j) a[0] = _mm512_add_ps(a[0], a[j]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, a[0]);
    float sum = 0.0f;
    for (float lane : lanes) sum += lane;
    *sink = sum;
    return 12.0 * 16 * 2 * static_cast<double>(iterations);
}

__attribute__((target("avx2,fma"))) inline double fma_chains_avx2(int64_t iterations, float* sink) {
    __m256 a[12];
    for (int j = 0; j < 12; ++j) a[j] = _mm256_set1_ps(1e-3f * static_cast<float>(j));
    const __m256 b = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
    for (int64_t i = 0; i < iterations; ++i)
        for (int j = 0; j < 12; ++j) a[j] = _mm256_fmadd_ps(a[j], b, c);
    for (int j = 1; j < 12; ++j) a[0] = _mm256_add_ps(a[0], a[j]);
    float lanes[8];
    _mm256_storeu_ps(lanes, a[0]);
    *sink = lanes[0];
    return 12.0 * 8 * 2 * static_cast<double>(iterations);
}
#endif

inline double fma_chains(int64_t iterations, float* sink) {
#if defined(__x86_64__) || defined(__i386__)
    switch (transcribe::cpu_kernels()) {
        case transcribe::CpuKernels::avx512:
            return fma_chains_avx512(iterations / 2, sink);
        case transcribe::CpuKernels::avx2:
            return fma_chains_avx2(iterations, sink);
        case transcribe::CpuKernels::portable:
            break;
    }
#endif
    float a[12];
    for (int j = 0; j < 12; ++j) a[j] = 1e-3f * static_cast<float>(j);
    for (int64_t i = 0; i < iterations; ++i)
        for (float& x : a) x = x * 0.999999f + 1e-7f;
    *sink = a[0] + a[11];
    return 12.0 * 2 * static_cast<double>(iterations);
}

// The CPU's multiply-add peak in GFLOP/s, measured here: one thread over its
// own CPU time (which other work on the machine leaves alone), or n_threads
// together over the wall clock; the best of three rounds of some 0.1 s.
inline double fma_peak_gflops(int n_threads) {
    constexpr int64_t kIterations = 40'000'000;
    static std::atomic<float> sink{0.0f};
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        if (n_threads <= 1) {
            float s = 0.0f;
            const double c0 = seconds_on(CLOCK_THREAD_CPUTIME_ID);
            const double flop = fma_chains(kIterations, &s);
            best = std::max(best, flop * 1e-9 / (seconds_on(CLOCK_THREAD_CPUTIME_ID) - c0));
            sink.store(s);
            continue;
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> workers;
        std::vector<double> flop(static_cast<size_t>(n_threads), 0.0);
        for (int t = 0; t < n_threads; ++t)
            workers.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                float s = 0.0f;
                flop[static_cast<size_t>(t)] = fma_chains(kIterations, &s);
                sink.store(s);
            });
        while (ready.load() < n_threads) std::this_thread::yield();
        const double w0 = seconds_on(CLOCK_MONOTONIC);
        go.store(true);
        for (std::thread& w : workers) w.join();
        const double wall = seconds_on(CLOCK_MONOTONIC) - w0;
        double total = 0.0;
        for (double f : flop) total += f;
        best = std::max(best, total * 1e-9 / wall);
    }
    return best;
}

// The machine's read bandwidth in bytes per second with threads threads: the
// best of five sums over a buffer far larger than the caches.
inline double read_bandwidth(int threads) {
    constexpr size_t kWords = size_t{1} << 27;  // 1 GiB of 64-bit words
    std::vector<uint64_t> buf(kWords);
    for (size_t i = 0; i < kWords; ++i) buf[i] = i;
    double best = 0;
    std::vector<uint64_t> sums(static_cast<size_t>(threads) * 8);
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const size_t begin = kWords * t / threads, end = kWords * (t + 1) / threads;
                uint64_t a = 0, b = 0, c = 0, d = 0;
                for (size_t i = begin; i + 4 <= end; i += 4) {
                    a += buf[i];
                    b += buf[i + 1];
                    c += buf[i + 2];
                    d += buf[i + 3];
                }
                sums[static_cast<size_t>(t) * 8] = a + b + c + d;
            });
        }
        for (std::thread& th : pool) th.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, kWords * sizeof(uint64_t) / s);
    }
    return best;
}

// "multiply-add peak 90.1 GFLOP/s on one core, 480.3 on 6 threads; read
// 41.2 GB/s on 6 threads": what this CPU can do, measured now, for the
// line beside a goal that a run missed.
inline std::string measured_peaks(int n_threads) {
    char text[160];
    std::snprintf(
        text, sizeof text,
        "multiply-add peak %.1f GFLOP/s on one core, %.1f on %d threads; read %.1f GB/s on %d threads",
        fma_peak_gflops(1), fma_peak_gflops(n_threads), n_threads, read_bandwidth(n_threads) / 1e9,
        n_threads);
    return text;
}

// Threads of this process besides the caller that run or wait for a CPU
// now, read from /proc/self/task; negative when that cannot be read.
inline int other_running_threads() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
    int running = 0;
    char path[96], line[512];
    while (const dirent* t = readdir(tasks)) {
        if (t->d_name[0] == '.' || self == t->d_name) continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", t->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;  // gone since the listing
        const ssize_t n = read(fd, line, sizeof line - 1);
        close(fd);
        if (n <= 0) continue;
        line[n] = '\0';
        // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
        const char* close_paren = std::strrchr(line, ')');
        if (close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] == 'R') ++running;
    }
    closedir(tasks);
    return running;
}

// Waits until no other thread of this process has run for three looks a
// millisecond apart (a thread between two spins may be seen asleep once), at
// most limit_s, and returns the seconds waited. A side whose workers spin on
// after its run (ONNX Runtime's intra-op pool does by default, some tens of
// milliseconds) would otherwise share the pinned CPUs with the start of the
// next side's run, and a load reading taken then would count them as other
// work.
inline double settle(double limit_s = 1.0) {
    constexpr int kQuietLooks = 3;
    const double t0 = seconds_on(CLOCK_MONOTONIC);
    for (int quiet = 0;;) {
        quiet = other_running_threads() <= 0 ? quiet + 1 : 0;
        const double waited = seconds_on(CLOCK_MONOTONIC) - t0;
        if (quiet >= kQuietLooks || waited >= limit_s) return waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Our side and the peer's timed in alternating rounds, so that both meet the
// same load: on a shared machine the load moves within seconds, and two
// sides timed a minute apart give a ratio of the load as much as of the
// code. The ratio is the median of the rounds' own ratios, each of two runs
// a few seconds apart; each side's best alone may come from a quieter
// moment than the other side's (on an idle machine the two agree). Each
// side's best and the range of the rounds' ratios, which shows how far the
// load moved them, come with it. Before each run the process settles (see
// settle()), so that neither side starts beside the other's spinning
// workers.
struct Alternated {
    struct Round {
        bool peer_first = false;
        double ours_s = -1, peer_s = -1;
        // How long the process took to settle before each side's run: the
        // run before it (the other side's, or its own) spinning on.
        double ours_settle_s = 0, peer_settle_s = 0;
    };
    std::vector<Round> each;  // the timed rounds in order
    double ours_s = -1, peer_s = -1;
    double median_ratio = -1, least_ratio = -1, most_ratio = -1;  // of peer/ours in each round
    int rounds = 0;
    bool ok() const { return ours_s > 0 && peer_s > 0; }
    double ratio() const { return median_ratio; }
    double bests_ratio() const { return peer_s / ours_s; }
};

// ours() and peer() each time one run in seconds (negative: it failed);
// warm_ups rounds first, untimed, then `rounds` rounds, the side that goes
// first changing from round to round, each run after the process settled.
template <class Ours, class Peer>
Alternated alternate(int warm_ups, int rounds, Ours&& ours, Peer&& peer) {
    Alternated a;
    std::vector<double> ratios;
    for (int round = 0; round < warm_ups + rounds; ++round) {
        Alternated::Round r;
        r.peer_first = round % 2 == 0;
        const auto run_ours = [&] {
            r.ours_settle_s = settle();
            r.ours_s = ours();
        };
        const auto run_peer = [&] {
            r.peer_settle_s = settle();
            r.peer_s = peer();
        };
        if (r.peer_first) {
            run_peer();
            run_ours();
        } else {
            run_ours();
            run_peer();
        }
        if (r.ours_s <= 0 || r.peer_s <= 0) return Alternated{};
        if (round < warm_ups) continue;
        a.each.push_back(r);
        a.ours_s = a.ours_s < 0 ? r.ours_s : std::min(a.ours_s, r.ours_s);
        a.peer_s = a.peer_s < 0 ? r.peer_s : std::min(a.peer_s, r.peer_s);
        ratios.push_back(r.peer_s / r.ours_s);
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    if (n > 0) {
        a.median_ratio = n % 2 == 1 ? ratios[n / 2] : 0.5 * (ratios[n / 2 - 1] + ratios[n / 2]);
        a.least_ratio = ratios.front();
        a.most_ratio = ratios.back();
    }
    a.rounds = static_cast<int>(n);
    return a;
}

// The compute floor of gflop of work at n_threads: the work over the CPU's
// multiply-add peak on one core, measured here, times the threads, as if
// every thread ran at that peak all the time. Printed with the peak of
// n_threads together, the F32 product kernel's own rate on one core and the
// machine beside them, against measured_s (wall) and, when given, cpu_s:
// the graph's time on the caller's CPU at one thread, which a busy machine
// leaves alone.
inline void print_floor(const char* title, double gflop, int n_threads, double measured_s,
                        double cpu_s = -1) {
    const double per_core = fma_peak_gflops(1);
    const double together = n_threads > 1 ? fma_peak_gflops(n_threads) : per_core;
    const double kernel = product_peak_gflops(1);
    const double floor_s = gflop / (per_core * n_threads);
    std::printf(
        "%s (%s): %.1f GFLOP; multiply-add peak %.1f GFLOP/s on one core, %.1f on %d threads (F32 product "
        "kernel %.1f on one core, %.0f%% of the peak); floor %.3f s at %d threads; measured %.3f s = %.2fx "
        "the floor",
        title, machine().c_str(), gflop, per_core, together, n_threads, kernel, 100.0 * kernel / per_core,
        floor_s, n_threads, measured_s, measured_s / floor_s);
    if (cpu_s > 0)
        std::printf("; on the caller's CPU %.3f s = %.2fx the floor (%.1f GFLOP/s)", cpu_s, cpu_s / floor_s,
                    gflop / cpu_s);
    std::printf("\n");
}

// Runs run() once with the profile on and prints it to out, titled, with
// top_rows rows of shapes and names (0 for the op kinds alone: a missed
// goal's time and work per op kind beside it); returns the caller's CPU time
// in the first graph computed (the encoder's in the run benchmarks), or -1.
template <class Run>
double profile_to(std::FILE* out, const char* title, int top_rows, Run&& run) {
    namespace op = transcribe::op_profile;
    op::take();
    op::set_enabled(true);
    run();
    op::set_enabled(false);
    const std::vector<op::GraphTotals> totals = op::take();
    std::fprintf(out, "=== per-op profile: %s (%s)\n", title, machine().c_str());
    op::print(out, totals, top_rows);
    if (totals.empty() || totals[0].computes == 0) return -1;
    return static_cast<double>(totals[0].node_cpu_ns) * 1e-9 / totals[0].computes;
}

// " | ONNX Runtime F32 encoder 0.316 s | peer/ours encoder 1.28x, the median
// of 5 alternating rounds (1.10-1.41x; the bests' 1.30x) (goal >= 1.2x
// met)", or that no ratio was measured (a run of ours or of the peer failed,
// or the peer was not run); true when the goal was missed.
inline bool print_encoder_ratio(const Alternated& r, double goal) {
    if (!r.ok()) {
        std::printf(" | no ratio: a run of ours or of ONNX Runtime failed (goal >= %.1fx not measured)",
                    goal);
        return false;
    }
    const bool missed = r.ratio() < goal;
    std::printf(
        " | ONNX Runtime F32 encoder %.3f s | peer/ours encoder %.2fx, the median of %d alternating rounds "
        "(%.2f-%.2fx; the bests' %.2fx) (goal >= %.1fx %s)",
        r.peer_s, r.ratio(), r.rounds, r.least_ratio, r.most_ratio, r.bests_ratio(), goal,
        missed ? "MISSED" : "met");
    return missed;
}

// "  rounds (load ...): peer first 0.248/0.186 s 1.33x (settled 31/2 ms), ours
// first ...": each timed round's order, the peer's and our time, their ratio
// and how long the process took to settle before each.
inline void print_rounds(const Alternated& r) {
    std::printf("  rounds, peer/ours (%s):", load_average().c_str());
    for (const Alternated::Round& x : r.each)
        std::printf("%s %s first %.3f/%.3f s %.2fx (settled %.0f/%.0f ms)", &x == r.each.data() ? "" : ",",
                    x.peer_first ? "peer" : "ours", x.peer_s, x.ours_s, x.peer_s / x.ours_s,
                    x.peer_settle_s * 1e3, x.ours_settle_s * 1e3);
    std::printf("\n");
}

// Beside a missed goal: what this CPU can do, measured now, and where one
// more run's time went, per op kind, with the work and rate of each.
template <class Run>
void print_beside_missed(const char* title, int n_threads, Run&& run) {
    std::printf("  beside the missed goal (%s): %s\n", machine().c_str(), measured_peaks(n_threads).c_str());
    profile_to(stdout, title, 0, run);
}

// The same on standard error when asked to (KELO_BENCH_OPS); -1 otherwise.
template <class Run>
double profile(const char* title, Run&& run) {
    if (std::getenv("KELO_BENCH_OPS") == nullptr) return -1;
    return profile_to(stderr, title, 25, run);
}

}  // namespace bench_ops
