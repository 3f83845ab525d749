// Storing a five-second dictation take, which the engine waits for before it
// hears the take: its WAV file alone, and the whole store (the file, then
// the recording and its transcription job in one commit). What the second
// adds to the first is the commit, its file syncs above all.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "core/jobs/job.h"
#include "vault/vault.h"
#include "vault/wav.h"

namespace fs = std::filesystem;
using namespace kelo::vault;

namespace {

constexpr std::size_t kTakeSamples = 5 * 16000;

// A benchmark's library folder, removed when the benchmark ends.
struct BenchFolder {
    fs::path root = fs::temp_directory_path() / ("kelo-store-bench-" + new_uuid());
    BenchFolder() { fs::remove_all(root); }
    ~BenchFolder() { fs::remove_all(root); }
};

std::vector<float> take() {
    std::vector<float> samples(kTakeSamples);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.25f * static_cast<float>(static_cast<int>(i % 200) - 100) / 100.0f;
    return samples;
}

void BM_take_wav(benchmark::State& state) {
    BenchFolder folder;
    fs::create_directories(folder.root);
    const std::vector<float> samples = take();
    std::int64_t n = 0;
    for (auto _ : state) {
        // A new file each time, as the store writes one.
        const fs::path file = folder.root / ("take-" + std::to_string(n++) + ".wav");
        if (auto written = write_new_dictation_wav(file, samples); !written) {
            state.SkipWithError(written.error().display().c_str());
            return;
        }
    }
}
BENCHMARK(BM_take_wav)->Unit(benchmark::kMillisecond);

void BM_take_store(benchmark::State& state) {
    BenchFolder folder;
    auto vault = Vault::open(folder.root / "vault.sqlite3", folder.root);
    if (!vault) {
        state.SkipWithError(vault.error().display().c_str());
        return;
    }
    const std::vector<float> samples = take();
    std::int64_t n = 0;
    for (auto _ : state) {
        Recording rec;
        rec.id = new_uuid();
        rec.created_at = 1'700'000'000'000 + n++;
        rec.duration_ms = 5000;
        rec.audio_filepath = "recordings/" + rec.id + ".wav";
        kelo::jobs::Job job;
        job.id = new_uuid();
        job.recording_id = rec.id;
        job.created_at = rec.created_at;
        (void)job.start(rec.created_at);
        if (auto stored = (*vault)->insert_recording_with_job(rec, samples, job); !stored) {
            state.SkipWithError(stored.error().display().c_str());
            return;
        }
    }
}
BENCHMARK(BM_take_store)->Unit(benchmark::kMillisecond);

}  // namespace
