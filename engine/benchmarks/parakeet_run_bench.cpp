// The Parakeet offline run on a random-weight F32 model of parakeet-tdt-0.6b
// geometry (24 blocks, d 1024, 8 heads, d_ff 4096, kernel 9, 256 subsampling
// channels, 128 mels, predictor 2 x 640, joint 640, 8192 tokens + blank,
// durations 0-4) over 30 s of audio, beside ONNX Runtime running the same
// encoder geometry (parakeet_peer.py exports it) at the same thread count,
// timed in the same process run; the encoder ratio (goal: at least 1.2 times
// the peer's speed) and the decoding time are printed.
// KELO_BENCH_PARAKEET_LAYERS shrinks the stack for a quick check of the
// benchmark itself; KELO_BENCH_PARAKEET_THREADS sets both sides' threads (a
// busy machine starves eight spinning threads of either side);
// KELO_BENCH_NO_PEER=1 leaves the peer out (a decoder-only check) and
// KELO_BENCH_PARAKEET_SECONDS shortens the audio. The decoding time is also
// given per emitted token and per decoder step (a predictor and joint step, or
// a joint step alone after a blank; random weights emit few tokens for many
// steps), read from the decoder's own log line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/ort_peer.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/log_capture.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

struct Geometry {
    int layers = 24, d = 1024, heads = 8, ffn = 4096, kernel = 9, channels = 256, mels = 128;
    int pred = 640, joint = 640, vocab = 8193, seconds = 30;
};

Geometry geometry() {
    Geometry g;
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_LAYERS")) g.layers = std::max(1, std::atoi(v));
    if (const char* v = std::getenv("KELO_BENCH_PARAKEET_SECONDS")) g.seconds = std::max(1, std::atoi(v));
    return g;
}

// Cheap deterministic values of about the given scale: random normal draws
// for 600 M weights would take longer than the run being measured.
std::vector<float> values(size_t n, float scale, uint32_t& state) {
    std::vector<float> v(n);
    for (float& x : v) {
        state = state * 1664525u + 1013904223u;
        x = scale * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

std::string write_model(const transcribe_test::TempDir& dir, const Geometry& g) {
    transcribe_test::GgufFixture f;
    f.set_str("general.architecture", "parakeet").set_str("stt.parakeet.head_kind", "tdt");
    const std::pair<const char*, int> enc[] = {
        {"n_layers", g.layers},
        {"d_model", g.d},
        {"n_heads", g.heads},
        {"d_ff", g.ffn},
        {"conv_kernel", g.kernel},
        {"subsampling_factor", 8},
        {"subsampling_channels", g.channels},
        {"pos_emb_max_len", 5000},
    };
    for (const auto& [k, v] : enc)
        f.set_u32(("stt.parakeet.encoder." + std::string(k)).c_str(), static_cast<uint32_t>(v));
    f.set_bool("stt.parakeet.encoder.xscaling", true);
    f.set_u32("stt.parakeet.predictor.hidden", static_cast<uint32_t>(g.pred));
    f.set_u32("stt.parakeet.predictor.n_layers", 2);
    f.set_u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(g.vocab));
    f.set_u32("stt.parakeet.joint.hidden", static_cast<uint32_t>(g.joint));
    f.set_u32("stt.parakeet.joint.num_extra_outputs", 5);
    f.set_str("stt.parakeet.joint.activation", "relu");
    f.set_i32_array("stt.parakeet.tdt.durations", {0, 1, 2, 3, 4});
    f.set_str("stt.frontend.type", "mel").set_u32("stt.frontend.num_mels", static_cast<uint32_t>(g.mels));
    f.set_u32("stt.frontend.sample_rate", 16000).set_u32("stt.frontend.n_fft", 512);
    f.set_u32("stt.frontend.win_length", 400).set_u32("stt.frontend.hop_length", 160);
    f.set_str("stt.frontend.window", "hann").set_str("stt.frontend.normalize", "per_feature");
    f.set_f32("stt.frontend.dither", 1e-5f).set_f32("stt.frontend.pre_emphasis", 0.97f);
    f.set_f32("stt.frontend.f_min", 0.0f).set_f32("stt.frontend.f_max", 8000.0f);
    std::vector<std::string> tokens;
    for (int i = 0; i < g.vocab - 1; ++i) tokens.push_back("\xE2\x96\x81t" + std::to_string(i));
    f.set_str("tokenizer.ggml.model", "unigram").set_str_array("tokenizer.ggml.tokens", tokens);

    uint32_t state = 1;
    auto add = [&](const std::string& name, std::vector<int64_t> ne, float scale) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        f.add_f32(name.c_str(), ne, values(n, scale, state));
    };
    auto ones = [&](const std::string& name, int64_t n) {
        f.add_f32(name.c_str(), {n}, std::vector<float>(n, 1.0f));
    };
    const int64_t C = g.channels, D = g.d, F = g.ffn;
    const int64_t f3 = ((g.mels - 1) / 2 / 2) / 2 + 1;
    for (int i : {0, 2, 5}) {
        add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {3, 3, 1, C}, 0.3f);
        add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {C}, 0.01f);
    }
    for (int i : {3, 6}) {
        add("enc.pre_encode.conv." + std::to_string(i) + ".weight", {1, 1, C, C}, 1.0f / std::sqrt(float(C)));
        add("enc.pre_encode.conv." + std::to_string(i) + ".bias", {C}, 0.01f);
    }
    add("enc.pre_encode.out.weight", {C * f3, D}, 1.0f / std::sqrt(float(C * f3)));
    add("enc.pre_encode.out.bias", {D}, 0.01f);
    const float s_d = 1.0f / std::sqrt(float(D)), s_f = 1.0f / std::sqrt(float(F));
    for (int l = 0; l < g.layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            ones(p + n + ".weight", D);
            add(p + n + ".bias", {D}, 0.01f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            add(p + ff + ".linear1.weight", {D, F}, s_d);
            add(p + ff + ".linear2.weight", {F, D}, s_f);
        }
        for (const char* a : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
            add(p + "attn." + a + ".weight", {D, D}, s_d);
        add(p + "attn.pos_bias_u", {D / g.heads, g.heads}, 0.1f);
        add(p + "attn.pos_bias_v", {D / g.heads, g.heads}, 0.1f);
        add(p + "conv.pointwise1.weight", {1, D, 2 * D}, s_d);
        add(p + "conv.depthwise.weight", {g.kernel, 1, D}, 0.3f);
        add(p + "conv.pointwise2.weight", {1, D, D}, s_d);
        ones(p + "conv.bn.weight", D);
        add(p + "conv.bn.bias", {D}, 0.01f);
        add(p + "conv.bn.running_mean", {D}, 0.01f);
        ones(p + "conv.bn.running_var", D);
    }
    const int64_t H = g.pred, J = g.joint, V = g.vocab;
    add("pred.embed.weight", {H, V}, 1.0f);
    for (int l = 0; l < 2; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        add(p + "Wx", {H, 4 * H}, 1.0f / std::sqrt(float(H)));
        add(p + "Wh", {H, 4 * H}, 1.0f / std::sqrt(float(H)));
        add(p + "bias", {4 * H}, 0.1f);
    }
    add("joint.enc.weight", {D, J}, s_d);
    add("joint.enc.bias", {J}, 0.1f);
    add("joint.pred.weight", {H, J}, 1.0f / std::sqrt(float(H)));
    add("joint.pred.bias", {J}, 0.1f);
    add("joint.out.weight", {J, V + 5}, 2.0f / std::sqrt(float(J)));
    add("joint.out.bias", {V + 5}, 0.1f);
    return f.write(dir.file("parakeet-0.6b.gguf"));
}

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
    const Geometry g = geometry();
    transcribe_test::TempDir dir;
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(write_model(dir, g).c_str(), nullptr, &model) != TRANSCRIBE_OK) {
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
    bool ok =
        transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr) == TRANSCRIBE_OK;
    for (auto _ : state) {
        for (int rep = 0; rep < 2 && ok; ++rep) {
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
            // "decoder: <iters> iters, ... per_iter=<us> us"
            for (const auto& line : log.lines()) {
                const size_t at = line.text.find("per_iter=");
                int iters = 0;
                double us = 0;
                if (at != std::string::npos &&
                    std::sscanf(line.text.c_str(), "decoder: %d iters", &iters) == 1 &&
                    std::sscanf(line.text.c_str() + at, "per_iter=%lf", &us) == 1 && us < step_us) {
                    steps = iters;
                    step_us = us;
                }
            }
            log.clear();
        }
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    if (!ok) {
        std::fprintf(stderr, "%s\n", log.joined().c_str());
        state.SkipWithError("run failed");
        return;
    }
    const bool with_peer = !ort_peer::skipped();
    double peer = -1;
    if (with_peer) {
        transcribe_test::TempDir peer_dir;
        peer = peer_encoder_s(peer_dir, threads, g);
    }
    const double per_token_us = n_tokens > 0 ? decoder_s * 1e6 / n_tokens : 0;
    state.counters["encoder_s"] = encoder_s;
    state.counters["decoder_s"] = decoder_s;
    state.counters["decoder_us_per_token"] = per_token_us;
    state.counters["decoder_us_per_step"] = step_us;
    state.counters["peer_encoder_s"] = peer;
    std::printf(
        "parakeet_run f32 %d layers, %d threads, %d s (%s): run %.3f s, encoder %.3f s, decoding %.3f s "
        "(%d tokens, %.0f us per token; %d steps, %.0f us per step)",
        g.layers, threads, g.seconds, bench_ops::load_average().c_str(), wall_s, encoder_s, decoder_s,
        n_tokens, per_token_us, steps, step_us);
    if (with_peer) {
        const double ratio = peer / encoder_s;
        std::printf(" | ONNX Runtime encoder %.3f s | peer/ours encoder %.2fx (goal >= 1.2x %s)", peer, ratio,
                    ratio >= 1.2 ? "met" : "MISSED");
    }
    std::printf("\n");
}

}  // namespace

BENCHMARK(BM_parakeet_run)
    ->Name("parakeet_run")
    ->ArgNames({"threads"})
    ->Args({8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
