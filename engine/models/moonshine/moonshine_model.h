// The moonshine family's long-lived objects: the model (loaded once, then
// only read, so sessions on several threads may share it), the session with
// the encoder output and caches it keeps from run to run, and the family's
// entries of the registry record.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"
#include "engine/models/moonshine/moonshine_cache.h"
#include "engine/models/moonshine/moonshine_hparams.h"

struct ggml_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::moonshine {

class MoonshineModel : public transcribe_model {
public:
    MoonshineModel() = default;
    ~MoonshineModel() override;
    MoonshineModel(const MoonshineModel&) = delete;
    MoonshineModel& operator=(const MoonshineModel&) = delete;

    const Tokenizer* tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MoonshineHParams hparams;
    MoonshineWeights weights;
    ggml_context* ctx_w = nullptr;  // tensor descriptors of the file, no data
    BackendSet backends;
    ggml_backend_buffer_t buf_w = nullptr;
};

// One thread at a time. The scheduler and compute context are the base's
// batch_sched and batch_ctx.
class MoonshineSession : public transcribe_session {
public:
    MoonshineSession() = default;
    ~MoonshineSession() override;
    MoonshineSession(const MoonshineSession&) = delete;
    MoonshineSession& operator=(const MoonshineSession&) = delete;

    std::vector<float> encoder_out;  // d × t_enc, frame-major
    int32_t t_enc = 0;
    MoonshineKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
};

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::moonshine
