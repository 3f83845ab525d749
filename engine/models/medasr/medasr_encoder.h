// The MedASR encoder graph: dense and strided-convolution subsampling,
// conformer blocks with rotary attention, weighted residuals and a
// batch-normalised convolution module, then the CTC projection.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/models/medasr/medasr_model.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::medasr {

struct EncoderGraph {
    ggml_tensor* mel = nullptr;        // F32 [num_mels, T, 1, B], frame-major features
    ggml_tensor* positions = nullptr;  // I32 [T']
    std::vector<ggml_tensor*> bn_scale;
    std::vector<ggml_tensor*> bn_shift;
    ggml_tensor* attn_mask = nullptr;  // F32 [T', 1, 1, B], batches with masks only
    ggml_tensor* conv_mask = nullptr;  // F32 [T', 1, B, 1]
    ggml_tensor* output = nullptr;     // "enc.ctc_logits.raw" [V, T', B]
    ggml_cgraph* graph = nullptr;
    ggml_tensor* subsampling = nullptr;
    ggml_tensor* dense0 = nullptr;
    ggml_tensor* conv0 = nullptr;
    ggml_tensor* conv1 = nullptr;
    ggml_tensor* post_ff1 = nullptr;
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
    std::vector<ggml_tensor*> blocks;
    ggml_tensor* out_norm = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;  // "enc.ctc_logits" [T', V, B]
};

// T mel frames for `batch` utterances (at least 1); masks only for a batch
// above 1 when wanted. An empty record after a message for a null context or
// T < 1; the caller makes sure T gives at least one encoder frame.
EncoderGraph build_encoder(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_frames,
                           const char* backend_name, int32_t batch, bool masks, bool use_flash);

}  // namespace transcribe::medasr
