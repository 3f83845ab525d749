// A 3 s run of a random-weight whisper-base model in F32 (front end, the
// encoder over its 30 s window and 24 decoder steps) with 1 thread and with
// the default thread count, first on an idle machine and then beside one busy
// process per core, which the benchmark starts and stops itself. Beside it
// ONNX Runtime on the same geometry (whisper_peer.py exports it) at the
// default thread count, idle and under the same load. What must hold, printed
// as ratios: idle, the default runs the encoder at least 3 times as fast as 1
// thread; under load our run takes at most twice its idle time (a fair share
// of the machine) and its loaded/idle ratio is no worse than the peer's. The
// peer has no front end or prompt: its run is its encoder and kSteps of its
// steps, and ours is set beside it made up the same way, from runs of ours
// that alternate with the peer's round by round, idle and under the load.
// Beside them how many CPUs the default's runs had on average, idle and under
// the load, and the floor of that second goal on this machine: the same number
// of threads of independent arithmetic (no barrier, no memory traffic), idle
// and under the same load, whose wall time ends with its slowest thread.
// Last, where the default's chained graphs spend their time under the load,
// node by node, from runs of their own: there graphs of the engine's own
// nodes run as chains of loops on the helper pool, each loop timed from its
// opening to the next one's.
// KELO_BENCH_NO_PEER=1 leaves the peer out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/bench_sessions.h"
#include "engine/benchmarks/whisper_bench_support.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/threads.h"

namespace {

using namespace whisper_bench;

constexpr int kSteps = 24;
// As many runs as the peer's timings take.
constexpr int kRepeats = ort_peer::kTimedRuns;
constexpr unsigned kLoadSecondsLimit = 900;
// Runs profiled loop by loop beside the load, after the measured ones.
constexpr int kProfiledRuns = 2;

// Each time's least over n runs of each session, the two taking turns, so
// that a change in the machine's other work falls on both alike; cpus_b gets
// the CPUs b's runs had on average (the process's CPU time over their wall
// time), which tells how much of the machine the other work left them.
void least_of_turns(transcribe_session* a, transcribe_session* b, const std::vector<float>& pcm, int steps,
                    int n, RunTimes& least_a, RunTimes& least_b, double& cpus_b) {
    least_a = {};
    least_b = {};
    double cpu_s = 0.0, wall_s = 0.0;
    for (int i = 0; i < n; ++i) {
        keep_least(least_a, timed_run(a, pcm, steps));
        const double cpu0 = bench_ops::seconds_on(CLOCK_PROCESS_CPUTIME_ID);
        const RunTimes r = timed_run(b, pcm, steps);
        cpu_s += bench_ops::seconds_on(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        wall_s += r.wall_s;
        keep_least(least_b, r);
    }
    cpus_b = wall_s > 0.0 ? cpu_s / wall_s : 0.0;
}

// Each side's least encoder and least mean step over runs of ours (on
// session) and of the peer in alternating rounds, so that both sides meet the
// same moments of the machine's other work (see bench_ops::alternate); the
// peer's times stay unset, and why is printed, when a run of either side
// failed.
void least_beside_peer(transcribe_session* session, PeerRun& peer, const std::vector<float>& pcm,
                       RunTimes& least_ours, PeerTimes& least_peer) {
    least_ours = {};
    least_peer = {};
    int ours_runs = 0, peer_runs = 0;
    const bench_ops::Alternated rounds = bench_ops::alternate(
        ort_peer::kWarmUps, ort_peer::kTimedRuns,
        [&] {
            const RunTimes r = timed_run(session, pcm, kSteps);
            if (ours_runs++ >= ort_peer::kWarmUps) keep_least(least_ours, r);
            return r.ok ? r.encoder_s + kSteps * r.step_s : -1.0;
        },
        [&] {
            const PeerTimes t = peer.run(kSteps);
            if (peer_runs++ >= ort_peer::kWarmUps) keep_least(least_peer, t);
            return t.ok() ? t.encoder_s + kSteps * t.step_s : -1.0;
        });
    if (!rounds.ok()) {
        least_peer = {};
        std::fprintf(stderr, "a run beside ONNX Runtime failed%s%s\n", peer.ok() ? "" : ": ",
                     peer.error().c_str());
    }
}

// The best of three runs of `threads` threads, each a chain of dependent
// multiply-adds of its own (about 0.15 s on an idle core).
double independent_work_s(int threads) {
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([] {
                volatile double x = 1.0;
                for (long i = 0; i < 50'000'000; ++i) x = x * 1.0000001 + 1e-9;
            });
        for (std::thread& th : pool) th.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (run == 0 || s < best) best = s;
    }
    return best;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

void BM_whisper_run_contended(benchmark::State& state) {
    transcribe_test::TempDir dir;
    transcribe_model* model = bench_sessions::load_or_skip(state, write_model(dir, kBase, GGML_TYPE_F32));
    if (model == nullptr) return;
    transcribe_session* one = bench_sessions::new_session(model, 1);
    transcribe_session* dflt = bench_sessions::new_session(model, 0);
    const std::vector<float> pcm = noise(48000);
    const int cores = transcribe::hardware_threads();
    const int default_threads = std::min(cores, 8);
    constexpr int kMeanPast = 4 + kSteps / 2;
    std::optional<PeerRun> peer;
    if (!ort_peer::skipped() && export_peer(dir, kBase)) peer.emplace(dir, default_threads, kBase, kMeanPast);
    const bool with_peer = peer.has_value() && peer->ok();

    RunTimes idle1, idle_d, busy1, busy_d, idle_beside, busy_beside;
    PeerTimes peer_idle, peer_busy;
    double work_idle_s = 0.0, work_busy_s = 0.0, cpus_idle = 0.0, cpus_busy = 0.0;
    std::string idle_load, busy_load;
    std::vector<transcribe::op_profile::GraphTotals> busy_loops;
    for (auto _ : state) {
        timed_run(one, pcm, kSteps);  // first runs make the back ends and buffers
        timed_run(dflt, pcm, kSteps);
        idle_load = bench_ops::machine();
        least_of_turns(one, dflt, pcm, kSteps, kRepeats, idle1, idle_d, cpus_idle);
        if (with_peer) least_beside_peer(dflt, *peer, pcm, idle_beside, peer_idle);
        work_idle_s = independent_work_s(default_threads);
        {
            BusyLoad load(cores, kLoadSecondsLimit);
            least_of_turns(one, dflt, pcm, kSteps, kRepeats, busy1, busy_d, cpus_busy);
            if (with_peer) least_beside_peer(dflt, *peer, pcm, busy_beside, peer_busy);
            work_busy_s = independent_work_s(default_threads);
            busy_load = bench_ops::machine();
            transcribe::op_profile::set_chains_timed(true);
            for (int i = 0; i < kProfiledRuns; ++i) timed_run(dflt, pcm, kSteps);
            transcribe::op_profile::set_chains_timed(false);
            busy_loops = transcribe::op_profile::take();
        }
    }
    transcribe_session_free(one);
    transcribe_session_free(dflt);
    transcribe_model_free(model);
    if (!idle1.ok || !idle_d.ok || !busy1.ok || !busy_d.ok) {
        state.SkipWithError("a run failed");
        return;
    }
    // A run made up of its encoder and kSteps steps, as the peer's times give one.
    auto made_up = [](double encoder_s, double step_s) { return encoder_s + kSteps * step_s; };
    const double speedup = idle1.encoder_s / idle_d.encoder_s;
    const double ours_loaded = busy_d.wall_s / idle_d.wall_s;
    state.counters["idle_1_s"] = idle1.wall_s;
    state.counters["idle_default_s"] = idle_d.wall_s;
    state.counters["busy_1_s"] = busy1.wall_s;
    state.counters["busy_default_s"] = busy_d.wall_s;
    state.counters["encoder_1_over_default"] = speedup;
    state.counters["loaded_over_idle"] = ours_loaded;
    std::printf("whisper_run_contended, whisper-base F32 (%d cores, default %d threads, %d steps):\n", cores,
                default_threads, kSteps);
    std::printf(
        "  idle (before: %s): 1 thread %.3f s (encoder %.3f, step %.2f ms), default %.3f s (encoder %.3f, step "
        "%.2f ms): encoder 1/default = %.2fx (goal >= 3x %s), run 1/default = %.2fx\n",
        idle_load.c_str(), idle1.wall_s, idle1.encoder_s, idle1.step_s * 1e3, idle_d.wall_s, idle_d.encoder_s,
        idle_d.step_s * 1e3, speedup, verdict(speedup >= 3.0), idle1.wall_s / idle_d.wall_s);
    std::printf(
        "  busy (%s): 1 thread %.3f s (encoder %.3f, step %.2f ms), default %.3f s (encoder %.3f, step %.2f ms): "
        "default loaded/idle = %.2f (goal <= 2 %s)\n",
        busy_load.c_str(), busy1.wall_s, busy1.encoder_s, busy1.step_s * 1e3, busy_d.wall_s, busy_d.encoder_s,
        busy_d.step_s * 1e3, ours_loaded, verdict(ours_loaded <= 2.0));
    std::printf(
        "  the default's runs had %.2f CPUs on average idle and %.2f under the load (of %d threads; "
        "idle/loaded %.2f)\n",
        cpus_idle, cpus_busy, default_threads, cpus_busy > 0.0 ? cpus_idle / cpus_busy : 0.0);
    state.counters["cpus_idle"] = cpus_idle;
    state.counters["cpus_busy"] = cpus_busy;
    const double work_loaded = work_busy_s / work_idle_s;
    state.counters["floor_loaded_over_idle"] = work_loaded;
    std::printf(
        "  floor: %d threads of independent arithmetic, idle %.3f s, busy %.3f s: loaded/idle = %.2f (the least "
        "any run of that many threads loses to this load here)\n",
        default_threads, work_idle_s, work_busy_s, work_loaded);
    std::printf("  the default's chained graphs under the load, loop by loop (%d more runs):%s\n",
                kProfiledRuns, busy_loops.empty() ? " none ran as a chain" : "");
    transcribe::op_profile::print(stdout, busy_loops, 6);
    if (peer_idle.ok() && peer_busy.ok() && idle_beside.ok && busy_beside.ok) {
        const double peer_idle_s = made_up(peer_idle.encoder_s, peer_idle.step_s);
        const double peer_busy_s = made_up(peer_busy.encoder_s, peer_busy.step_s);
        const double ours_idle_s = made_up(idle_beside.encoder_s, idle_beside.step_s);
        const double ours_busy_s = made_up(busy_beside.encoder_s, busy_beside.step_s);
        const double peer_loaded = peer_busy_s / peer_idle_s;
        const double ours_composed = ours_busy_s / ours_idle_s;
        std::printf(
            "  ONNX Runtime %d threads: idle %.3f s (encoder %.3f, step %.2f ms), busy %.3f s (encoder %.3f, step "
            "%.2f ms): loaded/idle = %.2f | ours, encoder and %d steps as the peer's, each side its least encoder "
            "and least step over %d rounds alternating with the other's: idle %.3f s, busy %.3f s, %.2f against "
            "its %.2f (goal: no worse, %s)\n",
            default_threads, peer_idle_s, peer_idle.encoder_s, peer_idle.step_s * 1e3, peer_busy_s,
            peer_busy.encoder_s, peer_busy.step_s * 1e3, peer_loaded, kSteps, ort_peer::kTimedRuns,
            ours_idle_s, ours_busy_s, ours_composed, peer_loaded, verdict(ours_composed <= peer_loaded));
        state.counters["peer_loaded_over_idle"] = peer_loaded;
        state.counters["composed_loaded_over_idle"] = ours_composed;
    } else if (with_peer) {
        std::printf(
            "  no ratio beside ONNX Runtime: a run of ours or of the peer failed (goal: no worse, not "
            "measured)\n");
    }
}

}  // namespace

BENCHMARK(BM_whisper_run_contended)
    ->Name("whisper_run_contended")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
