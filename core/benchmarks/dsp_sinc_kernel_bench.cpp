// The shared windowed-sinc kernel: building the table, the weights of one
// output (what the track resampler pays per output frame) and one output from
// cached weights (what the capture's conversion pays per output sample).
#include <benchmark/benchmark.h>

#include <array>

#include "core/dsp/sinc_kernel.h"

namespace {

using kelo::dsp::SincKernel;

void BM_BuildTable(benchmark::State& state) {
    for (auto _ : state) {
        SincKernel kernel(SincKernel::cutoff_for(16000.0 / 48000));
        benchmark::DoNotOptimize(kernel);
    }
}
BENCHMARK(BM_BuildTable)->Unit(benchmark::kMillisecond);

void BM_Weights(benchmark::State& state) {
    const SincKernel kernel(SincKernel::cutoff_for(48000.0 / 44100));
    std::array<float, SincKernel::kTaps> w{};
    double frac = 0.0;
    for (auto _ : state) {
        kernel.weights(frac, w);
        benchmark::DoNotOptimize(w.data());
        frac += 0.0918367;
        if (frac >= 1.0) frac -= 1.0;
    }
}
BENCHMARK(BM_Weights);

void BM_Apply(benchmark::State& state) {
    const SincKernel kernel(SincKernel::cutoff_for(16000.0 / 48000));
    std::array<float, SincKernel::kTaps> w{}, x{};
    kernel.weights(0.25, w);
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = static_cast<float>(j % 17) / 17.0f;
    for (auto _ : state) benchmark::DoNotOptimize(SincKernel::apply(w, x.data()));
}
BENCHMARK(BM_Apply);

}  // namespace
