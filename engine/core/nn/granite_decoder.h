// The decoder side the two Granite Speech families share: its parameters,
// the keys they are read from and their checks, the binding of its weights (the token
// embeddings, the causal decoder's layers and the output norm), and the
// causal decoder they make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/nn/causal_lm.h"
#include "engine/core/runtime/gguf_kv.h"
#include "engine/core/runtime/tensor_table.h"

struct ggml_tensor;

namespace granite_decoder {

// The decoder's parameters, as the parameters of both families derive them.
struct DecoderParams {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_positions = 0;
    bool dec_tie_embeddings = false;
    int32_t dec_vocab = 0;
    float embedding_multiplier = 0.0f;
    float logits_scaling = 0.0f;
    float attention_multiplier = 0.0f;
    float residual_multiplier = 0.0f;
};

// What a family's files call the decoder's widths, and whether its head is
// the token embeddings when the file does not say.
struct DecoderKeys {
    const char* hidden;
    const char* intermediate;
    bool tied_by_default;
};

// Reads prefix + "n_layers", the widths, "n_heads", "n_kv_heads",
// "head_dim", "hidden_act", "rms_norm_eps", "rope_theta",
// "max_position_embeddings", the optional "tie_word_embeddings",
// "vocab_size" and the four multipliers, in that order.
void read_decoder_keys(transcribe::gguf_kv::KeyReader& r, const std::string& prefix, const DecoderKeys& keys,
                       DecoderParams& hp);

// The checks both families' decoders need: positive sizes, query heads in
// whole groups over the key/value heads, and an even head_dim for the rotary
// pairs. 0, or 4 after a message that begins "<who>: ".
transcribe_status check_params(const DecoderParams& hp, const char* who);

// The decoder's weights in both families' files.
struct DecoderWeights {
    ggml_tensor* token_embd = nullptr;
    std::vector<transcribe::causal_lm::DecoderLayerTensors> dec;
    ggml_tensor* output_norm = nullptr;
};

// The causal decoder these parameters and weights make, with the
// multipliers on its embeddings, attention scores, residual branches and
// logits, and head as its output projection.
transcribe::causal_lm::Decoder causal_decoder(const DecoderParams& hp, const DecoderWeights& w,
                                              ggml_tensor* head);

// Binds "dec.token_embd.weight", the layers "dec.blocks.<i>" and
// "dec.output_norm.weight". gate_up_message names a layer whose gate and up
// types differ (the table's own text when null).
void bind_decoder(transcribe::TensorTable& binder, const DecoderParams& hp, DecoderWeights& w,
                  const char* gate_up_message = nullptr);

}  // namespace granite_decoder
