// Encoder self-attention: ggml's flash node against the tiled attention node
// (its best and its plain C++ kernels) on the same inputs, with 8 heads of 64
// over whisper's 30 s window (1500 frames), 3000 keys and a short window of
// 100 frames, 8 heads of 128 over parakeet's 30 s (376 frames) with its
// position scores as a mask of each head's own (an F16 mask made beforehand,
// and the scores the attention reads that mask from, without its node), and
// 14 heads of 64 over
// qwen3-asr's 30 s (390 frames) with one mask for all heads, on one and on six
// threads of a persistent pool as the engine runs them. The counter GFLOP/s
// counts the two products.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/benchmarks/timed_graph.h"
#include "engine/core/nn/attention.h"
#include "engine/core/nn/rel_pos_layout.h"
#include "ggml-cpu.h"

namespace {

constexpr int64_t kHead = 64;  // per head, in the query step
constexpr int64_t kHeads = 8;

enum Node { kGgmlFlash = 0, kTiledBest = 1, kTiledPortable = 2 };
enum MaskKind { kNoMask = 0, kSharedMask = 1, kMaskPerHead = 2, kShiftedScores = 3 };

// Arguments: node, query rows, keys, threads, head width, heads, mask.
void BM_EncoderAttention(benchmark::State& state) {
    const auto node = static_cast<Node>(state.range(0));
    const int64_t n_q = state.range(1), n_k = state.range(2);
    const int threads = static_cast<int>(state.range(3));
    const int64_t head = state.range(4), heads = state.range(5);
    const auto mask_kind = static_cast<MaskKind>(state.range(6));
    const int64_t mask_heads = mask_kind == kMaskPerHead || mask_kind == kShiftedScores ? heads : 1;

    ggml_init_params p{};
    p.mem_size = static_cast<size_t>((head * heads * (2 * n_q + 2 * n_k)) * sizeof(float)) +
                 static_cast<size_t>(n_q * (n_q + n_k) * mask_heads) * sizeof(float) + (16 << 20);
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head, n_q, heads, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head, n_k, heads, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, head, n_k, heads, 1);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (ggml_tensor* t : {q, k, v}) {
        auto* x = static_cast<float*>(t->data);
        for (int64_t i = 0; i < ggml_nelements(t); ++i) x[i] = dist(rng);
    }
    const float scale = 1.0f / std::sqrt(static_cast<float>(head));
    ggml_tensor* mask = nullptr;
    if (mask_kind == kShiftedScores) {
        ggml_tensor* scores = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_q + n_k - 1, n_q, heads, 1);
        auto* x = static_cast<float*>(scores->data);
        for (int64_t i = 0; i < ggml_nelements(scores); ++i) x[i] = dist(rng);
        mask = transcribe::shifted_scores_mask_unled(ctx, scores, n_k, scale);
    } else if (mask_kind != kNoMask) {
        mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_k, n_q, mask_heads, 1);
        auto* x = static_cast<ggml_fp16_t*>(mask->data);
        for (int64_t i = 0; i < ggml_nelements(mask); ++i) x[i] = ggml_fp32_to_fp16(dist(rng));
    }
    ggml_tensor* out;
    if (node == kGgmlFlash) {
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    } else {
        out = transcribe::encoder_attention(
            ctx, q, k, v, mask, scale,
            node == kTiledBest ? transcribe::AttentionKernel::best : transcribe::AttentionKernel::portable);
    }
    timed_graph::compute_timed(state, ctx, out, threads);
    const double flops = 4.0 * static_cast<double>(head * heads) * static_cast<double>(n_q * n_k);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    ggml_free(ctx);
}

void shapes(benchmark::internal::Benchmark* b) {
    struct Shape {
        int64_t n_q, n_k, head, heads, mask;
    };
    const Shape all[] = {{1500, 1500, 64, 8, kNoMask},       {1500, 3000, 64, 8, kNoMask},
                         {100, 100, 64, 8, kNoMask},         {376, 376, 128, 8, kMaskPerHead},
                         {376, 376, 128, 8, kShiftedScores}, {390, 390, 64, 14, kSharedMask}};
    for (int threads : {6, 1})
        for (const Shape& s : all)
            for (int node : {kGgmlFlash, kTiledBest, kTiledPortable})
                b->Args({node, s.n_q, s.n_k, threads, s.head, s.heads, s.mask});
}

BENCHMARK(BM_EncoderAttention)
    ->ArgNames({"node", "n_q", "n_k", "threads", "head", "heads", "mask"})
    ->Apply(shapes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

// One query row of a decoder step over whisper's cross-attention cache (1500
// positions, 8 heads of 64 interleaved in rows of 512, as the cache stores
// them), through the engine's single-query node, with the cache in F32 (the
// F32 models') and in F16 (the quantised models'); on one and on eight
// threads. With one layer the cache stays in the processor's caches from one
// iteration to the next; with twelve (a cache per layer, more than the
// processor's last-level cache holds, as a step reads them) it comes from
// memory. GB/s counts the cache bytes read.
void BM_QueryAttention(benchmark::State& state) {
    const int64_t n_k = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    const auto kv_type = static_cast<ggml_type>(state.range(2));
    const int64_t layers = state.range(3);
    const int64_t d = kHead * kHeads;
    ggml_init_params p{};
    p.mem_size = static_cast<size_t>(layers * (2 * d * n_k + d)) * sizeof(float) + (16 << 20);
    ggml_context* ctx = ggml_init(p);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> values;
    const size_t es = ggml_type_size(kv_type);
    auto heads = [&](ggml_tensor* t) {
        return ggml_view_4d(ctx, t, kHead, n_k, kHeads, 1, es * d, es * kHead, es * d * n_k, 0);
    };
    ggml_tensor* out = nullptr;
    for (int64_t l = 0; l < layers; ++l) {
        ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, kHead, 1, kHeads, 1);
        ggml_tensor* k_rows = ggml_new_tensor_2d(ctx, kv_type, d, n_k);
        ggml_tensor* v_rows = ggml_new_tensor_2d(ctx, kv_type, d, n_k);
        for (ggml_tensor* t : {q, k_rows, v_rows}) {
            values.resize(static_cast<size_t>(ggml_nelements(t)));
            for (float& x : values) x = dist(rng);
            if (t->type == GGML_TYPE_F16)
                ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
            else
                std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
        }
        // Each layer's attention after the last one's, as a step orders them.
        if (out != nullptr)
            q = ggml_add(ctx, q, ggml_scale(ctx, ggml_reshape_4d(ctx, out, kHead, 1, kHeads, 1), 0.0f));
        out = transcribe::flash_attention(ctx, q, heads(k_rows), heads(v_rows), nullptr, 0.125f);
    }
    timed_graph::compute_timed(state, ctx, out, threads);
    state.counters["GB/s"] = benchmark::Counter(
        2.0 * static_cast<double>(layers * d * n_k * es) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    ggml_free(ctx);
}

BENCHMARK(BM_QueryAttention)
    ->ArgNames({"n_k", "threads", "kv_type", "layers"})
    ->ArgsProduct({{1500}, {1, 6, 8}, {GGML_TYPE_F32, GGML_TYPE_F16}, {1, 12}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
