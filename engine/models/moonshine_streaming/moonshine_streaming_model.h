// The streaming moonshine family's long-lived objects: the model (loaded once,
// then only read), the session with its caches and the state of an open
// stream, and the family's entries of the registry record.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/runtime/backend.h"
#include "engine/core/text/tokenizer.h"
#include "engine/models/moonshine/moonshine_cache.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_hparams.h"

struct ggml_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::moonshine_streaming {

class MoonshineStreamingModel : public BoundModel<MoonshineStreamingHParams, MoonshineStreamingWeights> {
public:
    DecoderView dec;  // the decoder as the moonshine graphs see it
};

// What an open stream keeps between feeds.
struct StreamState {
    std::vector<float> pcm;  // samples still needed
    int64_t pcm_start = 0;   // absolute index of pcm[0]
    // Per decoder layer, the cross keys and values of every final frame.
    std::vector<std::vector<float>> cross_k_host;
    std::vector<std::vector<float>> cross_v_host;
    int32_t frames_final = 0;
    int32_t frames_decoded = 0;
    std::deque<std::vector<int32_t>> history;  // token ids of the latest decodes, oldest first
    int32_t left_ctx = 0;
    int32_t right_ctx = 0;
    int32_t margin = 4;
    int64_t frame_samples = 0;  // S = 4 × frame_len
    int32_t decode_interval = 1;
    // Samples received and final since the result was last reset: the times
    // reported are derived from these totals, so they never drift.
    int64_t received_samples = 0;
    // Leading final frames whose keys and values already sit in the session's
    // cross cache; the cache grows by doubling, so each decode uploads only
    // the frames made final since the last one.
    int32_t frames_in_cache = 0;
};

// One thread at a time. The scheduler and compute context are the base's
// batch_sched and batch_ctx.
class MoonshineStreamingSession : public transcribe_session {
public:
    ~MoonshineStreamingSession() override;

    moonshine::MoonshineKvCache kv;
    bool flash_encoder = true;
    bool flash_decoder = true;
    StreamState stream;
};

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
bool accepts_ext(const transcribe_model* model, int32_t mode, uint32_t tag);

}  // namespace transcribe::moonshine_streaming
