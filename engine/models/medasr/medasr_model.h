// The medasr family's long-lived objects: model parameters, weights with the
// fused batch norms, the model (read-only after load, shared by sessions),
// the session with its buffers, and the entries of the family record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::medasr {

inline constexpr const char* kWho = "medasr";

struct HParams : public MelFraming {
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    std::string hidden_act;
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 1.0f;
    float conv_residual_w1 = 1.0f;
    float ff_residual_w0 = 1.0f;
    float ff_residual_w1 = 1.0f;
    float layer_norm_eps = 1e-5f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.0f;
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t sub_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    std::string fe_type;
    std::string window;
    std::string pad_mode;
    std::string mel_norm;
    float log_clamp_min = 0.0f;
    float mel_lower_hz = 0.0f;
    float mel_upper_hz = 0.0f;
};

struct BlockWeights {
    ggml_tensor* norm_ff1 = nullptr;
    ggml_tensor* ff1_up = nullptr;
    ggml_tensor* ff1_down = nullptr;
    ggml_tensor* norm_attn = nullptr;
    ggml_tensor* attn_q = nullptr;
    ggml_tensor* attn_k = nullptr;
    ggml_tensor* attn_v = nullptr;
    ggml_tensor* attn_o = nullptr;
    ggml_tensor* norm_conv = nullptr;
    ggml_tensor* conv_pointwise1 = nullptr;
    ggml_tensor* conv_depthwise = nullptr;
    ggml_tensor* conv_pointwise2 = nullptr;
    ggml_tensor* norm_ff2 = nullptr;
    ggml_tensor* ff2_up = nullptr;
    ggml_tensor* ff2_down = nullptr;
    ggml_tensor* norm_post = nullptr;
};

// One block's batch-norm statistics as the file holds them.
struct BatchNormRaw {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    ggml_tensor* running_mean = nullptr;
    ggml_tensor* running_var = nullptr;
};

struct Weights {
    ggml_tensor* mel_filterbank = nullptr;  // [num_mels, bins]: one row of bands per bin
    ggml_tensor* window = nullptr;
    ggml_tensor* dense0_w = nullptr;
    ggml_tensor* dense0_b = nullptr;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv1_w = nullptr;
    ggml_tensor* conv1_b = nullptr;
    ggml_tensor* dense1_w = nullptr;
    ggml_tensor* dense1_b = nullptr;
    std::vector<BlockWeights> blocks;
    ggml_tensor* out_norm = nullptr;
    ggml_tensor* ctc_w = nullptr;  // [1, d, V]
    ggml_tensor* ctc_b = nullptr;
    // Batch norms folded into a per-channel affine, one vector of hidden
    // values per block, uploaded with every run.
    std::vector<std::vector<float>> bn_scale;
    std::vector<std::vector<float>> bn_shift;
};

class MedAsrModel : public BoundModel<HParams, Weights> {
public:
    std::optional<MelFrontend> frontend;
};

class MedAsrSession : public transcribe_session {
public:
    void reset_compute() override { output = nullptr; }

    ggml_tensor* output = nullptr;  // this run's raw logits
    std::vector<float> features;    // frame-major: each frame's num_mels values together
    std::vector<float> enc_out;     // filled for dumps only
    std::vector<float> logits;      // frames x vocab_size, frame-major
    bool use_flash = true;
};

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status bind_weights(TensorTable& b, const HParams& hp, Weights& w,
                               std::vector<BatchNormRaw>& catalog);
// Folds each block's batch norm into bn_scale and bn_shift (epsilon 1e-5) and
// empties the catalog. 1 for no layers or no width; else 0 or 4. The
// statistics are read back from backend's buffer.
transcribe_status fuse_batch_norm(ggml_backend_t backend, const HParams& hp, Weights& w,
                                  std::vector<BatchNormRaw>& catalog);
int64_t ms_per_encoder_frame(const HParams& hp);
int64_t max_audio_ms(const HParams& hp);
// Frames after one unpadded subsampling convolution, and after both.
int32_t subsampled_length(const HParams& hp, int32_t frames);
int32_t encoder_length(const HParams& hp, int32_t mel_frames);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::medasr
