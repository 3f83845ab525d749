// One live-caption update (snapshot from the capture, then one decode turn)
// at points of a 10-minute take. The decoder stand-in reads every sample it
// is given, so the time tracks the audio handled per update; it should stay
// flat once the take passes 25 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "app/dictation/dictation.h"

namespace kelo::dictation {
namespace {

constexpr std::size_t kRate = 16000;

// Sums the window, as a decoder would read it all.
class ReadingTranscriber : public recorder::LiveTranscriber {
public:
    Expected<std::string, CoreError> transcribe(std::span<const float> samples,
                                                const recorder::CancelFlag&) override {
        const float sum = std::accumulate(samples.begin(), samples.end(), 0.0f);
        benchmark::DoNotOptimize(sum);
        read += samples.size();
        return std::string("caption");
    }
    std::size_t read = 0;
};

const std::vector<float>& ten_minute_take() {
    static const std::vector<float> take = [] {
        std::vector<float> t(600 * kRate);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
        return t;
    }();
    return take;
}

void BM_LiveCaptionUpdate(benchmark::State& state) {
    const std::size_t seconds = static_cast<std::size_t>(state.range(0));
    const std::span<const float> take = std::span(ten_minute_take()).first(seconds * kRate);
    auto engine = std::make_shared<ReadingTranscriber>();
    LiveTranscriberSlot slot(engine);
    LiveCaption caption(true, [](std::string_view) {});
    caption.begin_take();
    for (auto _ : state) {
        caption.post_snapshot(take);
        caption.run_once(slot, false);
    }
    state.counters["decoded_samples_per_update"] =
        benchmark::Counter(static_cast<double>(engine->read) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LiveCaptionUpdate)->ArgName("take_s")->Arg(5)->Arg(20)->Arg(25)->Arg(60)->Arg(300)->Arg(600);

// For comparison: copying the whole take at each snapshot, which is what
// post_snapshot avoids by copying only the decode window.
void BM_WholeTakeCopy(benchmark::State& state) {
    const std::span<const float> take =
        std::span(ten_minute_take()).first(static_cast<std::size_t>(state.range(0)) * kRate);
    for (auto _ : state) {
        std::vector<float> copy(take.begin(), take.end());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_WholeTakeCopy)->ArgName("take_s")->Arg(25)->Arg(600);

}  // namespace
}  // namespace kelo::dictation
