// The matrix products of the whisper-base, parakeet (0.6b) and qwen3_asr
// (0.6b) encoders over 30 s of audio, each timed alone on the CPU back end
// beside the F32 kernel's best shape, with a few rearrangements of the
// products that miss the engine's blocked kernels: the rate each reaches and
// its share of the best shape's and of the CPU's multiply-add peak, measured
// here. One thread by default, timed over the
// caller's CPU time so that a busy machine leaves the rates alone;
// KELO_BENCH_THREADS=n times n threads over the wall clock instead. The F32
// rows without a batch are also timed through ONNX Runtime (product_peer.py
// exports them) at the same thread count, over the same clock (on one
// thread the runtime computes on the caller's too): the peer's kernel
// against ours; KELO_BENCH_NO_PEER=1 leaves it out. Each rate is the best of
// KELO_BENCH_ROUNDS runs (5 by default): more on a busy machine, where six
// threads seldom all run at once for a whole product.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/ort_peer.h"
#include "engine/testing/gguf_fixture.h"

namespace {

struct Row {
    const char* what;
    bench_ops::ProductShape shape;
};

// The kernel a product takes: the engine's own blocked one for F32 weights
// over at least 32 columns (on a CPU with AVX2 and FMA, or AVX-512); else the
// tensor library's blocked kernel (tinyBLAS) when the operands share the type
// F32 (or F16 after converting the second), the second is contiguous, the
// shared extent is a whole number of vectors (16 floats with AVX-512, 8
// without), the first's rows come in fours and there are at least two
// columns; otherwise one dot product per output element.
const char* kernel_taken(const bench_ops::ProductShape& s) {
    if (transcribe::cpu_kernels() != transcribe::CpuKernels::portable && s.type == GGML_TYPE_F32 && s.n >= 32)
        return "blocked F32 product";
#if defined(__AVX512F__)
    const int64_t width = 16;
#else
    const int64_t width = 8;
#endif
    return s.k % width == 0 && s.m % 4 == 0 && s.n >= 2 ? "tinyBLAS" : "one dot product per output";
}

// The peer times the plain F32 products of the encoders.
bool peered(const bench_ops::ProductShape& s) {
    return s.type == GGML_TYPE_F32 && s.batch == 1 && s.k > 16;
}

void BM_encoder_products(benchmark::State& state) {
    const int threads = bench_ops::threads(1);
    const char* rounds_env = std::getenv("KELO_BENCH_ROUNDS");
    const int rounds = rounds_env != nullptr && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : 5;
    constexpr ggml_type f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
    const std::vector<Row> rows = {
        {"best shape: 1024 -> 4096 over 1536 frames", {f32, 1024, 4096, 1536, 1}},
        {"whisper-base q, k, v, out (512 -> 512)", {f32, 512, 512, 1500, 1}},
        {"whisper-base feed-forward in (512 -> 2048)", {f32, 512, 2048, 1500, 1}},
        {"whisper-base feed-forward out (2048 -> 512)", {f32, 2048, 512, 1500, 1}},
        {"parakeet feed-forward in (1024 -> 4096)", {f32, 1024, 4096, 376, 1}},
        {"parakeet feed-forward out (4096 -> 1024)", {f32, 4096, 1024, 376, 1}},
        {"parakeet q, k, v, out (1024 -> 1024)", {f32, 1024, 1024, 376, 1}},
        {"parakeet positions (1024 -> 1024 over 751)", {f32, 1024, 1024, 751, 1}},
        {"parakeet conv pointwise in (1024 -> 2048)", {f32, 1024, 2048, 376, 1}},
        {"parakeet position scores as built (751 rows)", {f32, 128, 751, 376, 8}},
        {"  the same with the operands swapped", {f32, 128, 376, 751, 8}},
        {"  the same over 752 positions", {f32, 128, 752, 376, 8}},
        {"parakeet subsampling conv 0 (9 taps)", {f32, 9, 96064, 256, 1}},
        {"  the same with taps padded to 16", {f32, 16, 96064, 256, 1}},
        {"qwen3_asr q, k, v, out (896 -> 896)", {f32, 896, 896, 390, 1}},
        {"qwen3_asr feed-forward in (896 -> 3584)", {f32, 896, 3584, 390, 1}},
        {"qwen3_asr feed-forward out (3584 -> 896)", {f32, 3584, 896, 390, 1}},
        {"qwen3_asr conv 2 columns (F16, 4320 -> 480)", {f16, 4320, 480, 6240, 1}},
        {"  the same in F32", {f32, 4320, 480, 6240, 1}},
    };
    const bool with_peer = !ort_peer::skipped();
    std::vector<bench_ops::ProductRate> ours(rows.size());
    std::vector<bench_ops::ProductRate> peer(rows.size());
    for (auto _ : state) {
        for (size_t i = 0; i < rows.size(); ++i)
            ours[i] = bench_ops::product_rate(rows[i].shape, threads, rounds);
        if (!with_peer) continue;
        transcribe_test::TempDir dir;
        std::string args = dir.path();
        for (const Row& r : rows) {
            if (peered(r.shape)) args += " " + std::to_string(r.shape.k) + "," + std::to_string(r.shape.m);
        }
        if (!ort_peer::export_graphs("product_peer.py", args)) continue;
        for (size_t i = 0; i < rows.size(); ++i) {
            const bench_ops::ProductShape& s = rows[i].shape;
            if (!peered(s)) continue;
            const std::string file = "product_" + std::to_string(s.k) + "_" + std::to_string(s.m) + ".onnx";
            const ort_peer::Timing t = ort_peer::time_graph(
                dir.file(file), threads, {{"x", {s.n, s.k}, ort_peer::filler(s.n * s.k, 1.0f), {}}}, {"out"});
            if (!t.ok()) std::fprintf(stderr, "ONNX Runtime product: %s\n", t.error.c_str());
            if (t.ok()) peer[i] = {s.gflop() / t.best_s, s.gflop() / t.best_cpu_s};
        }
    }
    const double best = ours[0].one_core_or_wall(threads);
    const double peak = bench_ops::fma_peak_gflops(threads);
    std::printf(
        "encoder products, %d thread%s (%s), GFLOP/s over the %s: ours, its share of the best shape's and "
        "of the multiply-add peak measured now (%.1f GFLOP/s), the kernel taken; ONNX Runtime's, its ratio "
        "to ours:\n",
        threads, threads == 1 ? "" : "s", bench_ops::machine().c_str(),
        threads == 1 ? "caller's CPU time" : "wall clock", peak);
    for (size_t i = 0; i < rows.size(); ++i) {
        const bench_ops::ProductShape& s = rows[i].shape;
        const double rate = ours[i].one_core_or_wall(threads);
        char peer_text[48] = "";
        const double peer_rate = peer[i].one_core_or_wall(threads);
        if (peer_rate > 0)
            std::snprintf(peer_text, sizeof peer_text, "%6.1f  %4.2f", peer_rate, peer_rate / rate);
        std::printf("  %-46s %s[%lld,%lld] x [%lld,%lld] x%lld  %6.1f  %4.2f  %4.2f  %-28s  %s\n",
                    rows[i].what, ggml_type_name(s.type), static_cast<long long>(s.k),
                    static_cast<long long>(s.m), static_cast<long long>(s.k), static_cast<long long>(s.n),
                    static_cast<long long>(s.batch), rate, rate / best, rate / peak, kernel_taken(s),
                    peer_text);
        state.counters["gflops_" + std::to_string(i)] = rate;
    }
}

}  // namespace

BENCHMARK(BM_encoder_products)
    ->Name("encoder_products")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
