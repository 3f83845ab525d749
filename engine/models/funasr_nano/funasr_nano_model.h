// The funasr_nano family's long-lived objects: model parameters, the SAN-M
// encoder, adaptor and decoder weights, the chat pieces, the filter-bank
// front end, the model (read-only after load, shared by sessions), the session
// with its caches, and the entries of the family record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/fbank_frontend.h"
#include "engine/core/nn/audio_encoder_layer.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/causal_lm_family.h"
#include "engine/core/nn/san_m.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::funasr_nano {

inline constexpr const char* kWho = "funasr_nano";
// Generated tokens at most, and the positions max_audio_ms keeps free for the
// prompt's text (48) and the output.
inline constexpr int32_t kMaxNewTokens = 256;
inline constexpr int32_t kReservedPositions = 304;

struct Hparams : public causal_lm::DecoderParams, public causal_lm::VocabIds {
    int32_t enc_n_blocks = 0;
    int32_t enc_tp_blocks = 0;
    int32_t enc_d_model = 0;
    int32_t enc_d_input = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_kernel_size = 0;
    int32_t enc_sanm_shift = 0;
    std::string enc_attention_type;
    bool enc_normalize_before = true;
    int32_t ad_n_blocks = 0;
    int32_t ad_encoder_dim = 0;
    int32_t ad_llm_dim = 0;
    int32_t ad_pre_ffn_dim = 0;
    int32_t ad_block_ffn_dim = 0;
    int32_t ad_n_heads = 0;
    int32_t ad_d_head = 0;
    float ad_layer_norm_eps = 0.0f;
    std::string ad_activation;
    int32_t ad_downsample_rate = 0;
    bool use_low_frame_rate = true;
    bool dec_tie_word_embeddings = true;
    std::string dec_activation;
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    std::string fe_fbank_style;
    float fe_dither = 0.0f;
    bool fe_upscale_samples = true;
    bool fe_snip_edges = true;
    int32_t fe_lfr_m = 0;
    int32_t fe_lfr_n = 0;
    bool fe_apply_cmvn = false;
};

// The adaptor's transformer blocks have the Whisper-layout encoder layer's
// weights.
using AdaptorBlock = AudioEncoderLayer;

using DecoderLayer = causal_lm::DecoderLayerTensors;

struct Weights : causal_lm::DecoderWeights<> {
    san_m::LayerWeights enc_first;
    std::vector<san_m::LayerWeights> enc_layers;
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<san_m::LayerWeights> tp_layers;
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* linear1_w = nullptr;
    ggml_tensor* linear1_b = nullptr;
    ggml_tensor* linear2_w = nullptr;
    ggml_tensor* linear2_b = nullptr;
    std::vector<AdaptorBlock> adaptor_blocks;
};

using ChatPieces = causal_lm::ChatPieces;

class FunAsrNanoModel : public causal_lm::Model<Hparams, Weights> {
public:
    std::optional<FbankFrontend> frontend;
    std::string chat_template;
    ChatPieces pieces;
};

class FunAsrNanoSession : public causal_lm::Session {
public:
    std::vector<float> features;  // T_lfr rows of d_input
    std::vector<float> pos_table;
    std::vector<float> encoder_out;  // T_lfr rows of d_model
    std::vector<float> adaptor_out;  // T_lfr rows of llm_dim
};

const FunAsrNanoModel& model_of(const FunAsrNanoSession& session);
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w);
void set_capabilities(FunAsrNanoModel& model);
int64_t max_audio_ms(const Hparams& hp);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

bool ensure_scheduler(FunAsrNanoSession& session, const FunAsrNanoModel& model);
int32_t context_limit(const FunAsrNanoSession& session);

}  // namespace transcribe::funasr_nano
