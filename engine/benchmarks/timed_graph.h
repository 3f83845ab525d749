// One graph computed once per benchmark iteration, for the benchmarks that
// time single nodes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace timed_graph {

// Computes out's graph once per benchmark iteration on a persistent pool of threads threads.
inline void compute_timed(benchmark::State& state, ggml_context* ctx, ggml_tensor* out, int threads) {
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    ggml_threadpool_params tp = ggml_threadpool_params_default(threads);
    ggml_threadpool* pool = ggml_threadpool_new(&tp);
    ggml_cplan plan = ggml_graph_plan(graph, threads, pool);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        if (ggml_graph_compute(graph, &plan) != GGML_STATUS_SUCCESS) state.SkipWithError("compute failed");
        benchmark::DoNotOptimize(out->data);
    }
    ggml_threadpool_free(pool);
}

}  // namespace timed_graph
