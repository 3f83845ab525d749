// The moonshine family's long-lived objects: the model (loaded once, then
// only read, so sessions on several threads may share it), the session with
// the encoder output and caches it keeps from run to run, and the family's
// entries of the registry record.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/api/bound_model.h"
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

class MoonshineModel : public BoundModel<MoonshineHParams, MoonshineWeights> {};

// One thread at a time. The scheduler and compute context are the base's
// batch_sched and batch_ctx.
class MoonshineSession : public transcribe_session {
public:
    ~MoonshineSession() override;

    std::vector<float> encoder_out;  // d × t_enc, frame-major
    int32_t t_enc = 0;
    MoonshineKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
};

// The load both moonshine families share: the capability block (streaming as
// given, before the file's own flags), the common metadata, the family's keys
// (read_hparams found by the parameters' namespace), the longest audio the
// decoder's positions carry, then the weights through bind(ctx, hparams).
template <class Model, class Bind>
transcribe_status load_moonshine_model(const ModelFileInfo& info, const transcribe_model_load_params* params,
                                       const char* who, bool streaming, Model& m, Bind bind) {
    m.backend_name.clear();
    m.caps.sample_rate = 16000;
    m.caps.translate = 0;
    if (streaming) m.caps.streaming = 1;
    m.caps.timestamps = 0;
    m.set_languages({});

    transcribe_status st = read_common_metadata(info, m, m.vocab);
    if (st != TRANSCRIBE_OK) return st;
    st = read_hparams(info.gguf, m.hparams);
    if (st != TRANSCRIBE_OK) return st;
    // Four tokens a second is the most the decoder's positions carry.
    const int32_t positions = m.hparams.max_position_embeddings;
    m.caps.max_audio_ms = positions > 0 ? int64_t{positions} * 250 : 0;

    return load_bound_weights(
        info, params, who, [&](TensorTable& t) { return bind(t, m.hparams); }, m, m.weight_ctx, m.backends,
        m.weight_buffer);
}

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::moonshine
