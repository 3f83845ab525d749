// The "sortformer" family: a stand-alone speaker diariser whose runs give
// speaker segments and no text.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/core/api/model.h"
#include "engine/core/api/session.h"
#include "engine/core/features/mel_frontend.h"
#include "engine/core/runtime/backend.h"
#include "engine/models/parakeet/diarizer.h"
#include "engine/models/parakeet/diarizer_stream.h"

// Holds what a loaded diariser and a session opened on it own, and declares the functions through
// which the family is used. load produces the model, session_init opens a session on it, and run
// reads the model while it writes features, streaming state and segments to the session.
struct ggml_context;

namespace transcribe {
struct ModelFileInfo;
}

namespace transcribe::sortformer {

class SortformerModel : public transcribe_model {
public:
    ~SortformerModel() override;

    Diarizer diarizer;
    ggml_context* weight_ctx = nullptr;
    BackendSet backends;
    ggml_backend_buffer_t weight_buffer = nullptr;
    // Filled by fuse_batch_norm, separately from the weights, and released before them.
    ggml_context* bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    // Empty until load_into has built it; run refuses a model without one.
    std::optional<MelFrontend> frontend;
};

class SortformerSession : public transcribe_session {
public:
    ~SortformerSession() override;

    ggml_context* dump_ctx = nullptr;  // the whole-utterance diagnostic graph
    std::vector<float> features;       // mel rows of frames
    std::vector<float> scratch;
    // Outlives the run: state.output keeps n_output rows of one probability per speaker, which the
    // segments are made from.
    StreamWorkspace workspace;
};

void set_capabilities(SortformerModel& model);

transcribe_status load(const ModelFileInfo& info, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
bool accepts_ext(const transcribe_model* model, int32_t mode, uint32_t tag);
transcribe_status check_run_params(transcribe_session* session, const transcribe_run_params* params);

}  // namespace transcribe::sortformer
