// The whisper run on a random-weight model of whisper-base geometry (6 + 6
// layers, d 512, 8 heads, 80 mels, 51865 tokens) with F32, Q8_0 and Q5_K
// matrices: the encoder over one 30 s window, one decoder step with its
// sampling, and release-to-text of a 5 s take (front end, encoder, prompt
// and 20 decoder steps), also for the first and second take on a fresh
// session, whose compute buffers the second reuses. Beside it ONNX Runtime on
// the same geometry in F32 (whisper_peer.py exports it), timed in the same
// process run at the same thread count, and the memory floor of a decoder
// step: the bytes of the decoder's weights over the machine's read bandwidth,
// measured in the same run, and beside it the floor of all a step reads,
// the cross-attention's cached keys and values too. The goals are printed
// as ratios: the encoder at least 1.3 times the peer's speed in F32 and 1.5
// times at the quantised types (against the peer's F32), a step within 1.3
// times its read floor (weights and cross-attention cache). Each encoder
// time, ours as the peer's, is the least of five runs after the first two
// (our step time the least of all seven windows); the peer's encoder runs alternate with our windows, round
// by round, so that both meet the same load (the encoder ratio is the median of the rounds' own), and beside
// a missed encoder goal the CPU's measured peaks and a window's time and work per op kind are printed.
// KELO_BENCH_TIMERS=1 adds the run's own timers on stderr, KELO_BENCH_TIMELINE=1 a
// timeline of the step's nodes (node_timeline.h) from one more take,
// KELO_BENCH_NO_PEER=1 leaves the peer out; bench_ops.h has the profile switches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/bench_sessions.h"
#include "engine/benchmarks/whisper_bench_support.h"
#include "engine/core/nn/node_timeline.h"
#include "engine/core/runtime/op_profile.h"
#include "engine/core/runtime/thread_governor.h"

namespace {

using namespace whisper_bench;

constexpr int kSteps = 32;
constexpr int kTakeSteps = 20;

// The mean cached positions of the timed decodes: a 4-token prefix and kSteps steps.
constexpr int kMeanPast = 4 + kSteps / 2;

// The peer's graphs, exported once for the three types; null when the
// exporter failed.
const transcribe_test::TempDir* peer_graphs() {
    static const transcribe_test::TempDir dir;
    static const bool exported = export_peer(dir, kBase);
    return exported ? &dir : nullptr;
}

// One timing per thread count, shared by the three types.
const PeerTimes& peer(int threads) {
    static std::map<int, PeerTimes> times;
    auto it = times.find(threads);
    if (it == times.end()) {
        const transcribe_test::TempDir* dir = peer_graphs();
        const PeerTimes t =
            dir != nullptr ? peer_times(*dir, threads, kBase, kMeanPast, kSteps) : PeerTimes{};
        it = times.emplace(threads, t).first;
    }
    return it->second;
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Where one decoder step's time goes, by kind of node, from one profiled
// take: each kind's time per step, the bytes it must read (the weights of
// its products, the cross-attention's cached keys and values) and the rate
// that makes against the machine's read bandwidth; then the CPU's measured
// peaks. Printed beside the step's goal, so that a goal out of reach shows
// which part keeps it there and what this CPU allows. Every node is timed on
// its own, which adds its launch to each: read the times as shares.
struct StepProfile {
    bool ok = false;
    // Per step: attention, logits product, few-column products (with the
    // attention merges that those over a short attention take on), other
    // nodes.
    double ns[4] = {};
};

StepProfile profile_step(transcribe_session* session, const std::vector<float>& take) {
    namespace op = transcribe::op_profile;
    op::take();
    op::set_enabled(true);
    const RunTimes profiled = timed_run(session, take, kTakeSteps);
    op::set_enabled(false);
    StepProfile out;
    for (const op::GraphTotals& g : op::take()) {
        if (g.graph != "step.logits_raw" || g.computes == 0 || !profiled.ok) continue;
        out.ok = true;
        for (const op::Entry& e : g.by_name) {
            const int kind = e.key.find("query_attention") != std::string::npos   ? 0
                             : e.key.find("step.logits_raw") != std::string::npos ? 1
                             : e.key.find("vector product") != std::string::npos  ? 2
                                                                                  : 3;
            out.ns[kind] += static_cast<double>(e.ns) / g.computes;
        }
    }
    return out;
}

void print_step_profile(const StepProfile& profile, ggml_type type, int threads, double bandwidth) {
    if (!profile.ok) {
        std::printf("  step per-op profile: no step graph was profiled\n");
        return;
    }
    const double logits_bytes = static_cast<double>(ggml_row_size(type, kBase.d)) * kVocab;
    struct Kind {
        const char* name;
        double bytes;  // read per step; 0 where it is small or not counted
        double ns = 0;
    };
    Kind kinds[] = {
        {"attention", cross_cache_bytes(kBase, type)},
        {"logits product", logits_bytes},
        {"few-column products and the merges they take on", decoder_weight_bytes(kBase, type) - logits_bytes},
        {"other nodes", 0}};
    for (int i = 0; i < 4; ++i) kinds[i].ns = profile.ns[i];
    double total_ns = 0;
    for (const Kind& k : kinds) total_ns += k.ns;
    std::printf("  step per-op profile, %d threads (%s): %.2f ms in the nodes\n", threads,
                bench_ops::machine().c_str(), total_ns * 1e-6);
    for (const Kind& k : kinds) {
        std::printf("  step   %-48s %6.2f ms (%4.1f%%)", k.name, k.ns * 1e-6, 100.0 * k.ns / total_ns);
        if (k.bytes > 0 && k.ns > 0)
            std::printf(", %6.1f MB at %5.1f GB/s = %3.0f%% of the read bandwidth", k.bytes / 1e6,
                        k.bytes / k.ns, 100.0 * (k.bytes / k.ns) / (bandwidth / 1e9));
        std::printf("\n");
    }
    std::printf("  step measured peak: multiply-add %.1f GFLOP/s on one core", bench_ops::fma_peak_gflops(1));
    if (threads > 1) std::printf(", %.1f on %d threads", bench_ops::fma_peak_gflops(threads), threads);
    std::printf("; read bandwidth %.1f GB/s on %d threads\n", bandwidth / 1e9, threads);
}

void BM_whisper_run(benchmark::State& state) {
    const int threads = bench_ops::threads(static_cast<int>(state.range(0)));
    const auto type = static_cast<ggml_type>(state.range(1));
    transcribe_test::TempDir dir;
    transcribe_model* model = bench_sessions::load_or_skip(state, write_model(dir, kBase, type));
    if (model == nullptr) return;
    transcribe_session* session = bench_sessions::new_session(model, threads);
    const std::vector<float> window = noise(480000), take = noise(80000);

    RunTimes first, second, run, release;
    // The peer's encoder in rounds alternating with our windows.
    const transcribe_test::TempDir* graphs = ort_peer::skipped() ? nullptr : peer_graphs();
    bench_ops::Alternated rounds;
    for (auto _ : state) {
        // The first run makes the session's back ends, pools and compute
        // buffers; the second reuses them and should be no slower.
        first = timed_run(session, take, kTakeSteps);
        second = timed_run(session, take, kTakeSteps);
        if (graphs != nullptr) {
            ort_peer::Runner encoder(graphs->file("encoder.onnx"), threads, peer_encoder_inputs(kBase),
                                     {"out"});
            if (!encoder.ok()) std::fprintf(stderr, "ONNX Runtime encoder: %s\n", encoder.error().c_str());
            // Only the timed rounds' runs count, their single steps too.
            int ours_runs = 0;
            if (encoder.ok())
                rounds = bench_ops::alternate(
                    ort_peer::kWarmUps, ort_peer::kTimedRuns,
                    [&] {
                        const RunTimes r = timed_run(session, window, kSteps);
                        if (ours_runs++ >= ort_peer::kWarmUps) keep_least(run, r);
                        return r.ok ? r.encoder_s : -1.0;
                    },
                    [&] { return encoder.run(); });
        }
        if (rounds.ok())
            run.encoder_s = rounds.ours_s;
        else
            run = least_of(session, window, kSteps, ort_peer::kTimedRuns);
        release = least_of(session, take, kTakeSteps, ort_peer::kTimedRuns);
        if (std::getenv("KELO_BENCH_TIMERS") != nullptr) {
            const auto& perf = static_cast<transcribe::whisper::WhisperSession*>(session)->perf;
            for (int t = 0; t < transcribe::whisper::WhisperPerfCounters::kTimerCount; ++t)
                std::fprintf(stderr, "timer %2d: %8.2f ms over %d\n", t, perf.timers[t].us / 1e3,
                             perf.timers[t].count);
        }
    }
    char title[96];
    std::snprintf(title, sizeof title, "whisper %s, %d threads, 5 s take", ggml_type_name(type), threads);
    bench_ops::profile(title, [&] { timed_run(session, take, kTakeSteps); });
    const StepProfile step_profile = profile_step(session, take);
    if (std::getenv("KELO_BENCH_TIMELINE") != nullptr) {
        // Each step node's span and its threads' busy share, from one more take.
        namespace timeline = transcribe::node_timeline;
        timeline::take();
        timeline::set_enabled(true);
        timed_run(session, take, kTakeSteps);
        timeline::set_enabled(false);
        std::printf("whisper %s, %d threads (%s), ", ggml_type_name(type), threads,
                    bench_ops::machine().c_str());
        timeline::print(stdout, timeline::take());
    }
    if (!first.ok || !second.ok || !run.ok || !release.ok) {
        transcribe_session_free(session);
        transcribe_model_free(model);
        state.SkipWithError("run failed");
        return;
    }

    // The step's time from the peer's own timing; its encoder's from the
    // rounds beside ours.
    PeerTimes p = ort_peer::skipped() ? PeerTimes{} : peer(threads);
    if (rounds.ok()) p.encoder_s = rounds.peer_s;
    const double peer_release = p.ok() ? p.encoder_s + kTakeSteps * p.step_s : -1;
    const double bandwidth = read_bandwidth(threads);
    const double floor_s = decoder_weight_bytes(kBase, type) / bandwidth;
    state.counters["encoder_s"] = run.encoder_s;
    state.counters["step_ms"] = run.step_s * 1e3;
    state.counters["release_s"] = release.wall_s;
    state.counters["first_run_s"] = first.wall_s;
    state.counters["second_run_s"] = second.wall_s;
    state.counters["peer_encoder_s"] = p.encoder_s;
    state.counters["peer_step_ms"] = p.step_s * 1e3;
    state.counters["step_floor_ms"] = floor_s * 1e3;
    std::printf(
        "whisper_run %s, %d threads (%s): encoder %.3f s, step %.2f ms (%d steps), release-to-text %.3f s\n",
        ggml_type_name(type), threads, bench_ops::machine().c_str(), run.encoder_s, run.step_s * 1e3,
        run.steps, release.wall_s);
    if (!run.each_step_s.empty()) {
        // The single steps' least and median: the least holds on a busy machine,
        // where a window of 32 steps rarely goes by without another process.
        std::vector<double> each = run.each_step_s;
        std::sort(each.begin(), each.end());
        std::printf("  single steps (%zu): least %.3f ms, median %.3f ms\n", each.size(), each.front() * 1e3,
                    each[each.size() / 2] * 1e3);
    }
    const double goal = type == GGML_TYPE_F32 ? 1.3 : 1.5;
    const bool missed = rounds.ok() && rounds.ratio() < goal;
    if (p.ok() && rounds.ok()) {
        std::printf(
            "  ONNX Runtime F32: encoder %.3f s, step %.2f ms (%d in a row, %d cached), release %.3f s | "
            "peer/ours: encoder %.2fx, the median of %d alternating rounds (%.2f-%.2fx; the bests' %.2fx) "
            "(goal >= %.1fx %s), step %.2fx, release %.2fx\n",
            p.encoder_s, p.step_s * 1e3, kSteps, kMeanPast, peer_release, rounds.ratio(), rounds.rounds,
            rounds.least_ratio, rounds.most_ratio, rounds.bests_ratio(), goal, verdict(!missed),
            p.step_s / run.step_s, peer_release / release.wall_s);
        bench_ops::print_rounds(rounds);
    } else if (!ort_peer::skipped()) {
        std::printf("  no ratio: a run of ours or of ONNX Runtime failed (goal >= %.1fx not measured)\n",
                    goal);
    }
    std::printf(
        "  step memory floor: %.1f MB of decoder weights at %.1f GB/s read = %.2f ms | ours/floor %.2f\n",
        decoder_weight_bytes(kBase, type) / 1e6, bandwidth / 1e9, floor_s * 1e3, run.step_s / floor_s);
    const double cache_bytes = cross_cache_bytes(kBase, type);
    const double read_floor_s = floor_s + cache_bytes / bandwidth;
    state.counters["step_read_floor_ms"] = read_floor_s * 1e3;
    std::printf(
        "  with the %.1f MB of cross-attention keys and values a step also reads: read floor %.2f ms | "
        "step ours/floor %.2f (goal <= 1.3 %s)\n",
        cache_bytes / 1e6, read_floor_s * 1e3, run.step_s / read_floor_s,
        verdict(run.step_s <= 1.3 * read_floor_s));
    print_step_profile(step_profile, type, threads, bandwidth);
    std::printf(
        "whisper_run %s, %d threads: first take on a session %.3f s, second %.3f s (second/first %.2f)\n",
        ggml_type_name(type), threads, first.wall_s, second.wall_s, second.wall_s / first.wall_s);
    if (missed) {
        std::snprintf(title, sizeof title, "whisper %s, %d threads, 30 s window", ggml_type_name(type),
                      threads);
        bench_ops::print_beside_missed(title, threads, [&] { timed_run(session, window, kSteps); });
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
}

// The first and second take on fresh sessions of a whisper-tiny-shaped model,
// without the peer: the second run reuses the session's scheduler buffers and
// graph context instead of making and touching new ones.
void BM_whisper_second_run(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    transcribe_test::TempDir dir;
    transcribe_model* model = bench_sessions::load_or_skip(state, write_model(dir, kTiny, GGML_TYPE_Q8_0));
    if (model == nullptr) return;
    const std::vector<float> take = noise(80000);
    double first_s = 0, second_s = 0;
    int sessions = 0;
    bool ok = true;
    for (auto _ : state) {
        transcribe_session* session = bench_sessions::new_session(model, threads);
        const RunTimes first = timed_run(session, take, kTakeSteps);
        const RunTimes second = timed_run(session, take, kTakeSteps);
        transcribe_session_free(session);
        ok = ok && first.ok && second.ok;
        first_s += first.wall_s;
        second_s += second.wall_s;
        ++sessions;
    }
    transcribe_model_free(model);
    if (!ok || sessions == 0) {
        state.SkipWithError("run failed");
        return;
    }
    state.counters["first_run_s"] = first_s / sessions;
    state.counters["second_run_s"] = second_s / sessions;
    std::printf(
        "whisper_second_run q8_0 tiny, %d threads, %d sessions: first take %.3f s, second %.3f s "
        "(second/first %.2f)\n",
        threads, sessions, first_s / sessions, second_s / sessions, second_s / first_s);
}

// A step on ggml's threads against the same step on one ggml thread with the
// helper pool, as a busy machine runs it, on one session in alternating runs
// on an idle machine: what running its nodes as parts costs by itself.
void BM_whisper_pooled_step(benchmark::State& state) {
    const int threads = bench_ops::threads(static_cast<int>(state.range(0)));
    const auto type = static_cast<ggml_type>(state.range(1));
    transcribe_test::TempDir dir;
    transcribe_model* model = bench_sessions::load_or_skip(state, write_model(dir, kBase, type));
    if (model == nullptr) return;
    transcribe_session* session = bench_sessions::new_session(model, threads);
    const std::vector<float> take = noise(80000);
    constexpr int kRuns = 8;
    std::vector<double> steps[2], encoders[2];
    bool ok = true;
    for (auto _ : state) {
        for (int i = 0; i < 2 * (kRuns + 1); ++i) {
            const int pooled = i % 2;
            transcribe::testing::set_pooled(pooled != 0);
            const RunTimes r = timed_run(session, take, kSteps);
            ok = ok && r.ok;
            if (i < 2) continue;  // the first of each make the session's buffers and the pool
            steps[pooled].push_back(r.step_s);
            encoders[pooled].push_back(r.encoder_s);
        }
    }
    if (std::getenv("KELO_BENCH_OPS") != nullptr) {
        // Each way's step graph node by node, from one more take.
        namespace op = transcribe::op_profile;
        for (const bool pooled : {false, true}) {
            transcribe::testing::set_pooled(pooled);
            op::take();
            op::set_enabled(true);
            ok = timed_run(session, take, kSteps).ok && ok;
            op::set_enabled(false);
            for (const op::GraphTotals& g : op::take()) {
                if (g.graph != "step.logits_raw" || g.computes == 0) continue;
                std::fprintf(stderr, "the step %s:\n", pooled ? "on the pool" : "on ggml's threads");
                op::print(stderr, {g}, 25);
            }
        }
    }
    transcribe::testing::set_pooled(false);
    transcribe_session_free(session);
    transcribe_model_free(model);
    if (!ok) {
        state.SkipWithError("run failed");
        return;
    }
    for (auto* v : {&steps[0], &steps[1], &encoders[0], &encoders[1]}) std::sort(v->begin(), v->end());
    auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    state.counters["threads_step_ms"] = median(steps[0]) * 1e3;
    state.counters["pool_step_ms"] = median(steps[1]) * 1e3;
    std::printf(
        "whisper %s step, %d threads (%s): ggml's threads %.3f ms, the pool %.3f ms (median of %d runs' mean "
        "step; least %.3f, %.3f) | pool/threads %.3f; encoder %.3f s, %.3f s on the pool\n",
        ggml_type_name(type), threads, bench_ops::machine().c_str(), median(steps[0]) * 1e3,
        median(steps[1]) * 1e3, kRuns, steps[0].front() * 1e3, steps[1].front() * 1e3,
        median(steps[1]) / median(steps[0]), median(encoders[0]), median(encoders[1]));
}

}  // namespace

BENCHMARK(BM_whisper_second_run)
    ->Name("whisper_second_run")
    ->ArgNames({"threads"})
    ->Args({2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

BENCHMARK(BM_whisper_pooled_step)
    ->Name("whisper_pooled_step")
    ->ArgNames({"threads", "type"})
    ->Args({8, GGML_TYPE_F32})
    ->Args({8, GGML_TYPE_Q5_K})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK(BM_whisper_run)
    ->Name("whisper_run")
    ->ArgNames({"threads", "type"})
    ->Args({8, GGML_TYPE_F32})
    ->Args({8, GGML_TYPE_Q8_0})
    ->Args({8, GGML_TYPE_Q5_K})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
