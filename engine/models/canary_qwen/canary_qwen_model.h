// The canary_qwen family's long-lived objects: model parameters, weights, the
// chat pieces and prompt template tokenised at load, the model (read-only
// after load, shared by sessions), the session with its caches, and the
// entries of the family record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/causal_lm_family.h"
#include "engine/core/nn/conformer.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::canary_qwen {

inline constexpr const char* kWho = "canary_qwen";
// Generated tokens at most, and the positions max_audio_ms keeps free for the
// prompt's text (32) and the output.
inline constexpr int32_t kMaxNewTokens = 256;
inline constexpr int32_t kReservedPositions = 288;

struct Hparams : public MelFraming, public causal_lm::DecoderParams, public causal_lm::VocabIds {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t enc_conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    int32_t output_dim = 0;
    int32_t audio_locator_id = -1;
    bool dec_tie_word_embeddings = true;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode;
};

// One conformer block: the handles the shared block takes (folded batch norm
// in bn_scale / bn_shift) and the file's raw batch-norm statistics.
struct EncoderBlock {
    conformer::LayerWeights w;
    ggml_tensor* bn_weight = nullptr;
    ggml_tensor* bn_bias = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
};

using DecoderLayer = causal_lm::DecoderLayerTensors;

struct Weights : causal_lm::DecoderWeights<> {
    conformer::PreEncodeWeights pre_encode;
    std::vector<EncoderBlock> blocks;
    ggml_tensor* proj_w = nullptr;
    ggml_tensor* proj_b = nullptr;
};

struct ChatTokens {
    int32_t im_start = -1;
    int32_t im_end = -1;
    int32_t user = -1;
    int32_t assistant = -1;
};

class CanaryQwenModel : public causal_lm::Model<Hparams, Weights> {
public:
    ~CanaryQwenModel() override;

    // Tensors made at load: folded batch norms, F32 copies of F16 convolution
    // kernels, F32 copies of BF16 matrices.
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* conv_ctx = nullptr;
    ggml_backend_buffer_t conv_buffer = nullptr;
    ggml_context* linear_ctx = nullptr;
    ggml_backend_buffer_t linear_buffer = nullptr;
    std::optional<MelFrontend> frontend;
    std::vector<int32_t> prompt_prefix;  // before the audio
    std::vector<int32_t> prompt_suffix;  // after it
    ChatTokens chat;
};

class CanaryQwenSession : public causal_lm::Session {
public:
    std::vector<float> features;  // n_mels rows of frames, band-major
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> audio;  // output_dim per audio embedding
};

const CanaryQwenModel& model_of(const CanaryQwenSession& session);
transcribe_status read_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_tensors(TensorTable& b, const Hparams& hp, Weights& w);
void set_capabilities(CanaryQwenModel& model);
int64_t max_audio_ms(const Hparams& hp);
transcribe_status lookup_chat_tokens(const Tokenizer& vocab, ChatTokens& chat);
transcribe_status tokenize_prompt_template(CanaryQwenModel& model);
transcribe_status fold_batch_norm(CanaryQwenModel& model);
transcribe_status promote_conv_f16(CanaryQwenModel& model);
transcribe_status promote_linear_bf16(CanaryQwenModel& model);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

bool ensure_scheduler(CanaryQwenSession& session, const CanaryQwenModel& model);

// The context a run may fill: the session's n_ctx when it is set and below the
// decoder's, else the decoder's.
int32_t context_limit(const CanaryQwenSession& session);

}  // namespace transcribe::canary_qwen
