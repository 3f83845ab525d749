// Qwen3-ASR's convolution front on 30 s of audio (three stride-2 3x3
// convolutions with bias and exact GELU, 480 channels, 30 chunks of 100 frames
// by 128 mels, F32 kernels): ggml's conv_2d followed by separate bias and GELU
// passes and a permute for the projection, against the channel-innermost
// conv_s2 nodes with kernels arranged at load. Both in one process, so that
// a shared machine's load weighs on both alike.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/core/nn/conv_s2.h"
#include "engine/core/nn/gelu.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

constexpr int64_t kC = 480, kW = 100, kM = 128, kN = 30;

struct Front {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_context* wctx = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    ggml_tensor* k[3] = {};
    ggml_tensor* b[3] = {};
    transcribe::ConvS2KernelPack pack;
    ggml_tensor* arranged[3] = {};

    Front() {
        ggml_init_params p{};
        p.mem_size = 16 * ggml_tensor_overhead();
        p.no_alloc = true;
        wctx = ggml_init(p);
        for (int i = 0; i < 3; ++i) {
            k[i] = ggml_new_tensor_4d(wctx, GGML_TYPE_F32, 3, 3, i == 0 ? 1 : kC, kC);
            b[i] = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, kC);
        }
        wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < 3; ++i) {
            std::vector<float> v(static_cast<size_t>(ggml_nelements(k[i])));
            const float scale = i == 0 ? 0.33f : 1.0f / 66.0f;
            for (float& x : v) x = scale * u(rng);
            ggml_backend_tensor_set(k[i], v.data(), 0, v.size() * sizeof(float));
            v.assign(kC, 0.0f);
            for (float& x : v) x = 0.02f * u(rng);
            ggml_backend_tensor_set(b[i], v.data(), 0, v.size() * sizeof(float));
            arranged[i] = k[i];
        }
        transcribe::arrange_conv_s2_kernels(cpu, transcribe::conv_s2_kernel_type(cpu, GGML_TYPE_F16),
                                            {&arranged[1], &arranged[2]}, pack, "bench");
    }
    ~Front() {
        pack.reset();
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
        ggml_backend_free(cpu);
    }
};

// [C x M3, W', N] from the mel chunks, either way.
ggml_tensor* build(ggml_context* ctx, const Front& f, ggml_tensor* x, bool channels_innermost) {
    if (channels_innermost) {
        x = transcribe::conv_s2_first(ctx, x, f.k[0], f.b[0], GGML_TYPE_F16);
        x = transcribe::conv_s2(ctx, x, f.arranged[1], f.b[1], GGML_TYPE_F16);
        return transcribe::conv_s2_by_channel(ctx, x, f.arranged[2], f.b[2]);
    }
    for (int i = 0; i < 3; ++i) {
        x = ggml_conv_2d(ctx, f.k[i], x, 2, 2, 1, 1, 1, 1);
        x = transcribe::gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_4d(ctx, f.b[i], 1, 1, kC, 1)));
    }
    const int64_t steps = x->ne[0], rows = x->ne[1], n = x->ne[3];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));
    return ggml_reshape_3d(ctx, x, kC * rows, steps, n);
}

void BM_conv_front(benchmark::State& state) {
    const bool ours = state.range(0) != 0;
    const int threads = bench_ops::threads(static_cast<int>(state.range(1)));
    Front f;
    ggml_backend_cpu_set_n_threads(f.cpu, threads);
    ggml_init_params p{};
    p.mem_size = 256 * ggml_tensor_overhead() + ggml_graph_overhead();
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kW, kM, 1, kN);
    ggml_set_input(mel);
    ggml_tensor* out = build(ctx, f, mel, ours);
    ggml_set_output(out);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(f.cpu));
    ggml_gallocr_alloc_graph(alloc, g);
    std::vector<float> m(static_cast<size_t>(kW * kM * kN));
    std::mt19937 rng(2);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (float& v : m) v = dist(rng);
    ggml_backend_tensor_set(mel, m.data(), 0, m.size() * sizeof(float));
    ggml_backend_graph_compute(f.cpu, g);  // touches the buffers' pages outside the timing
    for (auto _ : state) ggml_backend_graph_compute(f.cpu, g);
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
}

// The front's work outside its products: the first layer and the second's
// columns, and the second's bias and GELU and the third's columns, either as
// separate nodes (conv_s2_columns) or made into the columns by the node that
// makes their input (conv_s2_columns_of, as conv_s2 takes them).
void BM_conv_columns(benchmark::State& state) {
    const bool made = state.range(0) != 0;
    const int threads = bench_ops::threads(static_cast<int>(state.range(1)));
    Front f;
    ggml_backend_cpu_set_n_threads(f.cpu, threads);
    ggml_init_params p{};
    p.mem_size = 64 * ggml_tensor_overhead() + ggml_graph_overhead();
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kW, kM, 1, kN);
    ggml_tensor* sums = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kC, kW / 4, kM / 4, kN);
    ggml_set_input(mel);
    ggml_set_input(sums);
    const auto columns = made ? &transcribe::conv_s2_columns_of : &transcribe::conv_s2_columns;
    ggml_tensor* first = columns(ctx, transcribe::conv_s2_first(ctx, mel, f.k[0], f.b[0], GGML_TYPE_F16));
    ggml_tensor* second = columns(ctx, transcribe::bias_gelu_rows(ctx, sums, f.b[1], GGML_TYPE_F16));
    ggml_set_output(first);
    ggml_set_output(second);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, first);
    ggml_build_forward_expand(g, second);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(f.cpu));
    ggml_gallocr_alloc_graph(alloc, g);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (ggml_tensor* t : {mel, sums}) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (float& x : v) x = dist(rng);
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
    ggml_backend_graph_compute(f.cpu, g);
    for (auto _ : state) ggml_backend_graph_compute(f.cpu, g);
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
}

}  // namespace

BENCHMARK(BM_conv_front)
    ->Name("qwen3_asr_conv_front")
    ->ArgNames({"conv_s2", "threads"})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

BENCHMARK(BM_conv_columns)
    ->Name("qwen3_asr_conv_columns")
    ->ArgNames({"made", "threads"})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
