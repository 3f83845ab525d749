// Shared by the whisper benchmarks: random-weight models of real whisper
// geometry, a timed run stopped after a number of decoder steps, the ONNX
// Runtime peer, and a synthetic load of one busy process per core.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/ort_peer.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace whisper_bench {

constexpr int32_t kVocab = 51865;
// The encoder's positions over one 30 s window.
constexpr int32_t kPositions = 1500;

struct Geometry {
    int32_t layers, d, heads, ffn;
    int32_t dec_layers = 0;  // 0: as many as the encoder
    int32_t mels = 80;
};
constexpr Geometry kTiny{4, 384, 6, 1536};
constexpr Geometry kBase{6, 512, 8, 2048};
// large-v3-turbo: a 32-layer encoder and a 4-layer decoder over 128 mels.
constexpr Geometry kTurbo{32, 1280, 20, 5120, 4, 128};

// A model of geometry g with the full vocabulary; matrices, the token table
// among them, of type mt (quantised by ggml's own quantiser).
inline std::string write_model(const transcribe_test::TempDir& dir, Geometry g, ggml_type mt) {
    engine_test::WhisperFixtureConfig config;
    config.enc_layers = g.layers;
    config.dec_layers = g.dec_layers > 0 ? g.dec_layers : g.layers;
    config.n_mels = g.mels;
    config.d_model = g.d;
    config.n_heads = g.heads;
    config.ffn_dim = g.ffn;
    config.max_source_positions = kPositions;
    config.max_target_positions = 448;
    config.matrix_type = mt;
    config.omit = {"dec.token_embd.weight"};
    transcribe_test::GgufFixture f;
    engine_test::fill_whisper_fixture(f, config);
    std::vector<std::string> tokens;
    for (int32_t i = 0; i < kVocab; ++i) tokens.push_back("t" + std::to_string(i));
    const char* specials[] = {"<|endoftext|>", "<|startoftranscript|>", "<|en|>",        "<|de|>",
                              "<|translate|>", "<|transcribe|>",        "<|startoflm|>", "<|startofprev|>",
                              "<|nospeech|>",  "<|notimestamps|>"};
    for (int32_t i = 0; i < 10; ++i) tokens[static_cast<size_t>(50 + i)] = specials[i];
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_u32("stt.whisper.decoder.vocab_size", kVocab);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    std::vector<float> embd(static_cast<size_t>(g.d) * kVocab);
    for (float& x : embd) x = dist(rng);
    // The token table is the output head too, of the matrices' type as a
    // converter writes it: an F32 head would double a quantised step's reads
    // and leave the floor below (which counts it at that type) out of reach.
    if (mt == GGML_TYPE_F32) {
        f.add_f32("dec.token_embd.weight", {g.d, kVocab}, embd);
    } else if (mt == GGML_TYPE_F16) {
        f.add_f16("dec.token_embd.weight", {g.d, kVocab}, embd);
    } else {
        std::vector<uint8_t> data(ggml_row_size(mt, g.d) * kVocab);
        ggml_quantize_chunk(mt, embd.data(), data.data(), 0, kVocab, g.d, nullptr);
        f.add_tensor("dec.token_embd.weight", mt, {g.d, kVocab}, data);
    }
    return f.write(dir.file(std::string("whisper-") + ggml_type_name(mt) + "-" + std::to_string(g.d) + "-" +
                            std::to_string(g.layers) + ".gguf"));
}

inline std::vector<float> noise(size_t n) {
    std::vector<float> pcm(n);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    for (float& x : pcm) x = dist(rng);
    return pcm;
}

// Stops a run after a number of decoder steps: one poll comes before the
// run, one per window and one before each step. The window's prompt pass and
// the building of its step graph come before the first step's poll, so the
// times from each step's poll to the next are the steps' own, each with its
// sampling, the first one's too.
struct StopAfter {
    int steps = 0;
    int polls = 0;
    std::vector<double> step_s;
    std::chrono::steady_clock::time_point last;
    static bool poll(void* self) {
        auto* s = static_cast<StopAfter*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (s->polls > 2) s->step_s.push_back(std::chrono::duration<double>(now - s->last).count());
        s->last = now;
        return ++s->polls > 2 + s->steps;
    }
};

struct RunTimes {
    bool ok = false;
    double wall_s = 0;     // transcribe_run from call to return
    double encoder_s = 0;  // the encoder graph
    double step_s = 0;     // one decoder step with its sampling, mean
    int steps = 0;
    // Each step on its own, from call to call of the abort poll: under load
    // the least of these is the step a quiet moment gives.
    std::vector<double> each_step_s;
};

inline RunTimes timed_run(transcribe_session* session, const std::vector<float>& pcm, int steps) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.ext = &ext;
    StopAfter stop;
    stop.steps = steps;
    transcribe_set_abort_callback(session, &StopAfter::poll, &stop);
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    RunTimes r;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.ok = st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_ABORTED;
    using P = transcribe::whisper::WhisperPerfCounters;
    const auto& perf = static_cast<transcribe::whisper::WhisperSession*>(session)->perf;
    r.encoder_s = perf.timers[P::kEncCompute].us / 1e6;
    r.steps = perf.timers[P::kStepCompute].count;
    int64_t step_us = 0;
    for (P::Timer t : {P::kStepBuild, P::kStepAlloc, P::kStepCompute, P::kStepTget, P::kStepCpu})
        step_us += perf.timers[t].us;
    r.step_s = r.steps > 0 ? step_us / 1e6 / r.steps : 0;
    r.each_step_s = std::move(stop.step_s);
    return r;
}

// Keeps in least each time's least so far, as the peer's timings keep
// theirs: the wall time, the encoder's and the mean step's, each from its
// own run. A failed run adds nothing.
inline void keep_least(RunTimes& least, const RunTimes& r) {
    if (!r.ok) return;
    if (!least.ok) {
        least = r;
        return;
    }
    // Every single step of every run is kept.
    least.wall_s = std::min(least.wall_s, r.wall_s);
    least.encoder_s = std::min(least.encoder_s, r.encoder_s);
    least.step_s = std::min(least.step_s, r.step_s);
    least.each_step_s.insert(least.each_step_s.end(), r.each_step_s.begin(), r.each_step_s.end());
}

// Each time's least over n runs.
inline RunTimes least_of(transcribe_session* session, const std::vector<float>& pcm, int steps, int n) {
    RunTimes least;
    for (int i = 0; i < n; ++i) keep_least(least, timed_run(session, pcm, steps));
    return least;
}

// ONNX Runtime on the same geometry (whisper_peer.py exports it): the encoder
// over one 30 s window, and a decoder step with past_positions cached
// positions (the middle of the benchmarks' decodes), the mean of `steps` in
// a row as the engine's step time is.
struct PeerTimes {
    double encoder_s = -1;
    double step_s = -1;
    bool ok() const { return encoder_s > 0 && step_s > 0; }
};

// Exports the graphs of g into dir once; false when the exporter failed.
inline bool export_peer(const transcribe_test::TempDir& dir, Geometry g) {
    char args[256];
    std::snprintf(args, sizeof args, "%s %d %d %d %d %d", dir.path().c_str(), g.layers, g.d, g.heads, g.ffn,
                  g.mels);
    return ort_peer::export_graphs("whisper_peer.py", args);
}

// The peer encoder's input: the features of one 30 s window.
inline std::vector<ort_peer::Input> peer_encoder_inputs(Geometry g) {
    const int64_t frames = 3000;
    return {{"mel", {1, g.mels, frames}, ort_peer::filler(g.mels * frames, 1.0f), {}}};
}

inline const std::vector<std::string> kPeerStepOutputs = {"logits", "new_k", "new_v"};

// The decoder step's inputs: `past` cached positions of self-attention and
// the cross keys and values of one window.
inline std::vector<ort_peer::Input> peer_step_inputs(Geometry g, int64_t past) {
    const int64_t positions = kPositions, L = g.layers, d = g.d;
    return {{"token", {1, 1}, {}, {220}},
            {"position", {1}, {}, {past}},
            {"past_k", {L, past, d}, ort_peer::filler(L * past * d, 1.0f), {}},
            {"past_v", {L, past, d}, ort_peer::filler(L * past * d, 1.0f), {}},
            {"cross_k", {L, positions, d}, ort_peer::filler(L * positions * d, 1.0f), {}},
            {"cross_v", {L, positions, d}, ort_peer::filler(L * positions * d, 1.0f), {}}};
}

// The peer's two sessions, open for runs that alternate with ours: run()
// times the encoder once and `steps` steps in a row. Each session has a pool
// of its own, whose workers spin on after a run: the steps start once the
// encoder's have stopped (see bench_ops::settle), as ours start with no other
// pool beside them.
class PeerRun {
public:
    PeerRun(const transcribe_test::TempDir& dir, int threads, Geometry g, int past_positions)
        : encoder_(dir.file("encoder.onnx"), threads, peer_encoder_inputs(g), {"out"}),
          step_(dir.file("step.onnx"), threads, peer_step_inputs(g, past_positions), kPeerStepOutputs) {
        if (!encoder_.ok()) std::fprintf(stderr, "ONNX Runtime encoder: %s\n", encoder_.error().c_str());
        if (!step_.ok()) std::fprintf(stderr, "ONNX Runtime decoder step: %s\n", step_.error().c_str());
    }
    bool ok() const { return encoder_.ok() && step_.ok(); }
    // The failed session's error, empty while both are well.
    const std::string& error() const { return encoder_.ok() ? step_.error() : encoder_.error(); }
    PeerTimes run(int steps) {
        PeerTimes t;
        t.encoder_s = encoder_.run();
        bench_ops::settle();
        t.step_s = step_.run(steps);
        return t;
    }

private:
    ort_peer::Runner encoder_, step_;
};

// Keeps in least each time's least so far, as keep_least does for ours.
inline void keep_least(PeerTimes& least, const PeerTimes& t) {
    if (!t.ok()) return;
    least.encoder_s = least.encoder_s > 0 ? std::min(least.encoder_s, t.encoder_s) : t.encoder_s;
    least.step_s = least.step_s > 0 ? std::min(least.step_s, t.step_s) : t.step_s;
}

// The peer's least times, its encoder's runs first and then its steps' runs,
// each by ort_peer::time_graph: the steps' runs follow one another, not an
// encoder's run.
inline PeerTimes peer_times(const transcribe_test::TempDir& dir, int threads, Geometry g, int past_positions,
                            int steps) {
    const ort_peer::Timing enc =
        ort_peer::time_graph(dir.file("encoder.onnx"), threads, peer_encoder_inputs(g), {"out"});
    if (!enc.ok()) std::fprintf(stderr, "ONNX Runtime encoder: %s\n", enc.error.c_str());
    const ort_peer::Timing step = ort_peer::time_graph(
        dir.file("step.onnx"), threads, peer_step_inputs(g, past_positions), kPeerStepOutputs, steps);
    if (!step.ok()) std::fprintf(stderr, "ONNX Runtime decoder step: %s\n", step.error.c_str());
    PeerTimes t;
    t.encoder_s = enc.best_s;
    t.step_s = step.best_s;
    return t;
}

// Bytes a decoder step reads from the weights of a model of geometry g with
// matrices of type mt: the output head (the token table), per layer the four
// self-attention and two cross-attention matrices (the cross keys and values
// come from the cache) and the two feed-forward ones, and the F32 biases and
// norms.
inline double decoder_weight_bytes(Geometry g, ggml_type mt) {
    const int64_t layers = g.dec_layers > 0 ? g.dec_layers : g.layers;
    const double rows_d = static_cast<double>(ggml_row_size(mt, g.d));
    const double rows_ffn = static_cast<double>(ggml_row_size(mt, g.ffn));
    const double matrices = rows_d * (kVocab + layers * (6.0 * g.d + g.ffn)) + rows_ffn * layers * g.d;
    const double vectors = 4.0 * layers * (6.0 * g.d + g.ffn + g.d + 6.0 * g.d) + 4.0 * 2 * g.d;
    return matrices + vectors;
}

// Bytes a decoder step reads from the cross-attention's cache besides: every
// layer's keys and values over the encoder's positions, which its query
// attends to whole, in the cache's type (F32 beside F32 matrices, else F16).
inline double cross_cache_bytes(Geometry g, ggml_type mt) {
    const int64_t layers = g.dec_layers > 0 ? g.dec_layers : g.layers;
    const double value_bytes = mt == GGML_TYPE_F32 ? 4.0 : 2.0;
    return 2.0 * static_cast<double>(layers) * kPositions * g.d * value_bytes;
}

using bench_ops::read_bandwidth;

// One busy process per core while alive. The children die with the parent
// and after a time limit, so no load outlives the benchmark.
class BusyLoad {
public:
    BusyLoad(int n, unsigned seconds_limit) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                alarm(seconds_limit);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) children_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (pid_t pid : children_) kill(pid, SIGKILL);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::vector<pid_t> children_;
};

}  // namespace whisper_bench
