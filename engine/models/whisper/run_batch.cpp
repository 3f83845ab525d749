// Batched whisper run through the single run, utterance by utterance.
#include "engine/models/whisper/run_batch.h"

#include "engine/core/api/session.h"
#include "engine/models/whisper/run.h"
#include "engine/models/whisper/whisper_model.h"
#include "transcribe_whisper.h"

namespace transcribe::whisper {

transcribe_status run_sequential(transcribe_session* session, const float* const* samples, const int32_t* lengths,
                                 int32_t n, const transcribe_run_params* params) {
    for (int32_t i = 0; i < n; ++i) {
        if (session->poll_abort()) return TRANSCRIBE_ERR_ABORTED;
        if (samples[i] == nullptr || lengths[i] < 1) {
            session->batch_results.push_back(snapshot_batch_result(nullptr, TRANSCRIBE_ERR_INVALID_ARG));
            continue;
        }
        session->reset_results();
        session->frontend_us = session->encoder_us = session->decoder_us = 0;
        const transcribe_status st = run(session, samples[i], lengths[i], params);
        session->batch_results.push_back(st == TRANSCRIBE_OK ? snapshot_batch_result(session, TRANSCRIBE_OK)
                                                             : snapshot_batch_result(nullptr, st));
    }
    return TRANSCRIBE_OK;
}

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int32_t* lengths,
                                    int32_t n, const transcribe_run_params* params) {
    if (session == nullptr || samples == nullptr || lengths == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    const auto* model = dynamic_cast<const WhisperModel*>(session->model);
    if (model == nullptr || model->backends.backends.empty() || !model->frontend.has_value()) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const void* ext = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_WHISPER_RUN_EXT_TAG, 80); st != TRANSCRIBE_OK) {
        return st;
    }
    return run_sequential(session, samples, lengths, n, params);
}

}  // namespace transcribe::whisper
