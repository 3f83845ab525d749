// The streaming moonshine compute graphs: the window encoder over raw samples
// (per-frame normalisation, compression, projection, two causal stride-2
// convolutions and sliding-window attention blocks), the adapter that adds
// absolute positions, the cross-attention projections (whole, per slice and
// the commit of accumulated slices), and the decoder with its batched forms.
//
// Builders only describe a graph in the caller's metadata-only context; the
// caller allocates it, fills the named inputs, computes and reads the
// outputs. A builder that fails logs why and returns a record whose graph is
// null.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/moonshine/moonshine_cache.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_hparams.h"
#include "ggml.h"

namespace transcribe::moonshine_streaming {

using moonshine::MoonshineKvCache;

struct MoonshineStreamingEncoderGraph {
    ggml_tensor* audio_in = nullptr;        // "enc.audio.in" F32 [n_samples]
    std::vector<ggml_tensor*> layer_masks;  // "enc.swa_mask.%d" F32 [T, T], one per layer
    ggml_tensor* out = nullptr;             // [d, T]
    ggml_tensor* audio_tap = nullptr;
    ggml_tensor* cmvn_out = nullptr;
    ggml_tensor* comp_out = nullptr;
    ggml_tensor* linear_out = nullptr;
    ggml_tensor* conv1_out = nullptr;
    ggml_tensor* conv2_out = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* final = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
};

struct MoonshineStreamingAdapterGraph {
    ggml_tensor* encoder_in = nullptr;  // "adapter.encoder_in" F32 [d, T]
    ggml_tensor* pos_ids = nullptr;     // "adapter.pos_ids" I32 [T], absolute frame positions
    ggml_tensor* out = nullptr;         // "adapter.out" [D, T]
    ggml_tensor* pos_emb = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Fills the cross cache: the adapted frames go in through encoder_in.
struct MoonshineStreamingCrossKvGraph {
    ggml_tensor* encoder_in = nullptr;  // "dec.encoder_in_adapted" F32 [D, T]
    ggml_cgraph* graph = nullptr;
};

struct MoonshineStreamingCrossProjGraph {
    ggml_tensor* input = nullptr;      // "dec.encoder_in_adapted.proj" F32 [D, n_frames]
    std::vector<ggml_tensor*> k_outs;  // "xkv.proj.k.%d" [D, n_frames]
    std::vector<ggml_tensor*> v_outs;  // "xkv.proj.v.%d"
    ggml_cgraph* graph = nullptr;
};

struct MoonshineStreamingCrossCommitGraph {
    std::vector<ggml_tensor*> k_ins;  // "xkv.commit.k_in.%d" F32 [D, T]
    std::vector<ggml_tensor*> v_ins;  // "xkv.commit.v_in.%d"
    ggml_cgraph* graph = nullptr;
};

// One layer's additive mask over T frames: entry i·T + j is 0 when query
// frame i may see key frame j (j ≤ i and i − j < left, or j > i and
// j − i < right), minus infinity otherwise.
void build_window_mask(int32_t T, int32_t left, int32_t right, float* out);

// Whether block's output is dumped: all blocks of stacks of at most 8, else
// the first, the last and those nearest a quarter, half and three quarters.
bool dump_block_selected(int32_t block, int32_t n_layers);

MoonshineStreamingEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t n_samples,
                                                   bool flash);

MoonshineStreamingAdapterGraph build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                   const MoonshineStreamingHParams& hp, int32_t T);

// Fills the cross cache from "dec.encoder_in_adapted" [D, T].
MoonshineStreamingCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& dec,
                                                    const MoonshineKvCache& cache, int32_t T);

MoonshineStreamingCrossProjGraph build_cross_kv_proj_graph(ggml_context* ctx, const DecoderView& dec,
                                                           int32_t n_frames);

// Copies the keys and values of frames first .. T - 1 ("xkv.commit.k_in.<l>",
// "xkv.commit.v_in.<l>", F32 [D, T - first]) into the cross cache, whose
// frames before first stay as they are.
MoonshineStreamingCrossCommitGraph build_cross_kv_commit_graph(ggml_context* ctx, const DecoderView& dec,
                                                               const MoonshineKvCache& cache, int32_t T,
                                                               int32_t first = 0);

}  // namespace transcribe::moonshine_streaming
