// The qwen3_asr family's long-lived objects: model parameters, weights, the
// model (read-only after load, shared by sessions) and the session with its
// caches, and the entries of the family record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/audio_encoder_layer.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/causal_lm_family.h"
#include "engine/core/nn/conv_s2.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::qwen3_asr {

inline constexpr const char* kWho = "qwen3_asr";
// Tokens a run may generate, and what max_audio_ms keeps free for the prompt
// (48) and that output (256).
inline constexpr int32_t kMaxNewTokens = 256;
inline constexpr int32_t kReservedPositions = 304;

struct Hparams : public MelFrontendFields, public causal_lm::DecoderParams {
    // Audio encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;
    // Decoder.
    std::string dec_hidden_act;
    int32_t dec_rope_mrope_section_t = 0;
    int32_t dec_rope_mrope_section_h = 0;
    int32_t dec_rope_mrope_section_w = 0;
    bool dec_rope_mrope_interleaved = true;
    bool dec_tie_word_embeddings = true;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    uint32_t fe_chunk_length = 0;
    uint32_t fe_n_samples = 0;
    uint32_t fe_nb_max_frames = 0;
};

using EncoderLayer = AudioEncoderLayer;

using DecoderLayer = causal_lm::DecoderLayerTensors;

// The type of the encoder's hidden convolution activations, and so of the
// kernels arranged for them at load.
inline constexpr ggml_type kConvActivations = GGML_TYPE_F16;

struct Weights : causal_lm::DecoderWeights<> {
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    ggml_tensor* conv_out_w = nullptr;
    std::vector<EncoderLayer> enc_layers;
    ggml_tensor* ln_post_w = nullptr;
    ggml_tensor* ln_post_b = nullptr;
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj1_b = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* proj2_b = nullptr;
};

// Ids of the chat-template pieces the prompt is made of.
using ChatTokens = causal_lm::ChatPieces;

class QwenAsrModel : public causal_lm::Model<Hparams, Weights> {
public:
    ~QwenAsrModel() override;

    // Copies (BF16 or Q8_0) of the audio encoder's matrices whose file type
    // lacks a batched CPU kernel, or BF16 ones of Q8_0
    // (requantize_for_batched_products).
    ggml_context* requant_ctx = nullptr;
    ggml_backend_buffer_t requant_buffer = nullptr;
    ConvS2KernelPack conv_pack;  // conv1_w and conv2_w after load
    std::optional<MelFrontend> frontend;
    std::string chat_template;
    ChatTokens chat_ids;
    int32_t vocab_count = 0;
    int32_t eos_id = -1;
};

// first_logits and generated keep the last run's prefill logits and
// generated tokens, the end token included.
class QwenAsrSession : public causal_lm::Session {
public:
    std::vector<float> mel;
    std::vector<float> enc_out;
};

const QwenAsrModel& model_of(const QwenAsrSession& session);

transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w);
void set_capabilities(QwenAsrModel& model);
// The audio encoder's matrices (every product there runs over all frames),
// which the load points at BF16 or Q8_0 copies, freeing the file's data,
// when their type lacks a batched CPU kernel, or at BF16 copies of Q8_0
// (requantize_for_batched_products). The decoder keeps the file's weights.
std::vector<ggml_tensor**> encoder_matrix_slots(Weights& w);
// The longest audio the context leaves room for, in milliseconds (0 when the
// model cannot tell).
int64_t max_audio_ms(const Hparams& hp);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Makes the session's compute context (metadata only) hold at least mib MiB:
// reused and reset when it does, else replaced. 0 or 4.
transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib);
// The session's scheduler over its own back ends, made on first use.
bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model, const char* who);

}  // namespace transcribe::qwen3_asr
