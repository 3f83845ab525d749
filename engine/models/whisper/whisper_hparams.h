// What a whisper model is: its parameters and front-end settings as the GGUF
// file states them (checked against what the whisper graphs can compute) and
// the handles of every weight tensor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/features/frontend_keys.h"
#include "engine/core/nn/enc_dec_layers.h"
#include "transcribe.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace transcribe {
class TensorTable;
}  // namespace transcribe

namespace transcribe::whisper {

struct WhisperHParams : MelFrontendFields {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t num_mel_bins = 0;
    int32_t max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_target_positions = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    int32_t chunk_length = 0;
    int32_t n_samples = 0;      // samples of one 30-second window (0: the run's default)
    int32_t nb_max_frames = 0;  // mel frames of one window (0: the run's default)
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// Whisper's key projections have no bias (k_b, self_k_b and
// cross_k_b stay null).
using WhisperEncoderLayer = EncDecEncoderLayer;
using WhisperDecoderLayer = EncDecDecoderLayer;

// Handles into the model's weight context; owns nothing.
struct WhisperWeights {
    ggml_tensor* mel_filterbank = nullptr;
    ggml_tensor* window = nullptr;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* enc_pos_emb = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    ggml_tensor* enc_final_norm_b = nullptr;
    std::vector<WhisperEncoderLayer> enc_layers;
    ggml_tensor* token_embd = nullptr;  // also the output projection
    ggml_tensor* dec_pos_emb = nullptr;
    ggml_tensor* dec_final_norm_w = nullptr;
    ggml_tensor* dec_final_norm_b = nullptr;
    std::vector<WhisperDecoderLayer> dec_layers;
};

// The run's window when the model names none, and the largest a model may
// name: window samples at most kMaxWindowSeconds of audio, window frames at
// most kMaxWindowFrames.
inline constexpr int32_t kDefaultWindowSamples = 480000;
inline constexpr int32_t kDefaultWindowFrames = 3000;
inline constexpr int32_t kMaxWindowSeconds = 300;
inline constexpr int32_t kMaxWindowFrames = 30000;

// Reads and checks every key: 0, 1 (null context) or 4 after one level-3 line.
transcribe_status read_hparams(const gguf_context* ctx, WhisperHParams& hp);

// The checks of read_hparams on parameters from any source: 0, or 4 after
// one level-3 line naming the first value the graphs or the front end cannot
// take.
transcribe_status validate_hparams(const WhisperHParams& hp);

// Binds every weight by name with its type and shape checked: 0, 1 (null
// context) or 4 at the first tensor that is missing or wrong.
transcribe_status bind_weights(TensorTable& b, const WhisperHParams& hp, WhisperWeights& w);

// Readers for keys the shared readers do not cover. Absent: the u32 and array
// readers leave the field, the f32 reader writes its default. Wrong type: 4.
transcribe_status optional_u32(const gguf_context* ctx, const char* key, int32_t& out);
transcribe_status optional_f32(const gguf_context* ctx, const char* key, float default_value, float& out);
transcribe_status optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

}  // namespace transcribe::whisper
