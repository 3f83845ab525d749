// The whisper run over 30 s of audio on a random-weight model of whisper-base
// geometry (6 + 6 layers, d 512, 8 heads, 80 mels, 51865 tokens): front end,
// encoder, the prefix and 32 greedy decoder steps (the run is stopped by its
// abort callback after the 32nd step). Beside it the same encoder forward and
// 32 greedy steps with a key/value cache in PyTorch from Debian, its matrix
// products routed through oneDNN, timed in the same process run; the ratio is
// printed. KELO_BENCH_TIMERS=1 adds the run's own timers (encoder, cross
// keys/values, prompt, steps) on stderr.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/core/api/session.h"
#include "engine/models/whisper/whisper_model.h"
#include "engine/testing/gguf_fixture.h"
#include "engine/testing/whisper_fixture.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

constexpr int kSteps = 32;
constexpr int32_t kVocab = 51865;

const char* const kTorchScript = R"PY(
import sys, time, math, torch
import torch.nn.functional as F
torch.manual_seed(0)
threads = int(sys.argv[1]) if len(sys.argv) > 1 else 8
steps = int(sys.argv[2]) if len(sys.argv) > 2 else 32
reps = int(sys.argv[3]) if len(sys.argv) > 3 else 3
torch.set_num_threads(threads)
d, H, L, V, M, T, ffn = 512, 8, 6, 51865, 80, 1500, 2048
lin = torch._C._nn.mkldnn_linear
def W(o, i):
    return (torch.randn(o, i) * 0.02).to_mkldnn()
def B(o):
    return (torch.randn(o) * 0.02).to_mkldnn()
def linear(x, w, b):
    # x dense [n, i] -> dense [n, o], the product through oneDNN
    return lin(x.to_mkldnn(), w, b).to_dense()
def ln(x, g, b):
    return F.layer_norm(x, (d,), g, b)
def block(with_cross):
    p = {k: W(d, d) for k in ("q", "k", "v", "o")}
    p.update({"qb": B(d), "kb": torch.zeros(d).to_mkldnn(), "vb": B(d), "ob": B(d),
              "f1": W(ffn, d), "f1b": B(ffn), "f2": W(d, ffn), "f2b": B(d)})
    if with_cross:
        p.update({"c" + k: W(d, d) for k in ("q", "k", "v", "o")})
        p.update({"cqb": B(d), "ckb": torch.zeros(d).to_mkldnn(), "cvb": B(d), "cob": B(d)})
    for n in ("ln1", "ln2", "ln3"):
        p[n] = (torch.ones(d), torch.zeros(d))
    return p
def heads(x):
    return x.view(x.shape[0], H, d // H).transpose(0, 1)
def mm_t(a, b):
    # a [n, i] times b [m, i] transposed, through oneDNN
    return lin(a.contiguous().to_mkldnn(), b.contiguous().to_mkldnn(), torch.zeros(b.shape[0]).to_mkldnn()).to_dense()
def attn(q, k, v, mask=None):
    outs = []
    for h in range(H):
        s = mm_t(q[h], k[h]) / math.sqrt(d // H)
        if mask is not None:
            s = s + mask
        outs.append(mm_t(s.softmax(-1), v[h].t()))
    return torch.stack(outs, 0).transpose(0, 1).reshape(q.shape[1], d)
conv1 = torch.nn.Conv1d(M, d, 3, padding=1)
conv2 = torch.nn.Conv1d(d, d, 3, stride=2, padding=1)
enc_pos = torch.randn(T, d) * 0.02
enc = [block(False) for _ in range(L)]
enc_ln = (torch.ones(d), torch.zeros(d))
tok = torch.randn(V, d) * 0.02
tok_mkl = tok.to_mkldnn()
zero_v = torch.zeros(V).to_mkldnn()
dec_pos = torch.randn(448, d) * 0.02
dec = [block(True) for _ in range(L)]
dec_ln = (torch.ones(d), torch.zeros(d))
def encoder(mel):
    x = F.gelu(conv1(mel.unsqueeze(0)))
    x = F.gelu(conv2(x))[0].t() + enc_pos
    for p in enc:
        h = ln(x, *p["ln1"])
        q, k, v = (heads(linear(h, p[n], p[n + "b"])) for n in ("q", "k", "v"))
        x = x + linear(attn(q, k, v), p["o"], p["ob"])
        h = ln(x, *p["ln2"])
        x = x + linear(F.gelu(linear(h, p["f1"], p["f1b"])), p["f2"], p["f2b"])
    return ln(x, *enc_ln)
def cross_kv(xa):
    return [(heads(linear(xa, p["ck"], p["ckb"])), heads(linear(xa, p["cv"], p["cvb"]))) for p in dec]
def decoder(ids, pos0, cache, ckv):
    x = tok[ids] + dec_pos[pos0:pos0 + len(ids)]
    n = len(ids)
    for l, p in enumerate(dec):
        h = ln(x, *p["ln1"])
        q, k, v = (heads(linear(h, p[nm], p[nm + "b"])) for nm in ("q", "k", "v"))
        if cache[l] is not None:
            k = torch.cat([cache[l][0], k], 1)
            v = torch.cat([cache[l][1], v], 1)
        cache[l] = (k, v)
        mask = torch.full((n, n), float("-inf")).triu(1) if n > 1 else None
        x = x + linear(attn(q, k, v, mask), p["o"], p["ob"])
        h = ln(x, *p["ln2"])
        q = heads(linear(h, p["cq"], p["cqb"]))
        x = x + linear(attn(q, *ckv[l]), p["co"], p["cob"])
        h = ln(x, *p["ln3"])
        x = x + linear(F.gelu(linear(h, p["f1"], p["f1b"])), p["f2"], p["f2b"])
    return linear(ln(x, *dec_ln)[-1:], tok_mkl, zero_v)[0]
mel = torch.randn(M, 3000)
def once():
    with torch.no_grad():
        t0 = time.perf_counter()
        xa = encoder(mel)
        t1 = time.perf_counter()
        ckv = cross_kv(xa)
        cache = [None] * L
        ids = [50258, 50259, 50359, 50363]
        logits = decoder(torch.tensor(ids), 0, cache, ckv)
        for i in range(steps):
            t = int(logits.argmax())
            logits = decoder(torch.tensor([t]), len(ids) + i, cache, ckv)
        t2 = time.perf_counter()
        return t1 - t0, t2 - t1
once()
best = min((once() for _ in range(reps)), key=lambda r: r[0] + r[1])
print(f"{best[0]:.6f} {best[1]:.6f}")
)PY";

std::string write_base_model(const transcribe_test::TempDir& dir) {
    engine_test::WhisperFixtureConfig config;
    config.enc_layers = config.dec_layers = 6;
    config.d_model = 512;
    config.n_heads = 8;
    config.ffn_dim = 2048;
    config.max_source_positions = 1500;
    config.max_target_positions = 448;
    config.omit = {"dec.token_embd.weight"};
    transcribe_test::GgufFixture f;
    engine_test::fill_whisper_fixture(f, config);
    std::vector<std::string> tokens;
    for (int32_t i = 0; i < kVocab; ++i) tokens.push_back(i < 60 ? std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) : "t" + std::to_string(i));
    tokens[50] = "<|endoftext|>";
    tokens[51] = "<|startoftranscript|>";
    tokens[52] = "<|en|>";
    tokens[53] = "<|de|>";
    tokens[57] = "<|startofprev|>";
    f.set_str_array("tokenizer.ggml.tokens", tokens);
    f.set_u32("stt.whisper.decoder.vocab_size", kVocab);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    std::vector<float> embd(static_cast<size_t>(512) * kVocab);
    for (float& x : embd) x = dist(rng);
    f.add_f32("dec.token_embd.weight", {512, kVocab}, embd);
    return f.write(dir.file("whisper-base-random.gguf"));
}

struct StopAfter {
    int polls = 0;
    // One poll before the run, one per window, one before each decoder step.
    static bool poll(void* self) { return ++static_cast<StopAfter*>(self)->polls > 2 + kSteps; }
};

// Seconds of the PyTorch encoder and of its 32 steps, or negative.
std::pair<double, double> torch_seconds(int threads) {
    const std::string path = std::string(KELO_BINARY_DIR) + "/whisper_run_bench_torch.py";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(kTorchScript, f);
        std::fclose(f);
    }
    const std::string cmd = "/usr/bin/python3 " + path + " " + std::to_string(threads) + " " + std::to_string(kSteps) + " 2";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {-1, -1};
    double enc = -1, dec = -1;
    if (std::fscanf(p, "%lf %lf", &enc, &dec) != 2) enc = dec = -1;
    pclose(p);
    return {enc, dec};
}

void BM_whisper_run(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    transcribe_test::TempDir dir;
    const std::string path = write_base_model(dir);
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
        state.SkipWithError("model did not load");
        return;
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
    std::vector<float> pcm(480000);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (float& x : pcm) x = noise(rng);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = "en";
    p.ext = &ext;

    int steps = 0;
    double ours = 1e30;  // best of the iterations, seconds
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        StopAfter stop;
        transcribe_set_abort_callback(session, &StopAfter::poll, &stop);
        const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
        if (st != TRANSCRIBE_ERR_ABORTED && st != TRANSCRIBE_OK) state.SkipWithError("run failed");
        ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        auto* ws = static_cast<transcribe::whisper::WhisperSession*>(session);
        steps = ws->perf.timers[transcribe::whisper::WhisperPerfCounters::kStepCompute].count;
        if (std::getenv("KELO_BENCH_TIMERS") != nullptr) {
            for (int t = 0; t < transcribe::whisper::WhisperPerfCounters::kTimerCount; ++t)
                std::fprintf(stderr, "timer %2d: %8.2f ms over %d\n", t, ws->perf.timers[t].us / 1e3, ws->perf.timers[t].count);
        }
    }
    transcribe_session_free(session);
    transcribe_model_free(model);

    const auto [enc, dec] = torch_seconds(threads);
    state.counters["decoder_steps"] = steps;
    state.counters["ours_s"] = ours;
    state.counters["torch_s"] = enc + dec;
    state.counters["torch_encoder_s"] = enc;
    const double ratio = enc >= 0 ? (enc + dec) / ours : 0.0;
    state.counters["torch_over_ours"] = ratio;
    std::printf("whisper_run: ours %.3f s (%d decoder steps), PyTorch %.3f s (encoder %.3f s + %d steps %.3f s): "
                "%.2fx faster\n",
                ours, steps, enc + dec, enc, kSteps, dec, ratio);
}

}  // namespace

BENCHMARK(BM_whisper_run)->Name("whisper_run")->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
