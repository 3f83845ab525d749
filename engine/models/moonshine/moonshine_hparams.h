// What a moonshine model is: its architecture parameters as the GGUF file
// states them (checked against what the moonshine graphs can compute) and the
// handles of every weight tensor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::moonshine {

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // read and kept; the graphs use n_heads throughout
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

struct MoonshineEncoderLayer {
    ggml_tensor* norm_attn_w = nullptr;
    ggml_tensor* attn_q_w = nullptr;
    ggml_tensor* attn_k_w = nullptr;
    ggml_tensor* attn_v_w = nullptr;
    ggml_tensor* attn_out_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineDecoderLayer {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* fc1_w = nullptr;  // [d, 2F]: value rows first, then gate rows
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
};

struct MoonshineWeights {
    ggml_tensor* conv0_w = nullptr;  // no bias: the group norm follows
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_norm_w = nullptr;
    ggml_tensor* conv_norm_b = nullptr;
    ggml_tensor* enc_final_norm_w = nullptr;
    std::vector<MoonshineEncoderLayer> enc_layers;
    ggml_tensor* token_embd = nullptr;  // also the output head
    ggml_tensor* dec_final_norm_w = nullptr;
    std::vector<MoonshineDecoderLayer> dec_layers;
    // A separate output head (the streaming family has one); null: token_embd.
    ggml_tensor* output_head = nullptr;
};

// Fills hp from the file's keys and validates it: 0; 1 for a null context; 4
// after one message for a missing, mistyped or invalid value.
transcribe_status read_hparams(const gguf_context* ctx, MoonshineHParams& hp);

// The graphs of both moonshine families hold a fixed number of nodes; real
// models have a few dozen blocks a stack.
constexpr int32_t kMaxLayers = 64;

// Key readers and checks both moonshine families use; who leads the messages.
// An optional scalar: absent gives the default and 0, another type 4.
transcribe_status read_u32_or(const gguf_context* ctx, const char* key, int32_t default_value, int32_t& out,
                              const char* who);
transcribe_status read_f32_or(const gguf_context* ctx, const char* key, float& out, float default_value,
                              const char* who);
// A required array of u32 or i32 elements: 0, or 4 after one message.
transcribe_status read_int_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out,
                                 const char* who);
// The ids the decoder feeds to its embedding lookup (bos, eos, pad, decoder
// start): set, and inside the vocabulary of vocab_size tokens, which the
// lookup must not read past. 0, or 4 after one message.
transcribe_status check_special_ids(int32_t bos, int32_t eos, int32_t pad, int32_t start, int32_t vocab_size,
                                    const char* who);

// Looks every weight up with its type and shape checked: 0, 1 (null
// context) or 4 at the first missing or mis-shaped tensor.
transcribe_status bind_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w);

// The head width after padding to pad_head_dim_to_multiple_of, and the
// rotated width of a head (even, at most hd).
int32_t padded_head_dim(const MoonshineHParams& hp, int32_t hd);
int32_t rotary_dims(const MoonshineHParams& hp, int32_t hd);

}  // namespace transcribe::moonshine
