// One whisper model, one input and one seed give one result: on any thread
// count, and from one process to the next while each graph's thread count is
// chosen by timing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/runtime/thread_governor.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/run_outcome.h"
#include "engine/testing/thread_sameness.h"
#include "engine/testing/whisper_fixture.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

// A window of 1500 encoder frames: a decoder step's cross-attention reads
// more keys than ggml's flash node computes on one thread.
std::string write_model(const transcribe_test::TempDir& dir) {
    transcribe_test::GgufFixture f;
    engine_test::WhisperFixtureConfig config;
    config.max_source_positions = 1500;
    engine_test::fill_whisper_fixture(f, config);
    return f.write(dir.file("random.gguf"));
}

// Three seconds of a chirp over a hum.
std::vector<float> clip() {
    std::vector<float> pcm(48000);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const float t = static_cast<float>(i);
        pcm[i] = 0.3f * std::sin(0.03f * t + 2e-6f * t * t) + 0.05f * std::sin(0.9f * t);
    }
    return pcm;
}

// The result of one run on a session of n_threads (0: the default), with the
// windows' mean log-probabilities by their bits: they carry every bit of the
// decoder's sums, so arithmetic that moved shows there even where the text
// stays. Greedy decoding without the temperature fallback: random weights
// would fall back on every window, and six decodes a window made the test
// the slowest of the suite without reaching other arithmetic.
std::string run(const std::string& path, const std::vector<float>& pcm, int32_t n_threads) {
    return transcribe_test::on_fresh_session(path, n_threads, [&](transcribe_session* session) {
        transcribe_whisper_run_ext ext;
        transcribe_whisper_run_ext_init(&ext);
        ext.seed = 7;
        ext.temperature_inc = 0.0f;
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = "en";
        p.ext = &ext;
        const transcribe_status st =
            transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
        std::string out = transcribe_test::run_outcome(st, session);
        for (const auto& trace : static_cast<transcribe::whisper::WhisperSession*>(session)->chunk_traces) {
            uint32_t bits = 0;
            std::memcpy(&bits, &trace.avg_logprob, sizeof bits);
            out += "window " + std::to_string(bits) + " " + std::to_string(trace.temperature) + "\n";
        }
        return out;
    });
}

TEST(WhisperThreads, SameResultOnEveryThreadCountAndInEveryProcess) {
    transcribe_test::TempDir dir;
    const std::string path = write_model(dir);
    const std::vector<float> pcm = clip();

    // Processes first, while this one has no threads of its own.
    const std::vector<std::string> processes =
        transcribe_test::outcomes_in_processes([&] { return run(path, pcm, 0); });
    ASSERT_EQ(processes.size(), 3u);
    ASSERT_NE(processes[0].find("status 0\n"), std::string::npos) << processes[0];
    ASSERT_NE(processes[0].find("\nsegment "), std::string::npos) << "the run decoded nothing:\n"
                                                                  << processes[0];
    for (size_t i = 1; i < processes.size(); ++i)
        EXPECT_EQ(processes[i], processes[0]) << "process " << i << " differs from process 0";
    transcribe_test::expect_same_on_thread_counts([&](int32_t n) { return run(path, pcm, n); }, processes[0]);

    // As on a busy machine: each graph on the helper pool, those of the
    // engine's nodes alone (the encoder's, the cross keys and values') as
    // chains.
    transcribe::testing::set_pooled(true);
    const std::string pooled = run(path, pcm, 8);
    transcribe::testing::set_pooled(false);
    EXPECT_EQ(pooled, processes[0]) << "on the helper pool";
}

}  // namespace
