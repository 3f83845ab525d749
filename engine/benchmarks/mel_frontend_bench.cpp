// Mel features of 30 s of 16 kHz audio: the mixed-radix DFT path (whisper's 400-point
// transform) and the power-of-two FFT path, on one and on eight threads.
#include <benchmark/benchmark.h>

#include <random>

#include "engine/core/features/mel_frontend.h"

namespace {

std::vector<float> thirty_seconds() {
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> x(480000);
    for (auto& v : x) v = dist(rng);
    return x;
}

transcribe::MelFrontendConfig config_for(int64_t n_fft, int64_t n_mels) {
    transcribe::MelFrontendConfig c;
    c.n_fft = static_cast<int32_t>(n_fft);
    c.num_mels = static_cast<int32_t>(n_mels);
    c.win_length = 400;
    if (n_fft == 400) {  // whisper's settings
        c.pre_emphasis = 0.0f;
        c.window = "hann_periodic";
        c.normalize = "per_utterance";
    }
    return c;
}

// Arguments: n_fft, mel bands, threads.
void BM_MelFrontend(benchmark::State& state) {
    const transcribe::MelFrontend fe(config_for(state.range(0), state.range(1)));
    const std::vector<float> x = thirty_seconds();
    std::vector<float> features;
    int32_t n_mels = 0, n_frames = 0;
    for (auto _ : state) {
        const int32_t status = fe.compute(x.data(), x.size(), &features, &n_mels, &n_frames,
                                          static_cast<int32_t>(state.range(2)));
        if (status != 0) state.SkipWithError("compute failed");
        benchmark::DoNotOptimize(features.data());
    }
    state.counters["frames"] = n_frames;
}

BENCHMARK(BM_MelFrontend)
    ->ArgNames({"n_fft", "mels", "threads"})
    ->Args({400, 80, 1})
    ->Args({400, 80, 8})
    ->Args({400, 128, 1})
    ->Args({400, 128, 8})
    ->Args({512, 128, 1})
    ->Args({512, 128, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
