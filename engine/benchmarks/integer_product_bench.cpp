// Q5_K weights times many columns through the integer product (their 5-bit
// quants laid out at load, the columns quantised to 8 bits in the graph),
// beside the blocked F32 product over the F16 copies the weights took before
// and over F32 weights, on whisper-base's encoder shapes; Q8_0 weights the
// same way in 16 bits on parakeet's and qwen3-asr's. One thread by
// default, timed over the caller's CPU time so that a busy machine leaves
// the rates alone (KELO_BENCH_THREADS=n: n threads over the wall clock).
// Rates count 2·K·M·N operations, the columns' quantisation timed with the
// product; beside them the largest error of the integer product against
// the dequantised weights' F32 product, in double, and on one thread the
// rate a Q8_0 kernel of the same form would reach.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// What Q8_0 weights would reach the same way: AVX2 has no unsigned-by-signed
// product of two signed bytes, so each k-step takes the weights' magnitudes
// and the columns' bytes with the weights' signs (vpsignb), and their pair
// sums (up to 2·127·127) leave no room to add a second k-step in 16 bits:
// vpmaddwd widens every step. A kernel of 16 rows by 3 columns over weights
// laid out as the Q5_K ones are, with one F32 scale per row and block and
// the columns' per block, timed over the product alone.
template <int R, int C>
__attribute__((target("avx2,fma"))) void q8_0_tile(const int8_t* w, const float* wd, const int8_t* x,
                                                   const float* xs, int64_t k, int64_t ldw, float* y,
                                                   int64_t ldy) {
    __m256 total[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) total[r][c] = _mm256_setzero_ps();
    const __m256i ones = _mm256_set1_epi16(1);
    for (int64_t b = 0; b < k / 32; ++b) {
        __m256i acc[R][C];
#pragma GCC unroll 8
        for (int step = 0; step < 8; ++step) {
            __m256i wv[R], mag[R];
            for (int r = 0; r < R; ++r) {
                wv[r] =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + r * ldw + (b * 8 + step) * 32));
                mag[r] = _mm256_sign_epi8(wv[r], wv[r]);
            }
            for (int c = 0; c < C; ++c) {
                int32_t four;
                std::memcpy(&four, x + c * k + b * 32 + step * 4, sizeof four);
                const __m256i a = _mm256_set1_epi32(four);
                for (int r = 0; r < R; ++r) {
                    const __m256i p =
                        _mm256_madd_epi16(_mm256_maddubs_epi16(mag[r], _mm256_sign_epi8(a, wv[r])), ones);
                    acc[r][c] = step == 0 ? p : _mm256_add_epi32(acc[r][c], p);
                    __asm__("" : "+x"(acc[r][c]));
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            const __m256 d = _mm256_loadu_ps(wd + (r * (k / 32) + b) * 8);
            for (int c = 0; c < C; ++c)
                total[r][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][c]),
                                              _mm256_mul_ps(d, _mm256_broadcast_ss(xs + c * (k / 32) + b)),
                                              total[r][c]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) _mm256_storeu_ps(y + c * ldy + 8 * r, total[r][c]);
}

double q8_0_probe_rate(const Shape& s) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(-127, 127);
    std::vector<int8_t> w(static_cast<size_t>(s.k * s.m)), x(static_cast<size_t>(s.k * s.n));
    for (int8_t& v : w) v = static_cast<int8_t>(byte(rng));
    for (int8_t& v : x) v = static_cast<int8_t>(byte(rng));
    std::vector<float> wd(static_cast<size_t>(s.m * s.k / 32), 0.01f),
        xs(static_cast<size_t>(s.n * s.k / 32), 0.02f);
    std::vector<float> y(static_cast<size_t>(s.m * s.n));
    const int64_t ldw = s.k * 8;  // a group of eight rows, k-major
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const double t0 = bench_ops::seconds_on(CLOCK_THREAD_CPUTIME_ID);
        for (int64_t j0 = 0; j0 < s.n; j0 += 48)
            for (int64_t g = 0; g < s.m / 8; g += 2)
                for (int64_t j = j0; j + 3 <= std::min(s.n, j0 + 48); j += 3)
                    q8_0_tile<2, 3>(w.data() + g * ldw, wd.data() + g * (s.k / 32) * 8, x.data() + j * s.k,
                                    xs.data() + j * (s.k / 32), s.k, ldw, y.data() + j * s.m + g * 8, s.m);
        best = std::min(best, bench_ops::seconds_on(CLOCK_THREAD_CPUTIME_ID) - t0);
    }
    return 2e-9 * static_cast<double>(s.k * s.m * (s.n / 3 * 3)) / best;
}

void BM_integer_products(benchmark::State& state) {
    const int threads = bench_ops::threads(1);
    const Shape shapes[] = {
        {"whisper-base q, k, v, out (512 -> 512)", 512, 512, 1500},
        {"whisper-base feed-forward in (512 -> 2048)", 512, 2048, 1500},
        {"whisper-base feed-forward out (2048 -> 512)", 2048, 512, 1500},
    };
    for (auto _ : state) {
        std::printf("%d thread%s, %s\n", threads, threads == 1 ? "" : "s", bench_ops::machine().c_str());
        for (const Shape& s : shapes) {
            std::mt19937 rng(7);
            std::normal_distribution<float> normal(0.0f, 1.0f);
            std::vector<float> weights(static_cast<size_t>(s.k * s.m)), x(static_cast<size_t>(s.k * s.n));
            for (float& v : weights) v = 0.05f * normal(rng);
            for (float& v : x) v = normal(rng);
            const double gflop = 2e-9 * static_cast<double>(s.k * s.m * s.n);
            std::vector<float> y;
            const double f32 = gflop / product_seconds(GGML_TYPE_F32, weights, x, s, threads, nullptr);
            const double f16 = gflop / product_seconds(GGML_TYPE_F16, weights, x, s, threads, nullptr);
            const double q5k = gflop / product_seconds(GGML_TYPE_Q5_K, weights, x, s, threads, &y);

            std::vector<uint8_t> raw(ggml_row_size(GGML_TYPE_Q5_K, s.k) * static_cast<size_t>(s.m));
            std::vector<float> dequantised(weights.size());
            ggml_quantize_chunk(GGML_TYPE_Q5_K, weights.data(), raw.data(), 0, s.m, s.k, nullptr);
            ggml_get_type_traits(GGML_TYPE_Q5_K)->to_float(raw.data(), dequantised.data(), s.m * s.k);
            double worst = 0, largest = 0;
            for (int64_t j = 0; j < s.n; j += 61)
                for (int64_t r = 0; r < s.m; ++r) {
                    double sum = 0;
                    for (int64_t i = 0; i < s.k; ++i)
                        sum += double(dequantised[r * s.k + i]) * x[static_cast<size_t>(j * s.k + i)];
                    worst = std::max(worst, std::fabs(sum - y[static_cast<size_t>(j * s.m + r)]));
                    largest = std::max(largest, std::fabs(sum));
                }
            std::printf(
                "%-46s F32 %6.1f GFLOP/s, F16 copies %6.1f, Q5_K integer %6.1f (%.2fx the F16 copies); "
                "max error %.2e of outputs up to %.2f\n",
                s.what, f32, f16, q5k, q5k / f16, worst, largest);
            if (threads == 1)
                std::printf("  a Q8_0 kernel of the same form (sign trick, no columns' pass): %.1f GFLOP/s\n",
                            q8_0_probe_rate(s));
        }
    }
}

BENCHMARK(BM_integer_products)->Iterations(1)->Unit(benchmark::kSecond);

// Q8_0 weights through the integer product in 16 bits (the quants widened
// at load, the columns quantised to 16 bits in the graph) beside the F32
// product and the F16 copies Q8_0 weights took before, on parakeet's and
// qwen3-asr's encoder shapes over 30 s (375 columns), on one thread.
void BM_q8_0_integer_products(benchmark::State& state) {
    const Shape shapes[] = {
        {"parakeet attention (1024 -> 1024)", 1024, 1024, 375},
        {"parakeet feed-forward in (1024 -> 4096)", 1024, 4096, 375},
        {"parakeet feed-forward out (4096 -> 1024)", 4096, 1024, 375},
        {"qwen3-asr attention (896 -> 896)", 896, 896, 375},
        {"qwen3-asr feed-forward in (896 -> 3584)", 896, 3584, 375},
        {"qwen3-asr feed-forward out (3584 -> 896)", 3584, 896, 375},
    };
    for (auto _ : state) {
        std::printf("1 thread, %s\n", bench_ops::machine().c_str());
        for (const Shape& s : shapes) {
            std::mt19937 rng(7);
            std::normal_distribution<float> normal(0.0f, 1.0f);
            std::vector<float> weights(static_cast<size_t>(s.k * s.m)), x(static_cast<size_t>(s.k * s.n));
            for (float& v : weights) v = 0.05f * normal(rng);
            for (float& v : x) v = normal(rng);
            const double gflop = 2e-9 * static_cast<double>(s.k * s.m * s.n);
            const double f32 = gflop / product_seconds(GGML_TYPE_F32, weights, x, s, 1, nullptr);
            const double f16 = gflop / product_seconds(GGML_TYPE_F16, weights, x, s, 1, nullptr);
            std::vector<float> y;
            const double q8 = gflop / product_seconds(GGML_TYPE_Q8_0, weights, x, s, 1, &y);
            std::vector<uint8_t> raw(ggml_row_size(GGML_TYPE_Q8_0, s.k) * static_cast<size_t>(s.m));
            ggml_quantize_chunk(GGML_TYPE_Q8_0, weights.data(), raw.data(), 0, s.m, s.k, nullptr);
            std::vector<float> dequantised(weights.size());
            ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(raw.data(), dequantised.data(), s.m * s.k);
            double worst = 0, largest = 0;
            for (int64_t j = 0; j < s.n; j += 37)
                for (int64_t r = 0; r < s.m; ++r) {
                    double sum = 0;
                    for (int64_t i = 0; i < s.k; ++i)
                        sum += double(dequantised[r * s.k + i]) * x[static_cast<size_t>(j * s.k + i)];
                    worst = std::max(worst, std::fabs(sum - y[static_cast<size_t>(j * s.m + r)]));
                    largest = std::max(largest, std::fabs(sum));
                }
            std::printf(
                "%-42s F32 %6.1f GFLOP/s, F16 copies %6.1f, Q8_0 integer %6.1f (%.2fx the F16 copies); "
                "max error %.2e of outputs up to %.2f\n",
                s.what, f32, f16, q8, q8 / f16, worst, largest);
        }
    }
}

BENCHMARK(BM_q8_0_integer_products)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
