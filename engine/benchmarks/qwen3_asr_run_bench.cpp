// The qwen3_asr run on a random-weight model of qwen3-asr-0.6b geometry
// (encoder 18 layers, d 896, 14 heads, FFN 3584, 128 mels, 480 channels,
// output 1024; decoder 28 layers, hidden 1024, 16 query and 8 key/value heads
// of 128, intermediate 3072, 151936 tokens, tied), its matrices F32 or Q8_0
// (the catalog's type): 30 s of audio through the encoder, the prefill and 32
// greedy steps. Beside it ONNX Runtime running the same F32 encoder geometry
// (qwen3_asr_peer.py exports it) at the same thread count, timed in the same
// process run, its runs alternating with ours round by round so that both meet
// the same load; the encoder ratio, the median of the rounds' own, is printed
// against its goal (at least 1.2 times the peer's speed), and beside a missed
// goal the CPU's measured peaks and the run's time and work per op kind; each
// of our times, as each of the peer's, is the least of five runs after the
// first two. The model file (about 3 GB at F32)
// is written tensor by tensor so that no second copy of the weights sits in
// memory. KELO_BENCH_NO_PEER=1 leaves the peer out;
// KELO_BENCH_OPS=1 adds a per-op profile of one run (see bench_ops.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/benchmarks/bench_ops.h"
#include "engine/benchmarks/bench_sessions.h"
#include "engine/benchmarks/ort_peer.h"
#include "engine/core/runtime/cpu_kernels.h"
#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "engine/testing/gguf_fixture.h"
#include "gguf.h"
#include "transcribe.h"

namespace {

constexpr int kSteps = 32;
constexpr int32_t kVocab = 151936;

struct TensorPlan {
    std::string name;
    std::vector<int64_t> ne;
    float scale;  // values uniform in mean ± scale
    float mean;
};

void tensors(std::vector<TensorPlan>& out) {
    const int64_t E = 896, F = 3584, C = 480, M3 = 16, O = 1024, H = 1024, I = 3072, D = 128;
    auto w = [&](std::string n, std::vector<int64_t> ne) {
        out.push_back({std::move(n), ne, 1.0f / std::sqrt(static_cast<float>(ne[0])), 0.0f});
    };
    auto b = [&](std::string n, int64_t len) { out.push_back({std::move(n), {len}, 0.02f, 0.0f}); };
    auto g = [&](std::string n, int64_t len) { out.push_back({std::move(n), {len}, 0.05f, 1.0f}); };
    w("enc.conv.0.weight", {3, 3, 1, C});
    b("enc.conv.0.bias", C);
    for (int i = 1; i <= 2; ++i) {
        out.push_back({"enc.conv." + std::to_string(i) + ".weight", {3, 3, C, C}, 1.0f / 66.0f, 0.0f});
        b("enc.conv." + std::to_string(i) + ".bias", C);
    }
    w("enc.conv_out.weight", {C * M3, E});
    for (int l = 0; l < 18; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        g(p + "norm_attn.weight", E);
        b(p + "norm_attn.bias", E);
        for (const char* m : {"q", "k", "v", "out"}) {
            w(p + "attn." + m + ".weight", {E, E});
            b(p + "attn." + m + ".bias", E);
        }
        g(p + "norm_ffn.weight", E);
        b(p + "norm_ffn.bias", E);
        w(p + "ffn.fc1.weight", {E, F});
        b(p + "ffn.fc1.bias", F);
        w(p + "ffn.fc2.weight", {F, E});
        b(p + "ffn.fc2.bias", E);
    }
    g("enc.ln_post.weight", E);
    b("enc.ln_post.bias", E);
    w("enc.proj1.weight", {E, E});
    b("enc.proj1.bias", E);
    w("enc.proj2.weight", {E, O});
    b("enc.proj2.bias", O);
    out.push_back({"dec.token_embd.weight", {H, kVocab}, 0.03f, 0.0f});
    for (int l = 0; l < 28; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        g(p + "norm_attn.weight", H);
        g(p + "norm_ffn.weight", H);
        w(p + "attn.q.weight", {H, D * 16});
        w(p + "attn.k.weight", {H, D * 8});
        w(p + "attn.v.weight", {H, D * 8});
        w(p + "attn.o.weight", {D * 16, H});
        g(p + "attn.q_norm.weight", D);
        g(p + "attn.k_norm.weight", D);
        w(p + "ffn.gate.weight", {H, I});
        w(p + "ffn.up.weight", {H, I});
        w(p + "ffn.down.weight", {I, H});
    }
    g("dec.output_norm.weight", H);
}

void set_keys(gguf_context* g) {
    auto u32 = [&](const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); };
    gguf_set_val_str(g, "general.architecture", "qwen3_asr");
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    std::vector<std::string> tokens(kVocab);
    for (int32_t i = 0; i < kVocab; ++i) tokens[static_cast<size_t>(i)] = "t" + std::to_string(i);
    tokens[198] = "\xC4\x8A";
    tokens[8948] = "system";
    tokens[872] = "user";
    tokens[77091] = "assistant";
    tokens[151644] = "<|im_start|>";
    tokens[151645] = "<|im_end|>";
    tokens[151669] = "<|audio_start|>";
    tokens[151670] = "<|audio_end|>";
    tokens[151676] = "<|audio_pad|>";
    tokens[151704] = "<asr_text>";
    std::vector<const char*> ptrs;
    for (const auto& t : tokens) ptrs.push_back(t.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    u32("tokenizer.ggml.eos_token_id", 151645);
    const char* e = "stt.qwen3_asr.encoder.";
    const char* d = "stt.qwen3_asr.decoder.";
    auto key = [](const char* prefix, const char* name) { return std::string(prefix) + name; };
    for (auto [n, v] : {std::pair{"n_layers", 18u},
                        {"d_model", 896u},
                        {"n_heads", 14u},
                        {"ffn_dim", 3584u},
                        {"num_mel_bins", 128u},
                        {"downsample_hidden", 480u},
                        {"output_dim", 1024u},
                        {"max_source_positions", 1500u},
                        {"n_window", 50u},
                        {"n_window_infer", 800u},
                        {"conv_chunksize", 500u}}) {
        u32(key(e, n).c_str(), v);
    }
    gguf_set_val_str(g, key(e, "activation").c_str(), "gelu");
    for (auto [n, v] : {std::pair{"n_layers", 28u},
                        {"hidden_size", 1024u},
                        {"intermediate_size", 3072u},
                        {"n_heads", 16u},
                        {"n_kv_heads", 8u},
                        {"head_dim", 128u},
                        {"rope_mrope_section_t", 24u},
                        {"rope_mrope_section_h", 20u},
                        {"rope_mrope_section_w", 20u},
                        {"max_position_embeddings", 65536u},
                        {"vocab_size", static_cast<uint32_t>(kVocab)}}) {
        u32(key(d, n).c_str(), v);
    }
    gguf_set_val_str(g, key(d, "hidden_act").c_str(), "silu");
    gguf_set_val_f32(g, key(d, "rms_norm_eps").c_str(), 1e-6f);
    gguf_set_val_f32(g, key(d, "rope_theta").c_str(), 1000000.0f);
    u32("stt.qwen3_asr.audio_token_id", 151676);
    u32("stt.qwen3_asr.audio_start_token_id", 151669);
    u32("stt.qwen3_asr.audio_end_token_id", 151670);
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    for (auto [n, v] : {std::pair{"stt.frontend.num_mels", 128u},
                        {"stt.frontend.sample_rate", 16000u},
                        {"stt.frontend.n_fft", 400u},
                        {"stt.frontend.win_length", 400u},
                        {"stt.frontend.hop_length", 160u}}) {
        u32(n, v);
    }
    gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(g, "stt.frontend.normalize", "global");
    for (const char* n : {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min"})
        gguf_set_val_f32(g, n, 0.0f);
    gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
}

// The type a tensor is stored as: matrix_type for the matrices whose rows
// are whole Q8_0 blocks, as a quantised file stores them; F32 otherwise.
ggml_type stored_type(const TensorPlan& s, ggml_type matrix_type) {
    const bool matrix = s.ne.size() == 2 && s.ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0;
    return matrix ? matrix_type : GGML_TYPE_F32;
}

// Writes the model's metadata, then each tensor's random values.
std::string write_model(const transcribe_test::TempDir& dir, ggml_type matrix_type) {
    std::vector<TensorPlan> plans;
    tensors(plans);
    ggml_init_params p{};
    p.mem_size = (plans.size() + 8) * ggml_tensor_overhead();
    p.no_alloc = true;
    ggml_context* ctx = ggml_init(p);
    gguf_context* g = gguf_init_empty();
    set_keys(g);
    for (const TensorPlan& s : plans) {
        ggml_tensor* t =
            ggml_new_tensor(ctx, stored_type(s, matrix_type), static_cast<int>(s.ne.size()), s.ne.data());
        ggml_set_name(t, s.name.c_str());
        gguf_add_tensor(g, t);
    }
    const std::string path = dir.file(std::string("qwen3-asr-0.6b-") + ggml_type_name(matrix_type) + ".gguf");
    std::ofstream out(path, std::ios::binary);
    std::vector<char> meta(gguf_get_meta_size(g));
    gguf_get_meta_data(g, meta.data());
    out.write(meta.data(), static_cast<std::streamsize>(meta.size()));
    const size_t align = gguf_get_alignment(g);
    uint64_t state = 88172645463325252ull;
    std::vector<float> buf;
    std::vector<char> quantised;
    for (const TensorPlan& s : plans) {
        size_t n = 1;
        for (int64_t e : s.ne) n *= static_cast<size_t>(e);
        buf.resize(n);
        for (float& v : buf) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const float u = static_cast<float>(state >> 40) / static_cast<float>(1 << 24);  // [0, 1)
            v = s.mean + s.scale * (2.0f * u - 1.0f);
        }
        const ggml_type type = stored_type(s, matrix_type);
        const char* bytes = reinterpret_cast<const char*>(buf.data());
        size_t size = n * sizeof(float);
        if (type != GGML_TYPE_F32) {
            const int64_t rows = static_cast<int64_t>(n) / s.ne[0];
            quantised.resize(ggml_row_size(type, s.ne[0]) * static_cast<size_t>(rows));
            size = ggml_quantize_chunk(type, buf.data(), quantised.data(), 0, rows, s.ne[0], nullptr);
            bytes = quantised.data();
        }
        out.write(bytes, static_cast<std::streamsize>(size));
        const size_t pad = (align - size % align) % align;
        static const char zeros[64] = {};
        out.write(zeros, static_cast<std::streamsize>(pad));
    }
    gguf_free(g);
    ggml_free(ctx);
    return path;
}

// The encoder's floating-point work over 30 s (a multiply-add counts two):
// three 3 x 3 stride-2 convolutions over each 100-frame chunk (the first nine
// taps an output; the two C -> C ones nine taps of C an output too, or, with
// row_pairs, as the CPU's own kernels take them, 25 taps of C for each 2 x 2
// block of outputs, a last block row or column half outside counted whole),
// the output projection, and per block the products and the attention inside
// windows of 8 chunks (13 tokens a chunk).
double encoder_gflop(bool row_pairs) {
    const double E = 896, F = 3584, C = 480, chunks = 30;
    double w = 0, t = 100, f = 128;
    for (int i = 0; i < 3; ++i) {
        t = std::floor((t - 1) / 2) + 1, f = std::floor((f - 1) / 2) + 1;
        w += i == 0      ? chunks * 2 * 9 * C * t * f
             : row_pairs ? chunks * 2 * 25 * C * C * std::ceil(t / 2) * std::ceil(f / 2)
                         : chunks * 2 * 9 * C * C * t * f;
    }
    const double tokens = chunks * t, window = 8 * t;
    const double windows = std::floor(tokens / window), rest = tokens - windows * window;
    w += 2 * C * f * E * tokens;
    const double block = 4 * 2 * tokens * E * E + 2 * 2 * tokens * E * F +
                         2 * 2 * E * (windows * window * window + rest * rest);
    w += 18 * block + 2 * tokens * E * (E + 1024);
    return w * 1e-9;
}

// Stops the run after the prefill and kSteps steps: the run polls before it
// starts, before the prefill and before every step.
struct StopAfter {
    int polls = 0;
    static bool poll(void* self) { return ++static_cast<StopAfter*>(self)->polls > 2 + kSteps; }
};

struct Times {
    double encoder_s = -1;
    double decoder_s = -1;  // prefill and the steps
};

Times timed_run(transcribe_session* session, const std::vector<float>& pcm) {
    StopAfter stop;
    transcribe_set_abort_callback(session, &StopAfter::poll, &stop);
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st =
        transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Times t;
    if (st != TRANSCRIBE_ERR_ABORTED && st != TRANSCRIBE_OK) return t;
    const auto* s = static_cast<const transcribe::qwen3_asr::QwenAsrSession*>(session);
    t.encoder_s = static_cast<double>(s->encoder_us) / 1e6;
    t.decoder_s = wall - static_cast<double>(s->frontend_us + s->encoder_us) / 1e6;
    return t;
}

// ONNX Runtime on the encoder over the 30 chunks of 30 s of features,
// exported once for both of our types; null when the export failed.
std::unique_ptr<ort_peer::Runner> peer_encoder(int threads) {
    static const transcribe_test::TempDir dir;
    static const bool exported = ort_peer::export_graphs("qwen3_asr_peer.py", dir.path());
    if (!exported) return nullptr;
    const int64_t chunks = 30, mels = 128, width = 100;
    auto peer = std::make_unique<ort_peer::Runner>(
        dir.file("encoder.onnx"), threads,
        std::vector<ort_peer::Input>{
            {"chunks", {chunks, 1, mels, width}, ort_peer::filler(chunks * mels * width, 1.0f), {}}},
        std::vector<std::string>{"out"});
    if (!peer->ok()) std::fprintf(stderr, "ONNX Runtime qwen3_asr encoder: %s\n", peer->error().c_str());
    return peer;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_qwen3_asr_run(benchmark::State& state) {
    const int threads = bench_ops::threads(static_cast<int>(state.range(0)));
    const auto type = static_cast<ggml_type>(state.range(1));
    transcribe_test::TempDir dir;
    transcribe_model* model = nullptr;
    {
        auto t0 = std::chrono::steady_clock::now();
        const std::string path = write_model(dir, type);
        std::fprintf(stderr, "qwen3_asr_run: model written in %.1f s\n", seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
        std::fprintf(stderr, "qwen3_asr_run: model loaded in %.1f s\n", seconds_since(t0));
        if (st != TRANSCRIBE_OK) {
            state.SkipWithError("model did not load");
            return;
        }
        std::remove(path.c_str());
    }
    transcribe_session* session = bench_sessions::new_session(model, threads);
    std::vector<float> pcm(480000);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float& x : pcm) x = noise(rng);

    Times best;
    // One timed run: its encoder's time, negative after a failure.
    const auto one_run = [&]() -> double {
        const Times t = timed_run(session, pcm);
        std::fprintf(stderr, "qwen3_asr_run: encoder %.3f s, decoder %.3f s\n", t.encoder_s, t.decoder_s);
        if (t.encoder_s < 0) return -1;
        if (best.encoder_s < 0 || t.encoder_s < best.encoder_s) best.encoder_s = t.encoder_s;
        if (best.decoder_s < 0 || t.decoder_s < best.decoder_s) best.decoder_s = t.decoder_s;
        return t.encoder_s;
    };
    // The peer's F32 encoder in rounds alternating with our runs.
    const bool with_peer = !ort_peer::skipped();
    std::unique_ptr<ort_peer::Runner> peer = with_peer ? peer_encoder(threads) : nullptr;
    bench_ops::Alternated rounds;
    for (auto _ : state) {
        // The first run makes the buffers the others reuse.
        for (int i = 0; i < ort_peer::kWarmUps; ++i) timed_run(session, pcm);
        if (peer != nullptr && peer->ok())
            rounds = bench_ops::alternate(ort_peer::kWarmUps, ort_peer::kTimedRuns, one_run,
                                          [&] { return peer->run(); });
        else
            for (int i = 0; i < ort_peer::kTimedRuns; ++i) one_run();
    }
    peer.reset();
    const double encoder_cpu_s = bench_ops::profile("qwen3_asr 30 s", [&] { timed_run(session, pcm); });
    if (best.encoder_s < 0) {
        transcribe_session_free(session);
        transcribe_model_free(model);
        state.SkipWithError("run failed");
        return;
    }
    if (rounds.ok()) best.encoder_s = rounds.ours_s;
    state.counters["encoder_s"] = best.encoder_s;
    state.counters["decoder_s"] = best.decoder_s;
    state.counters["peer_encoder_s"] = rounds.peer_s;
    std::printf("qwen3_asr_run %s, %d threads, 30 s (%s): encoder %.3f s, prefill + %d steps %.3f s",
                ggml_type_name(type), threads, bench_ops::machine().c_str(), best.encoder_s, kSteps,
                best.decoder_s);
    const bool missed = with_peer && bench_ops::print_encoder_ratio(rounds, 1.2);
    std::printf("\n");
    if (rounds.ok()) bench_ops::print_rounds(rounds);
    if (missed) bench_ops::print_beside_missed("qwen3_asr run", threads, [&] { timed_run(session, pcm); });
    transcribe_session_free(session);
    transcribe_model_free(model);
    // The floor is the F32 product's; quantised matrices take other products.
    // The convolutions take row pairs where the kernels were arranged for the
    // CPU's own kernels, as at load (conv_s2_kernel_type).
    const bool row_pairs = transcribe::cpu_kernels() != transcribe::CpuKernels::portable;
    if (type == GGML_TYPE_F32)
        bench_ops::print_floor("qwen3_asr encoder floor", encoder_gflop(row_pairs), threads, best.encoder_s,
                               threads == 1 ? encoder_cpu_s : -1);
}

}  // namespace

BENCHMARK(BM_qwen3_asr_run)
    ->Name("qwen3_asr_run")
    ->ArgNames({"threads", "type"})
    ->Args({8, GGML_TYPE_F32})
    ->Args({8, GGML_TYPE_Q8_0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
