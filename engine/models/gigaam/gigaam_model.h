// The gigaam family's long-lived objects: model parameters, weights, the
// host copy of the output head, the front-end settings, the model
// (read-only after load, shared by sessions), the session with its buffers,
// and the entries of the family record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/conformer.h"
#include "engine/core/nn/transducer_head.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::gigaam {

inline constexpr const char* kWho = "gigaam";
inline constexpr int32_t kHeadRnnt = 0;
inline constexpr int32_t kHeadCtc = 1;
// The window the model was trained on; longer audio runs with a notice.
inline constexpr int32_t kTrainedWindowMs = 25000;
// One encoder frame: four 10 ms feature frames.
inline constexpr int64_t kFrameMs = 40;
inline constexpr int32_t kMaxSymbolsPerFrame = 10;

// The encoder's and the transducer's sizes come from the shared records.
struct HParams : public MelFraming,
                 public conformer::EncoderParams,
                 public transducer::PredictionJointParams {
    int32_t head_kind = kHeadRnnt;
    int32_t subs_kernel_size = 0;
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    int32_t joint_num_classes = 0;
    int32_t head_feat_in = 0;
    int32_t head_num_classes = 0;
    std::string fe_type;
    std::string window;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 0.0f;
    float log_clamp_max = 0.0f;
};

// A block is bound straight onto the conformer's layer record; GigaAM's
// rotary attention leaves its position fields null.
using BlockWeights = conformer::LayerWeights;

// The transducer's prediction network and joint come from the shared record.
struct Weights : transducer::PredictionJointWeights {
    ggml_tensor* mel_filterbank = nullptr;  // [bins, num_mels]: one row of bins per band
    ggml_tensor* window = nullptr;
    ggml_tensor* conv0_w = nullptr;
    ggml_tensor* conv0_b = nullptr;
    ggml_tensor* conv2_w = nullptr;
    ggml_tensor* conv2_b = nullptr;
    std::vector<BlockWeights> blocks;
    ggml_tensor* ctc_w = nullptr;
    ggml_tensor* ctc_b = nullptr;
};

// The output head on the host; a tensor [a, b] becomes b rows of a values.
// Gate rows are ordered input, forget, cell, output.
struct HostHead {
    std::vector<float> embed;  // V rows of H
    std::vector<std::vector<float>> lstm_wx, lstm_wh, lstm_bias;
    std::vector<float> joint_enc_w, joint_enc_b;    // J rows of d
    std::vector<float> joint_pred_w, joint_pred_b;  // J rows of H
    std::vector<float> joint_out_w, joint_out_b;    // V rows of J
    std::vector<float> ctc_w, ctc_b;                // N rows of d
};

class GigaamModel : public BoundModel<HParams, Weights> {
public:
    std::optional<MelFrontend> frontend;
    HostHead head;
};

class GigaamSession : public transcribe_session {
public:
    void reset_compute() override { enc_tensor = nullptr; }

    ggml_tensor* enc_tensor = nullptr;  // this run's "enc.out"
    std::vector<float> features;        // num_mels rows of frames (a batch: one block per utterance)
    std::vector<float> enc_out;         // T' rows of d_model values (a batch: one block per utterance)
};

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status bind_weights(TensorTable& b, const HParams& hp, Weights& w);
transcribe_status prepare_host_head(const Weights& w, const HParams& hp, HostHead& out);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::gigaam
