// What a moonshine model is: its architecture parameters as the GGUF file
// states them (checked against what the moonshine graphs can compute) and the
// handles of every weight tensor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/nn/enc_dec_layers.h"
#include "engine/core/runtime/gguf_kv.h"
#include "transcribe.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace transcribe {
class TensorTable;
}

namespace transcribe::moonshine {

// What both families' files state, under the same keys, of the decoder,
// the special tokens, the rotary positions, the front end and the
// capabilities (read_decoder_keys). The defaults are moonshine's; a family
// with others sets them before the read.
struct DecoderParams {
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
    std::string fe_type;
    int32_t fe_sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

struct MoonshineHParams : DecoderParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;  // read and kept; the graphs use n_heads throughout
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
};

// Moonshine's layers keep only the weights of their norms and projections
// (the feed-forward's keep their biases too). q_w is [d, h]: h = d here,
// n_heads · head_dim in the streaming family. A decoder layer's fc1_w is
// [d, 2F]: value rows first, then gate rows.
using MoonshineEncoderLayer = EncDecEncoderLayer;
using MoonshineDecoderLayer = EncDecDecoderLayer;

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
// The decoder's positions size its self-attention cache (rotary positions
// have no table in the file to bound them): far beyond any utterance a
// model is made for.
constexpr int32_t kMaxPositions = 1 << 16;

// The key reader both moonshine families read their files with: the core
// reader's keys plus optional scalars with defaults of their own (absent
// gives the default, another type fails) and required integer arrays.
class KeyReader : public gguf_kv::KeyReader {
public:
    using gguf_kv::KeyReader::KeyReader;
    void u32_or(const std::string& key, int32_t default_value, int32_t& out);
    void f32_or(const std::string& key, float default_value, float& out);
    // A required array of u32 or i32 elements.
    void int_array(const std::string& key, std::vector<int32_t>& out);
};

// The keys the two families' decoders, tokens and front ends share, read
// under root ("stt.moonshine." or "stt.moonshine_streaming."). A default
// is what hp holds before the read, so each family keeps its own.
inline void read_decoder_keys(KeyReader& r, const std::string& root, DecoderParams& hp) {
    const std::string dec = root + "decoder.";
    r.u32(dec + "n_layers", hp.dec_n_layers);
    r.u32(dec + "d_model", hp.dec_d_model);
    r.u32(dec + "n_heads", hp.dec_n_heads);
    r.u32_or(dec + "n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads);
    r.u32(dec + "ffn_dim", hp.dec_ffn_dim);
    r.str(dec + "activation", hp.dec_activation);
    r.u32(dec + "vocab_size", hp.vocab_size);
    r.u32(dec + "max_position_embeddings", hp.max_position_embeddings);
    r.opt_bool(dec + "tie_word_embeddings", hp.tie_word_embeddings, hp.tie_word_embeddings);
    r.u32(root + "bos_token_id", hp.bos_token_id);
    r.u32(root + "eos_token_id", hp.eos_token_id);
    r.u32(root + "pad_token_id", hp.pad_token_id);
    r.u32(root + "decoder_start_token_id", hp.decoder_start_token_id);
    r.f32_or(root + "partial_rotary_factor", hp.partial_rotary_factor, hp.partial_rotary_factor);
    r.f32_or(root + "rope_theta", hp.rope_theta, hp.rope_theta);
    r.opt_bool(root + "attention_bias", false, hp.attention_bias);
    r.u32_or(root + "pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
    r.str("stt.frontend.type", hp.fe_type);
    r.u32("stt.frontend.sample_rate", hp.fe_sample_rate);
    r.opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect);
    r.opt_bool("stt.capability.translate", false, hp.cap_translate);
    r.opt_bool("stt.capability.timestamps", false, hp.cap_timestamps);
}

// The ids the decoder feeds to its embedding lookup (bos, eos, pad, decoder
// start): set, and inside the vocabulary of vocab_size tokens, which the
// lookup must not read past. 0, or 4 after one message.
transcribe_status check_special_ids(int32_t bos, int32_t eos, int32_t pad, int32_t start, int32_t vocab_size,
                                    const char* who);

// The checks both families' parameters pass: the activations, the rotary
// share, the raw 16 kHz front end, the layer cap and the special ids. 0, or
// 4 after one message beginning with who.
template <class HParams>
transcribe_status check_shared(const HParams& hp, const char* who) {
    if (hp.enc_activation != "gelu")
        return gguf_kv::fail("%s: only \"gelu\" encoder activation is supported (got \"%s\")", who,
                             hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return gguf_kv::fail("%s: only \"silu\" decoder activation is supported (got \"%s\")", who,
                             hp.dec_activation.c_str());
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return gguf_kv::fail("%s: invalid partial_rotary_factor=%g (expected (0, 1])", who,
                             static_cast<double>(hp.partial_rotary_factor));
    // The decoder's heads take their positions through rotary embeddings
    // alone: heads too narrow for one rotated pair would leave the position
    // out of the graph.
    const int32_t hd = hp.dec_d_model / hp.dec_n_heads;
    if ((static_cast<int32_t>(static_cast<float>(hd) * hp.partial_rotary_factor) & ~1) < 2)
        return gguf_kv::fail(
            "%s: partial_rotary_factor=%g rotates no pair of the decoder's %d-wide heads (d_model %d, %d heads)",
            who, static_cast<double>(hp.partial_rotary_factor), hd, hp.dec_d_model, hp.dec_n_heads);
    if (hp.fe_type != "raw")
        return gguf_kv::fail("%s: unsupported frontend type \"%s\" (only \"raw\")", who, hp.fe_type.c_str());
    if (hp.fe_sample_rate != 16000)
        return gguf_kv::fail("%s: unsupported sample_rate=%d (only 16000 Hz)", who, hp.fe_sample_rate);
    if (hp.max_position_embeddings > kMaxPositions)
        return gguf_kv::fail("%s: max_position_embeddings %d is beyond %d", who, hp.max_position_embeddings,
                             kMaxPositions);
    if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers)
        return gguf_kv::fail("%s: %d encoder and %d decoder layers; at most %d each are supported", who,
                             hp.enc_n_layers, hp.dec_n_layers, kMaxLayers);
    return check_special_ids(hp.bos_token_id, hp.eos_token_id, hp.pad_token_id, hp.decoder_start_token_id,
                             hp.vocab_size, who);
}

// Binds the n_layers encoder blocks of width d, attention width h and
// feed-forward width ffn (the same tensors in both families, moonshine's
// with h = d).
void bind_encoder_layers(TensorTable& b, int32_t n_layers, int64_t d, int64_t h, int64_t ffn,
                         std::vector<MoonshineEncoderLayer>& out);
// Binds the n_layers decoder blocks of width d and feed-forward width ffn
// (the same tensors in both families).
void bind_decoder_layers(TensorTable& b, int32_t n_layers, int64_t d, int64_t ffn,
                         std::vector<MoonshineDecoderLayer>& out);

// Looks every weight up with its type and shape checked: 0, 1 (null
// context) or 4 at the first missing or mis-shaped tensor.
transcribe_status bind_weights(TensorTable& b, const MoonshineHParams& hp, MoonshineWeights& w);

// The head width hd after padding to a multiple (none below 1), and the
// same for the file's pad_head_dim_to_multiple_of; the rotated width of a
// head (even, at most hd).
int32_t padded_head_dim(int32_t multiple, int32_t hd);
inline int32_t padded_head_dim(const MoonshineHParams& hp, int32_t hd) {
    return padded_head_dim(hp.pad_head_dim_to_multiple_of, hd);
}
int32_t rotary_dims(const MoonshineHParams& hp, int32_t hd);

}  // namespace transcribe::moonshine
