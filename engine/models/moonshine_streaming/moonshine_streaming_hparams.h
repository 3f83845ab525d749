// What a streaming moonshine model is: its architecture parameters as the GGUF
// file states them (checked against what the streaming graphs can compute)
// and the handles of every weight tensor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/moonshine/moonshine_hparams.h"
#include "transcribe.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::moonshine_streaming {

// The decoder's, the tokens', the front end's and the capabilities' fields
// come from moonshine's base.
struct MoonshineStreamingHParams : moonshine::DecoderParams {
    MoonshineStreamingHParams() {
        tie_word_embeddings = false;
        partial_rotary_factor = 0.8f;
    }

    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // read and kept; the graphs use n_heads throughout
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;  // read and kept; the graphs work in samples
    int32_t frame_len = 0;
    std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
    int32_t dec_head_dim = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool cap_streaming = true;
};

// The encoder blocks are moonshine's, with an attention width of their own.
using MoonshineStreamingEncoderLayer = moonshine::MoonshineEncoderLayer;

// The decoder blocks are moonshine's, tensor for tensor.
using MoonshineStreamingDecoderLayer = moonshine::MoonshineDecoderLayer;

struct MoonshineStreamingWeights {
    ggml_tensor* comp_log_k = nullptr;  // [1]: log of the compression gain
    ggml_tensor* linear_w = nullptr;    // [frame_len, d]
    ggml_tensor* conv1_w = nullptr;     // [5, d, 2d]
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;  // [5, 2d, d]
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineStreamingEncoderLayer> enc_layers;
    ggml_tensor* adapter_pos_emb = nullptr;  // [d, max_position_embeddings]
    ggml_tensor* adapter_proj = nullptr;     // [d, D], only with adapter_has_proj
    ggml_tensor* token_embd = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* lm_head = nullptr;
    std::vector<MoonshineStreamingDecoderLayer> dec_layers;
};

// Fills hp from the file's keys and validates it: 0; 1 for a null context; 4
// after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp);

// Looks every weight up with its type and shape checked: 0, 1 (null
// context) or 4 at the first missing or mis-shaped tensor.
transcribe_status bind_weights(TensorTable& b, const MoonshineStreamingHParams& hp,
                               MoonshineStreamingWeights& w);

// The decoder seen as a moonshine decoder, so the moonshine decoder, step and
// cross-attention graphs serve this family too: the decoder parameters both
// families share, and its blocks with the separate output head.
struct DecoderView {
    moonshine::MoonshineHParams hp;
    moonshine::MoonshineWeights w;
};
DecoderView decoder_view(const MoonshineStreamingHParams& hp, const MoonshineStreamingWeights& w);

// Encoder frames of a window of n_samples (a multiple of frame_len): each
// stride-2 convolution halves the frame count, rounding up.
int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples);

// The head width after padding to pad_head_dim_to_multiple_of.
inline int32_t padded_head_dim(const MoonshineStreamingHParams& hp, int32_t hd) {
    return moonshine::padded_head_dim(hp.pad_head_dim_to_multiple_of, hd);
}

// Total reach of the encoder's sliding windows in frames: Σ (max(left, 1) − 1)
// and Σ (max(right, 1) − 1) over the layers.
int32_t left_context(const MoonshineStreamingHParams& hp);
int32_t right_context(const MoonshineStreamingHParams& hp);

}  // namespace transcribe::moonshine_streaming
