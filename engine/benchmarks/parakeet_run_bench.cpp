// The Parakeet offline run on a random-weight model of parakeet-tdt-0.6b
// geometry (24 blocks, d 1024, 8 heads, d_ff 4096, kernel 9, 256 subsampling
// channels, 128 mels, predictor 2 x 640, joint 640, 8192 tokens + blank,
// durations 0-4) over 30 s of audio, its encoder's matrices F32 or Q8_0 (the
// catalog's type), beside ONNX Runtime running the same F32 encoder geometry
// (parakeet_peer.py exports it) at the same thread count, timed in the same
// process run; the encoder ratio (goal: at least 1.2 times the peer's speed)
// and the decoding time are printed. Each of our times, as each of the
// peer's, is the least of five runs after the first two.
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
#include <string>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/ort_peer.h"
#include "engine/benchmarks/parakeet_bench_support.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

using namespace parakeet_bench;

// ONNX Runtime's time for the encoder over the same features' shape.
double peer_encoder_s(const transcribe_test::TempDir& dir, int threads, const Geometry& g) {
    char args[256];
    std::snprintf(args, sizeof args, "%s %d %d %d %d %d %d %d", dir.path().c_str(), g.layers, g.d, g.heads,
                  g.ffn, g.kernel, g.channels, g.mels);
    if (!ort_peer::export_graphs("parakeet_peer.py", args)) return -1;
    const int64_t frames = static_cast<int64_t>(g.seconds) * 100 + 1;
    const ort_peer::Timing t = ort_peer::time_graph(
        dir.file("encoder.onnx"), threads,
        {{"mel", {1, g.mels, frames}, ort_peer::filler(g.mels * frames, 1.0f), {}}}, {"out"});
    if (!t.ok()) std::fprintf(stderr, "ONNX Runtime parakeet encoder: %s\n", t.error.c_str());
    return t.best_s;
}

void BM_parakeet_run(benchmark::State& state) {
    int threads = static_cast<int>(state.range(0));
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_THREADS")) threads = std::max(1, std::atoi(v));
    const auto type = static_cast<ggml_type>(state.range(1));
    const Geometry g = geometry();
    transcribe_test::TempDir dir;
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(write_model(dir, g, type).c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        state.SkipWithError("model did not load");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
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
    for (auto _ : state) {
        for (int rep = 0; rep < ort_peer::kTimedRuns && ok; ++rep) {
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
        }
    }
    const double encoder_cpu_s = bench_ops::profile("parakeet encoder", [&] {
        transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    });
    transcribe_session_free(session);
    transcribe_model_free(model);
    if (!ok) {
        std::fprintf(stderr, "%s\n", log.joined().c_str());
        state.SkipWithError("run failed");
        return;
    }
    const bool with_peer = !ort_peer::skipped();
    // The peer's F32 encoder, timed once for both of our types.
    static double peer = -1;
    static int peer_threads = 0;
    if (with_peer && peer_threads != threads) {
        transcribe_test::TempDir peer_dir;
        peer = peer_encoder_s(peer_dir, threads, g);
        peer_threads = threads;
    }
    const double per_token_us = n_tokens > 0 ? decoder_s * 1e6 / n_tokens : 0;
    state.counters["encoder_s"] = encoder_s;
    state.counters["decoder_s"] = decoder_s;
    state.counters["decoder_us_per_token"] = per_token_us;
    state.counters["decoder_us_per_step"] = step_us;
    state.counters["peer_encoder_s"] = peer;
    std::printf(
        "parakeet_run %s %s %d layers, %d threads, %d s (%s): run %.3f s, encoder %.3f s, decoding %.3f s "
        "(%d tokens, %.0f us per token; %d steps, %.0f us per step)",
        ggml_type_name(type), g.rnnt ? "rnnt" : "tdt", g.layers, threads, g.seconds,
        bench_ops::machine().c_str(), wall_s, encoder_s, decoder_s, n_tokens, per_token_us, steps, step_us);
    if (with_peer) {
        const double ratio = peer / encoder_s;
        std::printf(" | ONNX Runtime F32 encoder %.3f s | peer/ours encoder %.2fx (goal >= 1.2x %s)", peer,
                    ratio, ratio >= 1.2 ? "met" : "MISSED");
    }
    std::printf("\n");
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
