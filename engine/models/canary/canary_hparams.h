// Parameters and weights of the two FastConformer encoder-decoder twins,
// canary and cohere: one record for both, with the points where they differ
// gathered in one table (Traits) rather than in two copies of the code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/conformer.h"
#include "engine/core/nn/enc_dec_layers.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;
struct transcribe_model;

namespace transcribe {
class TensorTable;
}  // namespace transcribe

namespace transcribe::canary {

enum class Twin : int32_t { kCanary = 0, kCohere = 1 };

// Everything that tells the twins apart at load and in the graphs.
struct Traits {
    Twin twin;
    const char* name;             // in messages: "canary" / "cohere"
    const char* architecture;     // general.architecture
    const char* default_variant;  // without stt.variant
    const char* prefix;           // metadata prefix, "stt.canary." / "stt.cohere."
    const char* dec_width_key;    // decoder width, feed-forward width, length
    const char* dec_ff_key;
    const char* dec_len_key;
    bool enc_use_bias_default;
    const char* dec_layer_prefix;  // "dec.layer" / "dec.blocks"
    const char* proj_name;         // "enc.proj" / "enc_dec_proj"
    const char* final_norm_name;   // "dec.norm" / "dec.final_norm"
    int32_t translate;             // capability default
    uint64_t features;             // feature bits set at load
};

const Traits& traits(Twin twin);

// The special-token ids of a canary file (-1 when absent).
struct SpecialIds {
    int32_t startoftranscript = -1;
    int32_t startofcontext = -1;
    int32_t endoftext = -1;
    int32_t pad = -1;
    int32_t nospeech = -1;
    int32_t pnc = -1;
    int32_t nopnc = -1;
    int32_t itn = -1;
    int32_t noitn = -1;
    int32_t timestamp = -1;
    int32_t notimestamp = -1;
    int32_t diarize = -1;
    int32_t nodiarize = -1;
    int32_t spkchange = -1;
    int32_t audioseparator = -1;
    int32_t transcribe = -1;
    int32_t translate = -1;
};

struct HParams : public MelFraming {
    Twin twin = Twin::kCanary;
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool enc_use_bias = false;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;  // cohere: hidden_size
    int32_t dec_n_heads = 0;
    int32_t dec_d_ff = 0;      // cohere: inner_size
    int32_t max_position = 0;  // cohere: max_seq_len
    int32_t vocab_size = 0;    // canary: the key; cohere: the tokenizer's count (n_vocab)
    std::string activation;
    // Read and checked for type; the graphs do not depend on them.
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool tied_weights = true;
    bool encoder_decoder_proj = false;  // canary only; cohere always projects
    bool single_sp = false;
    bool log_softmax = true;  // cohere
    int32_t decoder_start_token_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    std::string prompt_format;
    SpecialIds special;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_ids;
    std::vector<std::string> translation_pairs;
    // Front end, beyond its framing.
    std::string fe_type;
    std::string window;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
};

// One encoder block: the conformer record plus the batch-norm statistics
// that fold into its bn_scale and bn_shift.
struct EncoderBlockTensors {
    conformer::LayerWeights w;
    ggml_tensor* bn_w = nullptr;
    ggml_tensor* bn_b = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
};

// Every projection and norm of a decoder layer carries its bias.
using DecoderLayerTensors = EncDecDecoderLayer;

struct Weights {
    conformer::PreEncodeWeights pre;
    std::vector<EncoderBlockTensors> blocks;
    ggml_tensor* proj_w = nullptr;  // empty for canary without the projection
    ggml_tensor* proj_b = nullptr;
    ggml_tensor* tok_emb = nullptr;  // [D, V]
    ggml_tensor* pos_enc = nullptr;  // [D, max_position]
    ggml_tensor* emb_norm_w = nullptr;
    ggml_tensor* emb_norm_b = nullptr;
    std::vector<DecoderLayerTensors> layers;
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* final_norm_b = nullptr;
    ggml_tensor* head_w = nullptr;  // cohere: empty, the head is tok_emb
    ggml_tensor* head_b = nullptr;
};

// Reads the twin's keys in their fixed order and checks them: 0; 1 for a
// null handle; 4 after one level-3 line at the first problem.
transcribe_status read_hparams(const gguf_context* ctx, Twin twin, HParams& hp);

// Binds every tensor with its type and shape checked: 0, 1 (null context) or
// 4 after the checker's message.
transcribe_status bind_weights(TensorTable& b, const HParams& hp, Weights& w);

// Rows of the decoder's token table: every id the prompts, the stop rule or
// the first step feed to a row lookup must lie below it. 0, or 4 after a
// message naming the id.
transcribe_status check_ids_in_table(const HParams& hp, int64_t rows);

// The longest input in milliseconds the encoder's positions allow, 0 when
// unknown.
int64_t max_audio_ms(const HParams& hp);

// Capabilities before any key is read.
void set_capability_defaults(transcribe_model& model, Twin twin);

// Number of encoder frames the 8x subsampling leaves of n mel frames.
int32_t encoder_frames_for(int32_t n_frames, int32_t factor);

}  // namespace transcribe::canary
