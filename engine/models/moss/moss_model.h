// The moss family's long-lived objects: model parameters with the prompt
// arrays and digit tokens, weights, the model (read-only after load, shared
// by sessions), the session with its caches, and the family's entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/audio_encoder.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/causal_lm_family.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::moss {

inline constexpr const char* kWho = "moss";
// Positions a prompt must leave free for the output.
inline constexpr int32_t kGenerationReserve = 256;

struct Hparams : public MelFrontendFields, public MelWindowFields, public causal_lm::DecoderParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0;
    int32_t merge = 0;
    std::string dec_hidden_act;
    bool dec_tie_word_embeddings = true;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix;
    std::vector<int32_t> prompt_suffix;
    std::vector<int32_t> digit_tokens;
};

using DecoderLayer = causal_lm::DecoderLayerTensors;

struct Weights : causal_lm::DecoderWeights<>, AudioEncoderWeights {
    ggml_tensor* fc1_w = nullptr;
    ggml_tensor* fc1_b = nullptr;
    ggml_tensor* fc2_w = nullptr;
    ggml_tensor* fc2_b = nullptr;
    ggml_tensor* norm_out_w = nullptr;
    ggml_tensor* norm_out_b = nullptr;
};

class MossModel : public causal_lm::Model<Hparams, Weights> {
public:
    int32_t eos_id = -1;
    int32_t vocab_count = 0;
    std::optional<MelFrontend> frontend;
    std::string chat_template;
};

class MossSession : public causal_lm::Session {
public:
    std::vector<float> mel;
    std::vector<float> audio;  // hidden_size per audio token
};

const MossModel& model_of(const MossSession& session);
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w);
// Audio the context holds besides the prompt and the output reserve, in ms
// (0 when the parameters cannot say).
int64_t max_audio_ms(const Hparams& hp);
// The context a session's runs may fill: its n_ctx when positive and below
// the model's, else the model's.
int32_t context_limit(const MossSession& session, const Hparams& hp);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// The session's scheduler, made on first use: 0 or 4.
transcribe_status ensure_scheduler(MossSession& session, const MossModel& model);

}  // namespace transcribe::moss
