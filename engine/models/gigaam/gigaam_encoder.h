// The GigaAM encoder graph: two stride-2 convolutions over time, conformer
// blocks whose attention rotates the normalised input before the query and
// key projections (values unrotated), and a layer-normed convolution module.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/gigaam/gigaam_model.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::gigaam {

struct EncoderGraph {
    ggml_tensor* mel = nullptr;        // F32 [T, num_mels, B]
    ggml_tensor* output = nullptr;     // "enc.out" [T', d, B]
    ggml_tensor* attn_mask = nullptr;  // F32 [T', 1, 1, B]
    ggml_tensor* conv_mask = nullptr;  // F32 [T', 1, B, 1]
    ggml_tensor* mask_s1 = nullptr;    // F32 [(T - 1) / 2 + 1, 1, B]
    ggml_tensor* mask_s2 = nullptr;    // F32 [(T - 1) / 4 + 1, 1, B]
    ggml_tensor* subsample = nullptr;
    ggml_tensor* positions = nullptr;  // I32 [T']
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_mid = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d, T', B]
    std::vector<ggml_tensor*> blocks;
    ggml_tensor* block0_after_attn = nullptr;
    ggml_tensor* block0_after_conv = nullptr;
    ggml_cgraph* graph = nullptr;
};

// Frames after one pre-encode convolution with an odd kernel.
inline int32_t stage_length(int32_t frames) {
    return (frames - 1) / 2 + 1;
}

EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames,
                           const char* backend_name, int32_t batch, bool masks);

}  // namespace transcribe::gigaam
