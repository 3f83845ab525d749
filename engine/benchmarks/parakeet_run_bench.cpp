// The Parakeet offline run on a random-weight model of parakeet-tdt-0.6b
// geometry (24 blocks, d 1024, 8 heads, d_ff 4096, kernel 9, 256 subsampling
// channels, 128 mels, predictor 2 x 640, joint 640, 8192 tokens + blank,
// durations 0-4) over 30 s of audio, its encoder's matrices F32 or Q8_0 (the
// catalog's type), beside ONNX Runtime running the same F32 encoder geometry
// (parakeet_peer.py exports it) at the same thread count, timed in the same
// process run, its runs alternating with ours round by round so that both meet
// the same load; the encoder ratio, the median of the rounds' own (goal: at
// least 1.2 times the peer's speed), and the decoding time are printed, and
// beside a missed goal the CPU's measured peaks and the encoder's time and
// work per op kind. Each encoder time, ours as the peer's, is the least of
// five runs after the first two (our run, decoding and step times the least
// of all seven).
// KELO_BENCH_PARAKEET_LAYERS shrinks the stack for a quick check of the
// benchmark itself; KELO_BENCH_PARAKEET_THREADS sets both sides' threads (a
// busy machine starves eight spinning threads of either side);
// KELO_BENCH_NO_PEER=1 leaves the peer out (a decoder-only check) and
// KELO_BENCH_PARAKEET_SECONDS shortens the audio; KELO_BENCH_OPS=1 adds the
// encoder's per-op profile (see bench_ops.h). The decoding time is also
// given per emitted token and per decoder step (a predictor and joint step, or
// a joint step alone after a blank; random weights emit few tokens for many
// steps), read from the decoder's own log line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/bench_sessions.h"
#include "engine/benchmarks/ort_peer.h"
#include "engine/benchmarks/parakeet_bench_support.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

using namespace parakeet_bench;

// ONNX Runtime on the encoder of the same geometry over the same features'
// shape, exported once for both of our types; null when the export failed.
std::unique_ptr<ort_peer::Runner> peer_encoder(int threads, const Geometry& g) {
    static const transcribe_test::TempDir dir;
    static const bool exported = [&] {
        char args[256];
        std::snprintf(args, sizeof args, "%s %d %d %d %d %d %d %d", dir.path().c_str(), g.layers, g.d,
                      g.heads, g.ffn, g.kernel, g.channels, g.mels);
        return ort_peer::export_graphs("parakeet_peer.py", args);
    }();
    if (!exported) return nullptr;
    const int64_t frames = static_cast<int64_t>(g.seconds) * 100 + 1;
    auto peer = std::make_unique<ort_peer::Runner>(
        dir.file("encoder.onnx"), threads,
        std::vector<ort_peer::Input>{
            {"mel", {1, g.mels, frames}, ort_peer::filler(g.mels * frames, 1.0f), {}}},
        std::vector<std::string>{"out"});
    if (!peer->ok()) std::fprintf(stderr, "ONNX Runtime parakeet encoder: %s\n", peer->error().c_str());
    return peer;
}

void BM_parakeet_run(benchmark::State& state) {
    int threads = static_cast<int>(state.range(0));
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_THREADS")) threads = std::max(1, std::atoi(v));
    const auto type = static_cast<ggml_type>(state.range(1));
    const Geometry g = geometry();
    transcribe_test::TempDir dir;
    transcribe_model* model = bench_sessions::load_or_skip(state, write_model(dir, g, type));
    if (model == nullptr) return;
    transcribe_session* session = bench_sessions::new_session(model, threads);
    std::vector<float> audio(static_cast<size_t>(g.seconds) * 16000);
    uint32_t seed = 9;
    audio = values(audio.size(), 0.3f, seed);

    double encoder_s = 1e9, decoder_s = 1e9, wall_s = 1e9;
    int32_t n_tokens = 0;
    int steps = 0;
    double step_us = 1e9;
    transcribe_test::LogCapture log;
    bool ok = true;
    for (int rep = 0; rep < ort_peer::kWarmUps && ok; ++rep)
        ok = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr) ==
             TRANSCRIBE_OK;
    // One timed run: its encoder's time, negative after a failure.
    const auto timed_run = [&]() -> double {
        if (!ok) return -1;
        const int64_t t0 = ggml_time_us();
        ok = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr) ==
             TRANSCRIBE_OK;
        wall_s = std::min(wall_s, (ggml_time_us() - t0) * 1e-6);
        transcribe_timings t;
        transcribe_timings_init(&t);
        transcribe_get_timings(session, &t);
        encoder_s = std::min(encoder_s, t.encoder_ms * 1e-3);
        decoder_s = std::min(decoder_s, t.decoder_ms * 1e-3);
        n_tokens = transcribe_n_tokens(session);
        // "decoder: <iters> iters, ... per_iter=<us> us"; the RNN-T
        // line gives the predictor's and joint's times instead.
        for (const auto& line : log.lines()) {
            const char* text = line.text.c_str();
            const char* pred = std::strstr(text, "pred=");
            const char* joint = std::strstr(text, "joint=");
            int iters = 0;
            double pred_ms = 0, joint_ms = 0;
            if ((std::sscanf(text, "decoder: %d iters", &iters) == 1 ||
                 std::sscanf(text, "decoder (rnnt): %d iters", &iters) == 1) &&
                pred != nullptr && joint != nullptr && std::sscanf(pred, "pred=%lf", &pred_ms) == 1 &&
                std::sscanf(joint, "joint=%lf", &joint_ms) == 1 && iters > 0) {
                const double us = (pred_ms + joint_ms) * 1e3 / iters;
                if (us < step_us) {
                    steps = iters;
                    step_us = us;
                }
            }
        }
        log.clear();
        return ok ? t.encoder_ms * 1e-3 : -1;
    };
    // The peer's F32 encoder in rounds alternating with our runs.
    const bool with_peer = !ort_peer::skipped();
    std::unique_ptr<ort_peer::Runner> peer = with_peer ? peer_encoder(threads, g) : nullptr;
    bench_ops::Alternated rounds;
    for (auto _ : state) {
        if (peer != nullptr && peer->ok())
            rounds = bench_ops::alternate(ort_peer::kWarmUps, ort_peer::kTimedRuns, timed_run,
                                          [&] { return peer->run(); });
        else
            for (int rep = 0; rep < ort_peer::kTimedRuns && ok; ++rep) timed_run();
    }
    peer.reset();
    const double encoder_cpu_s = bench_ops::profile("parakeet encoder", [&] {
        transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    });
    if (!ok) {
        transcribe_session_free(session);
        transcribe_model_free(model);
        std::fprintf(stderr, "%s\n", log.joined().c_str());
        state.SkipWithError("run failed");
        return;
    }
    if (rounds.ok()) encoder_s = rounds.ours_s;
    const double per_token_us = n_tokens > 0 ? decoder_s * 1e6 / n_tokens : 0;
    state.counters["encoder_s"] = encoder_s;
    state.counters["decoder_s"] = decoder_s;
    state.counters["decoder_us_per_token"] = per_token_us;
    state.counters["decoder_us_per_step"] = step_us;
    state.counters["peer_encoder_s"] = rounds.peer_s;
    std::printf(
        "parakeet_run %s %s %d layers, %d threads, %d s (%s): run %.3f s, encoder %.3f s, decoding %.3f s "
        "(%d tokens, %.0f us per token; %d steps, %.0f us per step)",
        ggml_type_name(type), g.rnnt ? "rnnt" : "tdt", g.layers, threads, g.seconds,
        bench_ops::machine().c_str(), wall_s, encoder_s, decoder_s, n_tokens, per_token_us, steps, step_us);
    const bool missed = with_peer && bench_ops::print_encoder_ratio(rounds, 1.2);
    std::printf("\n");
    if (rounds.ok()) bench_ops::print_rounds(rounds);
    if (missed)
        bench_ops::print_beside_missed("parakeet run", threads, [&] {
            transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
        });
    transcribe_session_free(session);
    transcribe_model_free(model);
    // The floor is the F32 product's; quantised matrices take other products.
    if (type == GGML_TYPE_F32)
        bench_ops::print_floor("parakeet encoder floor", encoder_gflop(g), threads, encoder_s,
                               threads == 1 ? encoder_cpu_s : -1);
}

}  // namespace

BENCHMARK(BM_parakeet_run)
    ->Name("parakeet_run")
    ->ArgNames({"threads", "type"})
    ->Args({8, GGML_TYPE_F32})
    ->Args({8, GGML_TYPE_Q8_0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
