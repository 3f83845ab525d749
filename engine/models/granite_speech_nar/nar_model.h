// The granite_speech_nar family's long-lived objects: model parameters,
// weights, the model (read-only after load, shared by sessions), the session
// with its host buffers, and the entries of the family record. The family
// writes its transcript in one decoder pass, so a session has no KV cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/frontend_keys.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/audio_encoder_layer.h"
#include "engine/core/nn/causal_lm.h"
#include "engine/core/nn/granite_conformer.h"
#include "engine/core/nn/granite_decoder.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

namespace transcribe::granite_nar {

inline constexpr const char* kWho = "granite_nar";
// Decoder positions the longest audio leaves for text.
inline constexpr int32_t kTextReserve = 256;

// enc_output_dim counts the character CTC classes, 0 the blank. Of the front
// end's description the family reads the type, framing, window,
// normalisation, padding and mel norm.
struct Hparams : public granite_conformer::EncoderParams,
                 public granite_decoder::DecoderParams,
                 public MelFrontendFields {
    int32_t bpe_output_dim = 0;  // 0: no BPE head
    int32_t bpe_pool_window = 0;
    int32_t bpe_blank_id = 0;
    int32_t self_cond_layer = 0;
    std::vector<int32_t> layer_indices = {-1};
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0;
    int32_t prj_downsample_rate = 0;
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true;
    bool prj_mlp_bias = true;
    bool scale_projected_embeddings = true;
    int32_t bos_id = -1;  // the tokenizer's, after reading
    int32_t eos_id = -1;
    int32_t pad_id = 0;
    std::vector<std::string> ctc_chars;
};

using EncoderBlock = granite_conformer::Block;

// A projector block has the weights of the Whisper-layout encoder layer: its
// cross-attention's normed queries, biased projections and feed-forward.
using QFormerBlock = AudioEncoderLayer;

using DecoderBlock = causal_lm::DecoderLayerTensors;

// The encoder's and the decoder's weights come from the bases.
struct Weights : public granite_conformer::EncoderWeights, public granite_decoder::DecoderWeights {
    ggml_tensor* bpe_w = nullptr;  // null without a BPE head
    ggml_tensor* bpe_b = nullptr;
    std::vector<ggml_tensor*> layer_norm_w;
    std::vector<ggml_tensor*> layer_norm_b;
    ggml_tensor* layer_projector_w = nullptr;
    ggml_tensor* layer_projector_b = nullptr;
    ggml_tensor* out_norm_w = nullptr;
    ggml_tensor* out_norm_b = nullptr;
    ggml_tensor* out_linear_w = nullptr;
    ggml_tensor* out_linear_b = nullptr;
    ggml_tensor* query = nullptr;
    ggml_tensor* window_positions = nullptr;
    std::vector<QFormerBlock> qformer;
};

class GraniteNarModel : public BoundModel<Hparams, Weights> {
public:
    granite_conformer::FoldedNorms folded_norms;
    std::optional<MelFrontend> frontend;
};

class GraniteNarSession : public transcribe_session {
public:
    std::vector<float> mel;           // stacked rows of 2 x num_mels
    std::vector<float> cat_out;       // captured encoder outputs, d x N_c per row
    std::vector<float> ctc_logits;    // character CTC, V_c per row
    std::vector<float> bpe_logits;    // BPE CTC, V_b per row
    std::vector<float> audio;         // embeddings, D per row
    std::vector<float> importance;    // 1 - blank probability per row
    std::vector<int32_t> hypothesis;  // the BPE CTC tokens of the last run
    std::vector<float> text_logits;   // the decoder's, V per text position
    int32_t n_frames = 0;
    int32_t n_audio = 0;
    bool use_flash_enc = false;  // set from the environment; the family does not read them
    bool use_flash_dec = false;
};

const GraniteNarModel& model_of(const GraniteNarSession& session);
void set_capability_defaults(GraniteNarModel& model);
transcribe_status load_hparams(const gguf_context* ctx, Hparams& hp);
transcribe_status bind_weights(TensorTable& b, const Hparams& hp, Weights& w);
int64_t max_audio_ms(const Hparams& hp);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);

}  // namespace transcribe::granite_nar
