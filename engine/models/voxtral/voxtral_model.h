// The voxtral family's long-lived objects: model parameters, weights, control
// tokens, the model (read-only after load, shared by sessions) and the
// session with its caches, and the entries of the family record.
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

namespace transcribe::voxtral {

inline constexpr const char* kWho = "voxtral";
// Tokens kept free for the output, and what max_audio_ms keeps free besides.
inline constexpr int32_t kGenerationReserve = 448;
inline constexpr int32_t kReservedPositions = 464;

struct Hparams : public MelFrontendFields,
                 public MelWindowFields,
                 public causal_lm::DecoderParams,
                 public causal_lm::VocabIds {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    std::string dec_hidden_act;
    bool dec_tie_word_embeddings = false;
    int32_t audio_token_id = 0;
};

using DecoderLayer = causal_lm::DecoderLayerTensors;

struct Weights : causal_lm::DecoderWeights<>, AudioEncoderWeights {
    ggml_tensor* proj1_w = nullptr;
    ggml_tensor* proj2_w = nullptr;
    ggml_tensor* output = nullptr;
};

struct ControlTokens {
    int32_t bos = -1;
    int32_t inst = -1;
    int32_t begin_audio = -1;
    int32_t inst_end = -1;
    int32_t transcribe = -1;
    int32_t eos = -1;
};

class VoxtralModel : public causal_lm::Model<Hparams, Weights> {
public:
    std::optional<MelFrontend> frontend;
    ControlTokens control;
};

class VoxtralSession : public causal_lm::Session {
public:
    std::vector<float> mel;
    std::vector<float> audio;  // hidden_size per audio token
};

// Samples, mel frames and audio tokens of one encoder window.
struct WindowGeometry {
    int32_t samples = 0;
    int32_t frames = 0;
    int32_t tokens = 0;
};
WindowGeometry window_geometry(const Hparams& hp);

const VoxtralModel& model_of(const VoxtralSession& session);
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w);
void set_capabilities(VoxtralModel& model);
int64_t max_audio_ms(const Hparams& hp);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);

// The session's compute context of at least mib MiB (reused or replaced): 0 or 7.
transcribe_status new_compute_ctx(VoxtralSession& session, size_t mib);
bool ensure_scheduler(VoxtralSession& session, const VoxtralModel& model);

}  // namespace transcribe::voxtral
