// The twins' long-lived objects: the model (loaded once, then only read, so
// sessions on several threads may share it), the session with the caches it
// keeps from run to run, the self/cross key-value cache, and the entries of
// the two family records. transcribe::cohere names the same classes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/nn/enc_dec_kv_cache.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"
#include "engine/models/canary/canary_hparams.h"
#include "ggml-backend.h"

struct ggml_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::canary {

// Self entries of layer l, sequence b, position p at ((l·n_batch + b)·n_ctx +
// p)·D; cross entries of frame t at ((l·n_batch + b)·t_enc + t)·D.
using EncDecKvCache = transcribe::EncDecKvCache;

class EncDecModel : public BoundModel<HParams, Weights> {
public:
    ~EncDecModel() override;

    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context* pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    // Copies of the matrices of batched_product_slots made for batched CPU
    // products (requantize_for_batched_products); the originals are freed at
    // load.
    ggml_context* requant_ctx = nullptr;
    ggml_backend_buffer_t requant_buffer = nullptr;
    std::optional<MelFrontend> mel;
};

// The slots of the matrices whose products run over all encoder frames: the
// encoder's (its subsampling output, its blocks', the projection to the
// decoder's width) and the decoder's cross-attention keys and values. The
// decoder steps' weights are not among them. Nothing else may refer to
// those tensors.
std::vector<ggml_tensor**> batched_product_slots(Weights& weights);

// One thread at a time. The scheduler and graph context are the base's
// batch_sched and batch_ctx.
class EncDecSession : public transcribe_session {
public:
    ~EncDecSession() override;

    void reset_compute() override { enc_out_tensor = nullptr; }

    ggml_tensor* enc_out_tensor = nullptr;
    EncDecKvCache kv;
    std::vector<float> mel;
    std::vector<float> pos_table;
    std::vector<float> inv_freq;
    std::vector<float> enc_out;  // d × T_enc, frame-major
    bool flash_encoder = true;
    bool flash_decoder = true;
};

using CanaryModel = EncDecModel;
using CanarySession = EncDecSession;

// The family's model of a session's model, or null when the session has no
// model of either twin.
const EncDecModel* model_of(const transcribe_session* session);

transcribe_status load_twin(Twin twin, const ModelFileInfo& info, const transcribe_model_load_params* params,
                            transcribe_model** out);
transcribe_status session_init_twin(Twin twin, transcribe_model* model,
                                    const transcribe_session_params* params, transcribe_session** out);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Weight preparation after the upload.
transcribe_status fold_batch_norm(EncDecModel& m);
void fuse_q_bias(EncDecModel& m);
transcribe_status collect_conv_pw(EncDecModel& m);

// kv_type: 0 (F32) or 1 (F16). False after a message (the batched form is
// quiet); the cache is then left without context and buffer.
bool kv_cache_init(EncDecKvCache& cache, Twin twin, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t d, int32_t n_layers, int32_t kv_type);
bool kv_cache_init_batched(EncDecKvCache& cache, Twin twin, ggml_backend_t backend, int32_t n_ctx,
                           int32_t t_enc, int32_t d, int32_t n_layers, int32_t n_batch, int32_t kv_type);
void kv_cache_free(EncDecKvCache& cache);

}  // namespace transcribe::canary

namespace transcribe::cohere {

using CohereModel = canary::EncDecModel;
using CohereSession = canary::EncDecSession;

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::cohere
