// The products of one whisper-base decoder step alone (per layer the four
// self-attention matrices, the cross-attention's query and output, the two
// feed-forward matrices, then the vocabulary's), one column each, as one
// graph on the CPU back end: at each type through the engine's kernels and
// held to the portable ones (ggml's dot product row by row), in alternating
// rounds, with the read floor of those weights at the machine's read
// bandwidth measured in the same run. Prints the best of each, the ratio of
// the two, and each against the floor, with the CPU's features and the load.
// Beside them the step's cross-attentions alone against the read floor of
// their cache, F32 and F16, and one-row attentions of a few geometries into
// the products over their output, the blocks merged in the product's pass
// against the attention's own merge node (the measure of where the first
// stops paying). All run on one pool of threads kept across the computes, as a session's
// back end keeps its own. KELO_BENCH_THREADS=n replaces the thread counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/whisper_bench_support.h"
#include "engine/core/nn/attention.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/env.h"
#include "engine/core/runtime/threads.h"
#include "engine/core/runtime/work_pool.h"
#include "engine/testing/scoped_env.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

using namespace whisper_bench;

constexpr int kRounds = 5;
constexpr int kRepeats = 10;  // step graphs per timed round

// Which of the step's products a graph holds: all, the vocabulary's alone,
// the d x d ones alone or the feed-forward's alone.
enum class StepShapes { all = 0, vocabulary = 1, square = 2, feed_forward = 3 };

// The step's products over weights of type type, built with the kernels the
// engine picks now.
struct StepProducts {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_cgraph* graph = nullptr;
    double weight_bytes = 0;

    StepProducts(ggml_type type, ggml_backend_t cpu, StepShapes only = StepShapes::all) {
        const int64_t d = kBase.d, ffn = kBase.ffn;
        struct Shape {
            int64_t k, m;
        };
        std::vector<Shape> shapes;
        const bool all = only == StepShapes::all;
        for (int layer = 0; layer < kBase.layers; ++layer) {
            if (all || only == StepShapes::square)
                for (int i = 0; i < 6; ++i) shapes.push_back({d, d});
            if (all || only == StepShapes::feed_forward) {
                shapes.push_back({d, ffn});
                shapes.push_back({ffn, d});
            }
        }
        if (all || only == StepShapes::vocabulary) shapes.push_back({d, kVocab});
        ggml_init_params p{};
        p.mem_size = (3 * shapes.size() + 8) * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx = ggml_init(p);
        graph = ggml_new_graph(ctx);
        for (const Shape& s : shapes) {
            ggml_tensor* w = ggml_new_tensor_2d(ctx, type, s.k, s.m);
            ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, 1);
            ggml_build_forward_expand(graph, transcribe::mul_mat_w(ctx, w, x));
            weight_bytes += static_cast<double>(ggml_nbytes(w));
        }
        buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        if (buf != nullptr) ggml_backend_buffer_clear(buf, 0x3c);  // small normal values in any type
    }
    ~StepProducts() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    StepProducts(const StepProducts&) = delete;
    StepProducts& operator=(const StepProducts&) = delete;
};

// The step's cross-attentions alone: per layer one query row of 8 heads over
// its slot of a cache of 1500 positions, heads side by side in each cache row
// as a session lays them out, keys and values F32 or F16.
struct StepAttention {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_cgraph* graph = nullptr;
    double cache_bytes = 0;

    StepAttention(ggml_type cache_type, transcribe::AttentionKernel kernel, ggml_backend_t cpu) {
        const int64_t d = kBase.d, heads = kBase.heads, head = d / heads, c = kPositions;
        ggml_init_params p{};
        p.mem_size = (8 * kBase.layers + 8) * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx = ggml_init(p);
        graph = ggml_new_graph(ctx);
        ggml_tensor* k = ggml_new_tensor_2d(ctx, cache_type, d, c * kBase.layers);
        ggml_tensor* v = ggml_new_tensor_2d(ctx, cache_type, d, c * kBase.layers);
        const size_t es = ggml_type_size(cache_type);
        for (int layer = 0; layer < kBase.layers; ++layer) {
            ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, head, 1, heads);
            const size_t at = static_cast<size_t>(layer) * c * k->nb[1];
            ggml_tensor* kl = ggml_view_3d(ctx, k, head, c, heads, k->nb[1], head * es, at);
            ggml_tensor* vl = ggml_view_3d(ctx, v, head, c, heads, v->nb[1], head * es, at);
            ggml_build_forward_expand(graph,
                                      transcribe::flash_attention(ctx, q, kl, vl, nullptr, 0.125f, kernel));
        }
        cache_bytes = static_cast<double>(ggml_nbytes(k) + ggml_nbytes(v));
        buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        if (buf != nullptr) ggml_backend_buffer_clear(buf, 0x3c);
    }
    ~StepAttention() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    StepAttention(const StepAttention&) = delete;
    StepAttention& operator=(const StepAttention&) = delete;
};

// Reads a buffer twice the last-level cache's size, so that a compute timed
// after it finds the cache it reads in memory, as a step does after its
// products have passed through.
double evict(std::vector<float>& spill) {
    double sum = 0;
    for (size_t i = 0; i < spill.size(); i += 16) sum += spill[i];
    return sum;
}

void BM_step_attention(benchmark::State& state) {
    const int threads = bench_ops::threads(static_cast<int>(state.range(0)));
    const auto type = static_cast<ggml_type>(state.range(1));
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&tp);
    ggml_backend_cpu_set_threadpool(cpu, pool);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    StepAttention ours(type, transcribe::AttentionKernel::best, cpu);
    if (ours.buf == nullptr) {
        state.SkipWithError("no buffer");
        ggml_backend_free(cpu);
        ggml_threadpool_free(pool);
        return;
    }
    std::vector<float> spill(size_t{32} << 20, 1.0f);  // 128 MB
    double kept = 0;
    std::vector<double> times;
    for (auto _ : state) {
        for (int i = 0; i < kRounds * kRepeats + 2; ++i) {
            kept += evict(spill);
            const double t0 = bench_ops::seconds_on(CLOCK_MONOTONIC);
            ggml_backend_graph_compute(cpu, ours.graph);
            if (i >= 2) times.push_back(bench_ops::seconds_on(CLOCK_MONOTONIC) - t0);
        }
    }
    benchmark::DoNotOptimize(kept);
    ggml_backend_free(cpu);
    ggml_threadpool_free(pool);
    std::sort(times.begin(), times.end());
    const double best = times.front(), median = times[times.size() / 2];
    const double bandwidth = read_bandwidth(threads);
    const double floor_s = ours.cache_bytes / bandwidth;
    state.counters["best_ms"] = best * 1e3;
    state.counters["median_ms"] = median * 1e3;
    state.counters["floor_ms"] = floor_s * 1e3;
    std::printf(
        "step cross-attention %s cache, %d threads (%s): best %.3f ms, median %.3f ms | %.1f MB of keys and "
        "values at %.1f GB/s read = %.3f ms floor | best/floor %.2f, median/floor %.2f\n",
        ggml_type_name(type), threads, bench_ops::machine().c_str(), best * 1e3, median * 1e3,
        ours.cache_bytes / 1e6, bandwidth / 1e9, floor_s * 1e3, best / floor_s, median / floor_s);
}

void BM_step_products(benchmark::State& state) {
    const int threads = bench_ops::threads(static_cast<int>(state.range(0)));
    const auto type = static_cast<ggml_type>(state.range(1));
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Without a pool of its own the back end starts and ends threads for
    // every compute, whose cost would swamp products of a few microseconds.
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&tp);
    ggml_backend_cpu_set_threadpool(cpu, pool);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    StepProducts ours(type, cpu);
    std::unique_ptr<StepProducts> portable;
    {
        const transcribe_test::ScopedEnv held(transcribe::env::kCpuKernels, "portable");
        portable = std::make_unique<StepProducts>(type, cpu);
    }
    if (ours.buf == nullptr || portable->buf == nullptr) {
        state.SkipWithError("no buffer");
        ggml_backend_free(cpu);
        ggml_threadpool_free(pool);
        return;
    }
    auto timed = [&](StepProducts& s) {
        const double t0 = bench_ops::seconds_on(CLOCK_MONOTONIC);
        for (int i = 0; i < kRepeats; ++i) ggml_backend_graph_compute(cpu, s.graph);
        return (bench_ops::seconds_on(CLOCK_MONOTONIC) - t0) / kRepeats;
    };
    double best_ours = 1e9, best_portable = 1e9;
    for (auto _ : state) {
        timed(ours);  // first touch of the outputs and the pool's threads
        timed(*portable);
        for (int r = 0; r < kRounds; ++r) {
            best_ours = std::min(best_ours, timed(ours));
            best_portable = std::min(best_portable, timed(*portable));
        }
    }
    ggml_backend_free(cpu);
    ggml_threadpool_free(pool);
    const double bandwidth = read_bandwidth(threads);
    const double floor_s = ours.weight_bytes / bandwidth;
    state.counters["ours_ms"] = best_ours * 1e3;
    state.counters["portable_ms"] = best_portable * 1e3;
    state.counters["floor_ms"] = floor_s * 1e3;
    std::printf(
        "step products %s, %d threads (%s): ours %.3f ms, row by row %.3f ms (%.2fx) | %.1f MB of weights at "
        "%.1f GB/s read = %.3f ms floor | ours/floor %.2f, row by row/floor %.2f\n",
        ggml_type_name(type), threads, bench_ops::machine().c_str(), best_ours * 1e3, best_portable * 1e3,
        best_portable / best_ours, ours.weight_bytes / 1e6, bandwidth / 1e9, floor_s * 1e3,
        best_ours / floor_s, best_portable / floor_s);
}

// A one-row attention of `heads` heads of 64 over `keys` F16 cache positions
// (the first `open` of them unmasked, all where 0, as a step's
// self-attention keeps its few keys at the front of its span) and the Q5_K
// product over its output, per layer, with the product merging the
// attention's blocks itself (fused) or the attention's own merge node kept
// before it.
struct MergedAttention {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* mask = nullptr;

    MergedAttention(int64_t heads, int64_t keys, int64_t open, bool fused, ggml_backend_t cpu) {
        constexpr int kLayers = 8;
        const int64_t head = 64, d = heads * head;
        ggml_init_params p{};
        p.mem_size = (10 * kLayers + 8) * ggml_tensor_overhead() + ggml_graph_overhead();
        p.no_alloc = true;
        ctx = ggml_init(p);
        graph = ggml_new_graph(ctx);
        mask = open > 0 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F16, keys, 1) : nullptr;
        for (int layer = 0; layer < kLayers; ++layer) {
            ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, head, 1, heads);
            ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, head, keys, heads);
            ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, head, keys, heads);
            ggml_tensor* merged = transcribe::flash_attention(ctx, q, k, v, mask, 0.125f);
            if (!fused) ggml_set_output(merged);
            ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q5_K, d, d);
            ggml_build_forward_expand(graph,
                                      transcribe::mul_mat_w(ctx, w, ggml_reshape_2d(ctx, merged, d, 1)));
        }
        buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        if (buf != nullptr) ggml_backend_buffer_clear(buf, 0x3c);
        if (buf != nullptr && mask != nullptr) {
            std::vector<ggml_fp16_t> row(static_cast<size_t>(keys), ggml_fp32_to_fp16(-INFINITY));
            std::fill_n(row.begin(), std::min(open, keys), ggml_fp32_to_fp16(0.0f));
            ggml_backend_tensor_set(mask, row.data(), 0, row.size() * sizeof(ggml_fp16_t));
        }
    }
    ~MergedAttention() {
        if (buf != nullptr) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    MergedAttention(const MergedAttention&) = delete;
    MergedAttention& operator=(const MergedAttention&) = delete;
};

// The fused merge against the merge node, in alternating rounds, on ggml's
// threads or (pool 1) on one ggml thread with the helper pool, as a busy
// machine runs a step.
void BM_merged_attention(benchmark::State& state) {
    const int threads = bench_ops::threads(static_cast<int>(state.range(0)));
    const int64_t heads = state.range(1), keys = state.range(2);
    const int64_t open = state.range(3);
    const bool on_pool = state.range(4) != 0;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    const int ggml_threads = on_pool ? 1 : threads;
    ggml_threadpool_params tp = ggml_threadpool_params_default(ggml_threads);
    ggml_threadpool* pool = ggml_threadpool_new(&tp);
    ggml_backend_cpu_set_threadpool(cpu, pool);
    ggml_backend_cpu_set_n_threads(cpu, ggml_threads);
    transcribe::WorkPool helpers(threads - 1);
    const transcribe::WorkPoolScope scope(on_pool ? &helpers : nullptr);
    MergedAttention fused(heads, keys, open, true, cpu), apart(heads, keys, open, false, cpu);
    if (fused.buf == nullptr || apart.buf == nullptr) {
        state.SkipWithError("no buffer");
        ggml_backend_free(cpu);
        ggml_threadpool_free(pool);
        return;
    }
    auto timed = [&](MergedAttention& m) {
        const double t0 = bench_ops::seconds_on(CLOCK_MONOTONIC);
        for (int i = 0; i < kRepeats; ++i) ggml_backend_graph_compute(cpu, m.graph);
        return (bench_ops::seconds_on(CLOCK_MONOTONIC) - t0) / kRepeats;
    };
    std::vector<double> t_fused, t_apart;
    for (auto _ : state) {
        timed(fused);
        timed(apart);
        for (int r = 0; r < 4 * kRounds; ++r) {
            t_fused.push_back(timed(fused));
            t_apart.push_back(timed(apart));
        }
    }
    ggml_backend_free(cpu);
    ggml_threadpool_free(pool);
    std::sort(t_fused.begin(), t_fused.end());
    std::sort(t_apart.begin(), t_apart.end());
    const double f = t_fused[t_fused.size() / 2], a = t_apart[t_apart.size() / 2];
    state.counters["fused_ms"] = f * 1e3;
    state.counters["apart_ms"] = a * 1e3;
    std::printf(
        "8 attentions of %lld heads over %lld keys (%lld open) into Q5_K products, %d threads%s (%s): merged "
        "in the product %.3f ms, merge node %.3f ms (median of rounds; least %.3f, %.3f) | apart/fused %.3f\n",
        static_cast<long long>(heads), static_cast<long long>(keys),
        static_cast<long long>(open > 0 ? open : keys), threads, on_pool ? " on the pool" : "",
        bench_ops::machine().c_str(), f * 1e3, a * 1e3, t_fused.front() * 1e3, t_apart.front() * 1e3, a / f);
}

// The step's nodes on ggml's threads against one ggml thread with the helper
// pool of as many threads, as a busy machine runs a step, in alternating
// rounds on an idle one: the vocabulary's product, the d x d products, the
// feed-forward's and the cross-attentions (nodes 0 to 3), F32 or Q5_K.
void BM_pooled_step_nodes(benchmark::State& state) {
    const int threads = bench_ops::threads(static_cast<int>(state.range(0)));
    const auto type = static_cast<ggml_type>(state.range(1));
    const int nodes = static_cast<int>(state.range(2));
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // As a session's pool: a thread without work blocks at once, so that
    // ggml's threads left out of a pooled graph never spin beside the pool.
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    tp.poll = 0;
    ggml_threadpool* pool = ggml_threadpool_new(&tp);
    ggml_backend_cpu_set_threadpool(cpu, pool);
    transcribe::WorkPool helpers(threads - 1);
    std::unique_ptr<StepProducts> products;
    std::unique_ptr<StepAttention> attention;
    static const char* const kNodes[] = {"vocabulary product", "d x d products", "feed-forward products",
                                         "cross-attentions"};
    if (nodes < 3)
        products = std::make_unique<StepProducts>(type, cpu, static_cast<StepShapes>(nodes + 1));
    else
        attention = std::make_unique<StepAttention>(type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16,
                                                    transcribe::AttentionKernel::best, cpu);
    ggml_cgraph* graph = products != nullptr ? products->graph : attention->graph;
    if ((products != nullptr ? products->buf : attention->buf) == nullptr) {
        state.SkipWithError("no buffer");
        ggml_backend_free(cpu);
        ggml_threadpool_free(pool);
        return;
    }
    std::vector<float> spill(size_t{32} << 20, 1.0f);  // 128 MB, as in step_attention
    double kept = 0;
    auto timed = [&](bool on_pool) {
        ggml_backend_cpu_set_n_threads(cpu, on_pool ? 1 : threads);
        const transcribe::WorkPoolScope scope(on_pool ? &helpers : nullptr);
        // The short slice a pooled graph's caller runs with, as the pool's workers do.
        std::optional<transcribe::ThreadSliceScope> slice;
        if (on_pool) slice.emplace(transcribe::kComputeSliceNs);
        double sum = 0;
        for (int i = 0; i < kRepeats; ++i) {
            if (attention != nullptr) kept += evict(spill);
            const double t0 = bench_ops::seconds_on(CLOCK_MONOTONIC);
            ggml_backend_graph_compute(cpu, graph);
            sum += bench_ops::seconds_on(CLOCK_MONOTONIC) - t0;
        }
        return sum / kRepeats;
    };
    std::vector<double> t_threads, t_pool;
    for (auto _ : state) {
        timed(false);
        timed(true);
        for (int r = 0; r < 4 * kRounds; ++r) {
            t_threads.push_back(timed(false));
            t_pool.push_back(timed(true));
        }
    }
    benchmark::DoNotOptimize(kept);
    ggml_backend_free(cpu);
    ggml_threadpool_free(pool);
    std::sort(t_threads.begin(), t_threads.end());
    std::sort(t_pool.begin(), t_pool.end());
    const double a = t_threads[t_threads.size() / 2], b = t_pool[t_pool.size() / 2];
    state.counters["threads_ms"] = a * 1e3;
    state.counters["pool_ms"] = b * 1e3;
    std::printf(
        "step %s %s, %d threads (%s): ggml's threads %.3f ms, the pool %.3f ms (median of rounds; least %.3f, "
        "%.3f) | pool/threads %.3f\n",
        kNodes[nodes], ggml_type_name(type), threads, bench_ops::machine().c_str(), a * 1e3, b * 1e3,
        t_threads.front() * 1e3, t_pool.front() * 1e3, b / a);
}

}  // namespace

BENCHMARK(BM_merged_attention)
    ->Name("merged_attention")
    ->ArgNames({"threads", "heads", "keys", "open", "pool"})
    ->ArgsProduct({{6}, {8, 20}, {64, 192, 256, 320, 1500}, {0}, {0, 1}})
    ->ArgsProduct({{6}, {8, 20}, {256, 448}, {20}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_step_products)
    ->Name("step_products")
    ->ArgNames({"threads", "type"})
    ->Args({1, GGML_TYPE_F32})
    ->Args({6, GGML_TYPE_F32})
    ->Args({1, GGML_TYPE_Q5_K})
    ->Args({6, GGML_TYPE_Q5_K})
    ->Args({1, GGML_TYPE_Q8_0})
    ->Args({6, GGML_TYPE_Q8_0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_pooled_step_nodes)
    ->Name("pooled_step_nodes")
    ->ArgNames({"threads", "type", "nodes"})
    ->ArgsProduct({{6}, {GGML_TYPE_F32, GGML_TYPE_Q5_K}, {0, 1, 2, 3}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_step_attention)
    ->Name("step_attention")
    ->ArgNames({"threads", "type"})
    ->Args({1, GGML_TYPE_F32})
    ->Args({6, GGML_TYPE_F32})
    ->Args({1, GGML_TYPE_F16})
    ->Args({6, GGML_TYPE_F16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
