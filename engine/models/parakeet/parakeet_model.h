// The Parakeet family's model and session: FastConformer weights bound by
// name with their shapes checked, the load in its fixed order, the mel front
// end and the decoder built once per model.
#pragma once

#include <cstdint>
#include <memory>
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
#include "engine/models/parakeet/buffered.h"
#include "engine/models/parakeet/decoder.h"
#include "engine/models/parakeet/parakeet_hparams.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe {
struct ModelFileInfo;
class TensorTable;
}  // namespace transcribe

namespace transcribe::sortformer {
struct Diarizer;
struct StreamWorkspace;
}  // namespace transcribe::sortformer

namespace transcribe::parakeet {

// One conformer layer: the core block's handles plus the raw batch-norm
// statistics of the file, folded into the block's scale and shift at load.
struct LayerTensors {
    conformer::LayerWeights w;
    ggml_tensor* bn_gamma = nullptr;
    ggml_tensor* bn_beta = nullptr;
    ggml_tensor* bn_mean = nullptr;
    ggml_tensor* bn_var = nullptr;
};

struct SpeakerKernelWeights {
    int32_t layer = 0;
    ggml_tensor* w0 = nullptr;  // [D, D]
    ggml_tensor* b0 = nullptr;
    ggml_tensor* w3 = nullptr;
    ggml_tensor* b3 = nullptr;
    bool background = false;
    ggml_tensor* bg_w0 = nullptr;
    ggml_tensor* bg_b0 = nullptr;
    ggml_tensor* bg_w3 = nullptr;
    ggml_tensor* bg_b3 = nullptr;
};

// The transducer's prediction network and joint (its outputs V + X: the
// vocabulary and blank, then the durations) come from the shared record.
struct ParakeetWeights : transducer::PredictionJointWeights {
    conformer::PreEncodeWeights pre_encode;
    std::vector<LayerTensors> layers;
    ggml_tensor* ctc_w = nullptr;  // [1, D, N]
    ggml_tensor* ctc_b = nullptr;
    ggml_tensor* prompt_w0 = nullptr;  // [D + P, Q]
    ggml_tensor* prompt_b0 = nullptr;
    ggml_tensor* prompt_w2 = nullptr;  // [Q, D]
    ggml_tensor* prompt_b2 = nullptr;
    std::vector<SpeakerKernelWeights> speaker_kernels;
};

class ParakeetModel : public BoundModel<ParakeetHParams, ParakeetWeights> {
public:
    ~ParakeetModel() override;

    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* promoted_ctx = nullptr;
    ggml_backend_buffer_t promoted_buffer = nullptr;
    // Copies (BF16 or Q8_0) of the encoder's matrices whose file type lacks
    // a batched CPU kernel, or BF16 ones of Q8_0
    // (requantize_for_batched_products); the originals are freed at load.
    ggml_context* requant_ctx = nullptr;
    ggml_backend_buffer_t requant_buffer = nullptr;
    // Each layer's q, k and v joined over their own memory
    // (join_attention_inputs), the diariser's with them, and the encoder's
    // F32 position weights' halves (conformer::split_position_weight).
    ggml_context* joined_ctx = nullptr;
    std::optional<MelFrontend> frontend;
    Decoder decoder;
    // The embedded speaker diariser, when the file has one.
    std::shared_ptr<sortformer::Diarizer> diarizer;
    ggml_context* diar_bn_ctx = nullptr;
    ggml_backend_buffer_t diar_bn_buffer = nullptr;
    std::optional<MelFrontend> diar_frontend;
};

class ParakeetSession : public transcribe_session {
public:
    ~ParakeetSession() override;
    void reset_compute() override { enc_out_tensor = nullptr; }

    ggml_tensor* enc_out_tensor = nullptr;
    std::vector<float> mel;       // mel rows of frames
    std::vector<float> pos_buf;   // positional rows, D floats apart
    std::vector<float> inv_freq;  // D / 2 values
    std::vector<float> enc_out;   // encoder output, frame-major
    std::vector<DecodedToken> decoded;

    // Cache-aware streaming.
    std::vector<float> pcm;  // audio fed and not yet discarded
    transcribe_run_params run_params{};
    int64_t samples_fed = 0;
    ggml_context* cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor*> last_channel;  // [d, T_cache] per layer
    std::vector<ggml_tensor*> last_time;     // [K1, d] per layer
    int32_t cache_valid = 0;                 // trailing cache frames holding history
    int64_t frames_consumed = 0;             // first mel frame not yet encoded
    int64_t samples_dropped = 0;             // samples removed from the front of pcm
    int32_t att_left = 0;
    int32_t att_right = 0;
    int32_t first_chunk_frames = 0, chunk_frames = 0;
    int32_t first_input_frames = 0, input_frames = 0;
    int32_t first_drop = 0, drop = 0;
    bool first_chunk_pending = true;
    int32_t chunk_index = 0;
    bool caches_ready = false;
    LstmState carry;
    int32_t last_token = -1;
    int64_t frames_decoded = 0;

    // Buffered streaming.
    BufferedWindow window;
    bool buffered = false;

    // The embedded diariser's streaming workspace, made by the first
    // multi-speaker run.
    std::shared_ptr<sortformer::StreamWorkspace> diar_workspace;
};

// The load's parts, in the order the load calls them.
transcribe_status bind_tensors(TensorTable& b, ParakeetHParams& hp, ParakeetWeights& out);
// The FastConformer encoder's subsampling and layers stored under prefix
// (empty for a Parakeet file's own, the diariser's prefix for a diariser),
// declared in b: 0, 1 (no context) or 4 at the first missing or mismatched
// tensor. Parakeet's load and the Sortformer diariser share it.
transcribe_status bind_encoder_tensors(TensorTable& b, const ParakeetHParams& hp, const std::string& prefix,
                                       ParakeetWeights& out);
void fill_model_defaults(ParakeetModel& model);
transcribe_status fuse_batch_norm(ParakeetModel& model);
transcribe_status promote_conv_pointwise(ParakeetModel& model);
// The slots of the encoder's matrices (every product of the encoder graph
// runs over all frames), which the load points at BF16 or Q8_0 copies when
// their type lacks a batched CPU kernel, or at BF16 copies of Q8_0, freeing
// the originals (load_with_batched_copies). Nothing else may refer to those tensors.
std::vector<ggml_tensor**> batched_product_slots(ParakeetWeights& weights);
// Each encoder layer's q, k and v weights, and their biases, as groups the
// load places side by side (load_with_batched_copies), the embedded
// diariser's with them.
std::vector<std::vector<ggml_tensor*>> attention_input_groups(ParakeetModel& model);
// Joins each encoder layer's q, k and v, the embedded diariser's too, into
// one matrix over their memory where they lie side by side
// (conformer::join_attention_inputs), and splits the encoder's F32 position
// weights (conformer::split_position_weight), in model.joined_ctx: 0, or 8
// when the context cannot be made.
transcribe_status join_attention_inputs(ParakeetModel& model);
// The front end's settings from the parameters.
MelFrontendConfig frontend_config(const ParakeetHParams& hp);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::parakeet
