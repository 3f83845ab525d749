// The conformer nodes of parakeet's layer besides its products, each alone at
// the shape of a 30 s encoder (376 frames of 1024 channels): the subsampling's
// fused front, the gated
// depthwise convolution (gate, nine taps, folded norm and SiLU), plain and
// writing its output as the next product's columns, and the position
// projection's table halves and their joining, on one and on six threads of
// a persistent pool as the engine runs them; besides, the front over a short
// clip and a streaming chunk, and a streaming chunk's position projections
// over all layers. The counter GB/s counts the
// bytes a node reads and writes once each.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/benchmarks/timed_graph.h"
#include "engine/core/nn/conformer.h"
#include "engine/core/nn/conv1d_channels_first.h"
#include "engine/core/nn/depthwise_conv2d.h"
#include "engine/core/nn/graph_helpers.h"
#include "engine/core/nn/rel_pos_layout.h"
#include "ggml-cpu.h"

namespace {

constexpr int64_t kChannels = 1024;
constexpr int64_t kFrames = 376;
constexpr int64_t kTaps = 9;

ggml_tensor* filled(ggml_context* ctx, std::mt19937& rng, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    auto* x = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) x[i] = dist(rng);
    return t;
}

void rate(benchmark::State& state, double bytes) {
    state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9 * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

ggml_context* context() {
    ggml_init_params p{};
    p.mem_size = static_cast<size_t>(64) << 20;
    return ggml_init(p);
}

// Arguments: as columns (0 or 1), threads.
void BM_GatedDepthwise(benchmark::State& state) {
    const bool columns = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    ggml_context* ctx = context();
    std::mt19937 rng(3);
    ggml_tensor* y = filled(ctx, rng, 2 * kChannels, kFrames);
    ggml_tensor* kernel = filled(ctx, rng, kTaps, kChannels);
    ggml_tensor* bias = filled(ctx, rng, kChannels);
    ggml_tensor* scale = filled(ctx, rng, kChannels);
    ggml_tensor* shift = filled(ctx, rng, kChannels);
    ggml_tensor* out = transcribe::gated_depthwise_silu(ctx, kernel, y, kTaps / 2, bias, scale, shift);
    if (columns) out = transcribe::gated_depthwise_silu_columns(ctx, out);
    timed_graph::compute_timed(state, ctx, out, threads);
    rate(state, static_cast<double>(ggml_nbytes(y) + ggml_nbytes(out)));
    ggml_free(ctx);
}

BENCHMARK(BM_GatedDepthwise)
    ->ArgNames({"columns", "threads"})
    ->ArgsProduct({{0, 1}, {6, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The subsampling's fused front (its first layer and the depthwise layer
// after it) over 128 mel bands into 256 channels: 30 s, 1 s and a streaming
// chunk's 57 feature frames (15 output rows). Arguments: frames, threads.
void BM_SubsamplingFront(benchmark::State& state) {
    const int64_t frames = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    ggml_init_params p{};
    p.mem_size = static_cast<size_t>(96) << 20;
    ggml_context* ctx = ggml_init(p);
    std::mt19937 rng(7);
    const int64_t channels = 256;
    ggml_tensor* x = filled(ctx, rng, 128, frames);
    ggml_tensor* k0 = ggml_reshape_4d(ctx, filled(ctx, rng, 9, channels), 3, 3, 1, channels);
    ggml_tensor* k2 = ggml_reshape_4d(ctx, filled(ctx, rng, 9, channels), 3, 3, 1, channels);
    ggml_tensor* b0 = filled(ctx, rng, channels);
    ggml_tensor* b2 = filled(ctx, rng, channels);
    ggml_tensor* out = transcribe::subsampling_front_3x3_s2(ctx, k0, b0, k2, b2, x, 1);
    if (out == nullptr) {
        state.SkipWithError("the fused front needs AVX2");
        ggml_free(ctx);
        return;
    }
    timed_graph::compute_timed(state, ctx, out, threads);
    rate(state, static_cast<double>(ggml_nbytes(x) + ggml_nbytes(out)));
    ggml_free(ctx);
}

BENCHMARK(BM_SubsamplingFront)
    ->ArgNames({"frames", "threads"})
    ->ArgsProduct({{3001, 101, 57}, {6, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The sine table's halves (node 0) and the projection joined from the
// products of its halves (node 1). Arguments: node, threads.
void BM_PositionHalves(benchmark::State& state) {
    const bool joining = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    ggml_context* ctx = context();
    std::mt19937 rng(5);
    ggml_tensor* out;
    double bytes;
    if (joining) {
        ggml_tensor* sines = filled(ctx, rng, kChannels, kFrames);
        ggml_tensor* cosines = filled(ctx, rng, kChannels, kFrames);
        out = transcribe::positions_from_halves(ctx, sines, cosines);
        bytes = static_cast<double>(2 * ggml_nbytes(sines) + ggml_nbytes(out));
    } else {
        ggml_tensor* table = filled(ctx, rng, kChannels, 2 * kFrames - 1);
        out = transcribe::sine_planes(ctx, table, kFrames);
        bytes = 2.0 * static_cast<double>(ggml_nbytes(out));
    }
    timed_graph::compute_timed(state, ctx, out, threads);
    rate(state, bytes);
    ggml_free(ctx);
}

BENCHMARK(BM_PositionHalves)
    ->ArgNames({"joining", "threads"})
    ->ArgsProduct({{0, 1}, {6, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The position projections of a streaming chunk's 24 layers: a chunk of 14
// frames over 70 cached ones, whose table of 2·14 + 70 - 1 rows does not
// mirror about its middle row. With split weights ([512, 1024, 2] each) each
// layer's product takes the whole table's planes and sums its two halves;
// unsplit, each layer's [1024, 1024] weight meets the table itself. The label
// names the product's node, so a fall to ggml's own product shows.
// Arguments: split, threads.
void BM_StreamPositions(benchmark::State& state) {
    const bool split = state.range(0) != 0;
    const int threads = static_cast<int>(state.range(1));
    constexpr int64_t kLayers = 24, kRows = 2 * 14 + 70 - 1;
    ggml_init_params p{};
    p.mem_size = static_cast<size_t>(160) << 20;
    ggml_context* ctx = ggml_init(p);
    std::mt19937 rng(9);
    ggml_tensor* input = filled(ctx, rng, kChannels, kRows);
    ggml_tensor* table = ggml_view_2d(ctx, input, kChannels, kRows, input->nb[1], 0);
    ggml_tensor* out = nullptr;
    std::string kernel;
    for (int64_t i = 0; i < kLayers; ++i) {
        ggml_tensor* w = filled(ctx, rng, kChannels, kChannels);
        ggml_tensor* sum;
        if (split) {
            ggml_tensor* halves = ggml_reshape_3d(ctx, w, kChannels / 2, kChannels, 2);
            ggml_tensor* y = transcribe::mul_mat_w(ctx, halves, transcribe::sine_planes(ctx, table, kRows));
            kernel = std::string(ggml_op_desc(y)) + " " + ggml_get_name(y);
            sum = ggml_add(ctx, ggml_view_2d(ctx, y, y->ne[0], y->ne[1], y->nb[1], 0),
                           ggml_view_2d(ctx, y, y->ne[0], y->ne[1], y->nb[1], y->nb[2]));
        } else {
            sum = transcribe::mul_mat_w(ctx, w, table);
            kernel = std::string(ggml_op_desc(sum)) + " " + ggml_get_name(sum);
        }
        out = out == nullptr ? sum : ggml_add(ctx, out, sum);
    }
    timed_graph::compute_timed(state, ctx, out, threads);
    state.SetLabel(kernel);
    ggml_free(ctx);
}

BENCHMARK(BM_StreamPositions)
    ->ArgNames({"split", "threads"})
    ->ArgsProduct({{1, 0}, {6, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
