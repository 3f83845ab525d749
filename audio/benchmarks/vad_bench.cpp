// The detector over one minute of speech and pauses, one 32 ms chunk at a
// time as a take is trimmed. "realtime" is seconds of audio judged per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "audio/vad/silero_vad.h"
#include "core/dsp/speech_trim.h"
#include "support/vad_speech.h"

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kSeconds = 60;

// Sentences separated by a second of room tone, repeated to fill a minute.
std::vector<float> one_minute() {
    const auto sentence = kelo::test_audio::spoken(
        "Kelo turns what you say into text on your own machine. Nothing leaves the computer.");
    std::vector<float> out = kelo::test_audio::room_tone(kSeconds * kRate, 0.0005, 5);
    for (std::size_t at = kRate; at + sentence.size() <= out.size(); at += sentence.size() + kRate)
        for (std::size_t i = 0; i < sentence.size(); ++i) out[at + i] += sentence[i];
    return out;
}

// Counts each iteration as a minute of audio judged.
void count_minutes(benchmark::State& state) {
    state.counters["realtime"] =
        benchmark::Counter(static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SileroVadOneMinute(benchmark::State& state) {
    const auto audio = one_minute();
    auto detector = kelo::SileroVad::create();
    if (!detector.available()) return state.SkipWithError(detector.unavailable_reason().c_str());
    const std::span<const float> all(audio);
    std::size_t speech_chunks = 0;
    for (auto _ : state) {
        detector.reset();
        speech_chunks = 0;
        for (std::size_t from = 0; from < all.size(); from += kelo::dsp::kVadChunk) {
            const auto chunk = all.subspan(from, std::min(kelo::dsp::kVadChunk, all.size() - from));
            speech_chunks += detector.is_speech(chunk).value_or(false);
        }
        benchmark::DoNotOptimize(speech_chunks);
    }
    count_minutes(state);
    state.counters["speech_share"] =
        static_cast<double>(speech_chunks) / static_cast<double>(all.size() / kelo::dsp::kVadChunk);
}
BENCHMARK(BM_SileroVadOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole trim of a one-minute take, as the recorder runs it at stop.
void BM_TrimOneMinuteTake(benchmark::State& state) {
    const auto audio = one_minute();
    auto detector = kelo::SileroVad::create();
    if (!detector.available()) return state.SkipWithError(detector.unavailable_reason().c_str());
    for (auto _ : state) {
        auto speech = kelo::dsp::trim_to_speech(audio, detector);
        benchmark::DoNotOptimize(speech);
    }
    count_minutes(state);
}
BENCHMARK(BM_TrimOneMinuteTake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
