// Q5_K weights times many columns through the integer product (their 5-bit
// quants laid out at load, the columns quantised to 8 bits in the graph),
// beside the blocked F32 product over the F16 copies the weights took before
// and over F32 weights, on whisper-base's encoder shapes; Q8_0 weights the
// same way in 16 bits on whisper-base's, parakeet's and qwen3-asr's. One thread by
// default, timed over the caller's CPU time so that a busy machine leaves
// the rates alone (KELO_BENCH_THREADS=n: n threads over the wall clock).
// Rates count 2·K·M·N operations, the columns' quantisation timed with the
// product; beside them the largest error of the integer product against
// the dequantised weights' F32 product, in double.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/runtime/integer_weights.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Shape {
    const char* what;
    int64_t k, m, n;
};

// Seconds of the best of five products w·x (the engine's product for w's
// type; a Q5_K weight with its integer layout) on n_threads, and the output.
double product_seconds(ggml_type type, const std::vector<float>& weights, const std::vector<float>& x,
                       const Shape& s, int n_threads, std::vector<float>* out) {
    ggml_init_params p{};
    p.mem_size = 8 * ggml_tensor_overhead() + ggml_graph_overhead();
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, s.k, s.m);
    ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, s.n);
    ggml_tensor* layout =
        type == GGML_TYPE_Q5_K || type == GGML_TYPE_Q8_0
            ? ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(transcribe::integer_layout_bytes(w)))
            : nullptr;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<uint8_t> raw(ggml_row_size(type, s.k) * static_cast<size_t>(s.m));
    ggml_quantize_chunk(type, weights.data(), raw.data(), 0, s.m, s.k, nullptr);
    ggml_backend_tensor_set(w, raw.data(), 0, raw.size());
    ggml_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
    if (layout != nullptr) {
        std::vector<uint8_t> packed(ggml_nbytes(layout));
        transcribe::lay_out_integer_rows(w, raw.data(), 0, s.m, packed.data());
        ggml_backend_tensor_set(layout, packed.data(), 0, packed.size());
        transcribe::attach_integer_layout(w, layout);
    }
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_tensor* y = transcribe::mul_mat_w(ctx, w, xt);
    ggml_build_forward_expand(graph, y);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(alloc, graph);
    ggml_backend_cpu_set_n_threads(cpu, n_threads);
    ggml_backend_graph_compute(cpu, graph);
    const clockid_t clock = n_threads == 1 ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double t0 = bench_ops::seconds_on(clock);
        ggml_backend_graph_compute(cpu, graph);
        best = std::min(best, bench_ops::seconds_on(clock) - t0);
    }
    if (out != nullptr) {
        out->resize(static_cast<size_t>(s.m * s.n));
        ggml_backend_tensor_get(y, out->data(), 0, out->size() * sizeof(float));
    }
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return best;
}

// The largest difference of y (column-major, m rows) from the product of
// the weights as type rounds them, in double, over every 61st column; and
// the largest such output.
struct Error {
    double worst = 0, largest = 0;
};

Error against_dequantised(ggml_type type, const std::vector<float>& weights, const std::vector<float>& x,
                          const Shape& s, const std::vector<float>& y) {
    std::vector<uint8_t> raw(ggml_row_size(type, s.k) * static_cast<size_t>(s.m));
    std::vector<float> dequantised(weights.size());
    ggml_quantize_chunk(type, weights.data(), raw.data(), 0, s.m, s.k, nullptr);
    ggml_get_type_traits(type)->to_float(raw.data(), dequantised.data(), s.m * s.k);
    Error e;
    for (int64_t j = 0; j < s.n; j += 61)
        for (int64_t r = 0; r < s.m; ++r) {
            double sum = 0;
            for (int64_t i = 0; i < s.k; ++i)
                sum += double(dequantised[r * s.k + i]) * x[static_cast<size_t>(j * s.k + i)];
            e.worst = std::max(e.worst, std::fabs(sum - y[static_cast<size_t>(j * s.m + r)]));
            e.largest = std::max(e.largest, std::fabs(sum));
        }
    return e;
}

// Each shape with the weights of its type: Q5_K on whisper-base's encoder
// shapes (1500 columns), Q8_0 on them and on parakeet's and qwen3-asr's over
// 30 s (375).
void BM_integer_products(benchmark::State& state) {
    const int threads = bench_ops::threads(1);
    const struct {
        ggml_type type;
        Shape shape;
    } rows[] = {
        {GGML_TYPE_Q5_K, {"whisper-base q, k, v, out (512 -> 512)", 512, 512, 1500}},
        {GGML_TYPE_Q5_K, {"whisper-base feed-forward in (512 -> 2048)", 512, 2048, 1500}},
        {GGML_TYPE_Q5_K, {"whisper-base feed-forward out (2048 -> 512)", 2048, 512, 1500}},
        {GGML_TYPE_Q8_0, {"whisper-base q, k, v, out (512 -> 512)", 512, 512, 1500}},
        {GGML_TYPE_Q8_0, {"whisper-base feed-forward in (512 -> 2048)", 512, 2048, 1500}},
        {GGML_TYPE_Q8_0, {"whisper-base feed-forward out (2048 -> 512)", 2048, 512, 1500}},
        {GGML_TYPE_Q8_0, {"parakeet attention (1024 -> 1024)", 1024, 1024, 375}},
        {GGML_TYPE_Q8_0, {"parakeet feed-forward in (1024 -> 4096)", 1024, 4096, 375}},
        {GGML_TYPE_Q8_0, {"parakeet feed-forward out (4096 -> 1024)", 4096, 1024, 375}},
        {GGML_TYPE_Q8_0, {"qwen3-asr attention (896 -> 896)", 896, 896, 375}},
        {GGML_TYPE_Q8_0, {"qwen3-asr feed-forward in (896 -> 3584)", 896, 3584, 375}},
        {GGML_TYPE_Q8_0, {"qwen3-asr feed-forward out (3584 -> 896)", 3584, 896, 375}},
    };
    for (auto _ : state) {
        std::printf("%d thread%s, %s\n", threads, threads == 1 ? "" : "s", bench_ops::machine().c_str());
        for (const auto& row : rows) {
            const Shape& s = row.shape;
            std::mt19937 rng(7);
            std::normal_distribution<float> normal(0.0f, 1.0f);
            std::vector<float> weights(static_cast<size_t>(s.k * s.m)), x(static_cast<size_t>(s.k * s.n));
            for (float& v : weights) v = 0.05f * normal(rng);
            for (float& v : x) v = normal(rng);
            const double gflop = 2e-9 * static_cast<double>(s.k * s.m * s.n);
            const double f32 = gflop / product_seconds(GGML_TYPE_F32, weights, x, s, threads, nullptr);
            const double f16 = gflop / product_seconds(GGML_TYPE_F16, weights, x, s, threads, nullptr);
            std::vector<float> y;
            const double integer = gflop / product_seconds(row.type, weights, x, s, threads, &y);
            const Error e = against_dequantised(row.type, weights, x, s, y);
            std::printf(
                "%-46s F32 %6.1f GFLOP/s, F16 copies %6.1f, %s integer %6.1f (%.2fx the F16 copies); "
                "max error %.2e of outputs up to %.2f\n",
                s.what, f32, f16, ggml_type_name(row.type), integer, integer / f16, e.worst, e.largest);
        }
    }
}

BENCHMARK(BM_integer_products)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
