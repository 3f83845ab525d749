// The granite_speech family's long-lived objects: model parameters, weights,
// the prompt's special tokens, the model (read-only after load, shared by
// sessions), the session with its caches, and the entries of the family
// record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/causal_lm_family.h"
#include "engine/core/nn/granite_conformer.h"
#include "engine/core/nn/granite_decoder.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::granite {

inline constexpr const char* kWho = "granite";
// Positions the prompt leaves for the answer, and the most tokens one run writes.
inline constexpr int32_t kOutputReserve = 256;
inline constexpr int32_t kMaxNewTokens = 256;
// The learned queries of the Q-Former: every projector window yields this many embeddings.
inline constexpr int32_t kQueries = 3;

struct Hparams : public MelFrontendFields,
                 public granite_conformer::EncoderParams,
                 public granite_decoder::DecoderParams {
    std::vector<int32_t> cat_hidden_layers;  // block numbers from 1
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;
    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    int32_t eos_id = -1;  // from the tokenizer: the stop token
};

using EncoderBlock = granite_conformer::Block;

// Weight and bias pairs of one Q-Former layer.
struct QFormerBlock {
    ggml_tensor* sa_q_w = nullptr;
    ggml_tensor* sa_q_b = nullptr;
    ggml_tensor* sa_k_w = nullptr;
    ggml_tensor* sa_k_b = nullptr;
    ggml_tensor* sa_v_w = nullptr;
    ggml_tensor* sa_v_b = nullptr;
    ggml_tensor* sa_out_w = nullptr;
    ggml_tensor* sa_out_b = nullptr;
    ggml_tensor* norm_sa_w = nullptr;
    ggml_tensor* norm_sa_b = nullptr;
    ggml_tensor* ca_q_w = nullptr;
    ggml_tensor* ca_q_b = nullptr;
    ggml_tensor* ca_k_w = nullptr;
    ggml_tensor* ca_k_b = nullptr;
    ggml_tensor* ca_v_w = nullptr;
    ggml_tensor* ca_v_b = nullptr;
    ggml_tensor* ca_out_w = nullptr;
    ggml_tensor* ca_out_b = nullptr;
    ggml_tensor* norm_ca_w = nullptr;
    ggml_tensor* norm_ca_b = nullptr;
    ggml_tensor* ffn_up_w = nullptr;
    ggml_tensor* ffn_up_b = nullptr;
    ggml_tensor* ffn_down_w = nullptr;
    ggml_tensor* ffn_down_b = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* norm_ffn_b = nullptr;
};

using DecoderBlock = causal_lm::DecoderLayerTensors;

// The encoder's and the decoder's weights come from the bases.
struct Weights : public granite_conformer::EncoderWeights, public granite_decoder::DecoderWeights {
    ggml_tensor* query = nullptr;
    ggml_tensor* proj_linear_w = nullptr;
    ggml_tensor* proj_linear_b = nullptr;
    ggml_tensor* qformer_norm_w = nullptr;
    ggml_tensor* qformer_norm_b = nullptr;
    std::vector<QFormerBlock> qformer;
    ggml_tensor* output = nullptr;  // the token embedding when tied
};

struct SpecialTokens {
    int32_t audio = -1;
    int32_t end_of_text = -1;
    int32_t pad = -1;
    int32_t start_of_role = -1;  // optional
    int32_t end_of_role = -1;    // optional
};

class GraniteModel : public causal_lm::Model<Hparams, Weights> {
public:
    granite_conformer::FoldedNorms folded_norms;
    std::optional<MelFrontend> frontend;
    std::string chat_template;
    SpecialTokens special;
};

// use_flash_enc is not consulted: the encoder's attention is block-local.
// first_logits and generated keep the last single run's (the final end token
// included; so far, after an abort).
class GraniteSession : public causal_lm::Session {
public:
    std::vector<float> mel;  // stacked rows of 2 x num_mels
    int32_t n_frames = 0;    // stacked rows
    std::vector<float> audio;
    int32_t n_audio = 0;
    // The last single run's encoder output.
    std::vector<float> enc_out;
};

const GraniteModel& model_of(const GraniteSession& session);
void set_capability_defaults(GraniteModel& model);
transcribe_status read_special_tokens(GraniteModel& model);
transcribe_status load_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_weights(TensorTable& b, const Hparams& hp, Weights& w);
int64_t max_audio_ms(const Hparams& hp);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The session's scheduler over its own back ends, made on first use.
bool ensure_scheduler(GraniteSession& session, const GraniteModel& model, const char* who);
// The decoder's context limit: the session's n_ctx when it is below the model's.
int32_t context_limit(const GraniteSession& session);

}  // namespace transcribe::granite
