// The sensevoice family's long-lived objects: model parameters, weights, the
// model (read-only after load, shared by sessions), the session with its
// buffers, and the entries of the family record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/fbank_frontend.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/san_m.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::sensevoice {

inline constexpr const char* kWho = "sensevoice";
// Rows of the query table: language, event, emotion and normalisation queries.
inline constexpr int32_t kQueryRows = 16;
inline constexpr int32_t kEventQuery = 1;
inline constexpr int32_t kEmotionQuery = 2;
// Query positions in front of the feature frames.
inline constexpr int32_t kPrefixFrames = 4;
// The window the model was trained on; longer audio runs with a notice.
inline constexpr int32_t kTrainedWindowMs = 30000;

struct SenseVoiceHParams : public MelFraming {
    int32_t n_blocks = 0;
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;
    int32_t sanm_shift = 0;
    std::string attention_type;
    bool normalize_before = true;
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
    std::string frontend_type;
    std::string window;
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t vocab_size = 0;  // from the tokenizer
};

// A SAN-M layer is bound straight onto the core's layer record.
using SanmLayerWeights = san_m::LayerWeights;

struct SenseVoiceWeights {
    ggml_tensor* cmvn_shift = nullptr;
    ggml_tensor* cmvn_scale = nullptr;
    ggml_tensor* embed = nullptr;  // [d_input, 16] query rows
    SanmLayerWeights encoders0;
    std::vector<SanmLayerWeights> encoders;
    ggml_tensor* after_norm_w = nullptr;
    ggml_tensor* after_norm_b = nullptr;
    std::vector<SanmLayerWeights> tp_encoders;
    ggml_tensor* tp_norm_w = nullptr;
    ggml_tensor* tp_norm_b = nullptr;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
};

class SenseVoiceModel : public BoundModel<SenseVoiceHParams, SenseVoiceWeights> {
public:
    ~SenseVoiceModel() override;

    std::unique_ptr<FbankFrontend> frontend;
    // Copies of the matrices of batched_product_slots made for batched CPU
    // products (requantize_for_batched_products); the originals are freed at
    // load.
    ggml_context* requant_ctx = nullptr;
    ggml_backend_buffer_t requant_buffer = nullptr;
};

// The slots of every layer's matrices and of the CTC head, all of whose
// products run over all frames. Nothing else may refer to those tensors.
std::vector<ggml_tensor**> batched_product_slots(SenseVoiceWeights& weights);

class SenseVoiceSession : public transcribe_session {
public:
    std::vector<float> features;   // T_lfr x d_input (a batch: n x T_max x d_input)
    std::vector<float> positions;  // (T_lfr + 4) x d_input
    std::vector<float> log_probs;  // (T_lfr + 4) x vocabulary, or the batch's
    std::vector<int32_t> emitted;  // token ids of the last decoding
};

void set_capabilities(SenseVoiceModel& model);
// Keys and their checks, in file order. 1 without a context, else 0 or 4.
transcribe_status read_hparams(const gguf_context* ctx, SenseVoiceHParams& hp);
// Binds every tensor by name, type and shape. 1 without a context, else 0 or 4.
transcribe_status build_sensevoice_weights(TensorTable& b, const SenseVoiceHParams& hp, SenseVoiceWeights& w);
// The query id of a language code: one of the six named codes, else "auto".
int32_t language_query_id(const SenseVoiceHParams& hp, const char* language);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::sensevoice
