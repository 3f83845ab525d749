// The record a model family registers with the engine: its architecture name
// and the operations the entry points dispatch to. Unfilled slots stay null.
#pragma once

#include <cstdint>

#include "transcribe.h"
#include "transcribe_stream.h"

namespace transcribe {

struct ModelFileInfo;

// Extension modes passed to accepts_ext.
enum ExtMode : int32_t {
    kExtModeRun = 0,
    kExtModeStream = 1,
};

struct ArchOps {
    // The value of general.architecture this family answers to.
    const char* name = nullptr;
    // Builds the model. params is never null; a partly built model left in
    // *out on failure is destroyed by the caller.
    transcribe_status (*load)(const ModelFileInfo& info, const transcribe_model_load_params* params,
                              transcribe_model** out) = nullptr;
    transcribe_status (*session_init)(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out) = nullptr;
    transcribe_status (*run)(transcribe_session* session, const float* pcm, int32_t n_samples,
                             const transcribe_run_params* params) = nullptr;
    transcribe_status (*run_batch)(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                   int32_t n_utterances, const transcribe_run_params* params) = nullptr;
    transcribe_status (*stream_validate)(transcribe_session* session, const transcribe_run_params* params,
                                         const transcribe_stream_params* stream) = nullptr;
    transcribe_status (*stream_begin)(transcribe_session* session, const transcribe_run_params* params,
                                      const transcribe_stream_params* stream) = nullptr;
    transcribe_status (*stream_feed)(transcribe_session* session, const float* pcm, int32_t n,
                                     transcribe_stream_status* status) = nullptr;
    transcribe_status (*stream_flush)(transcribe_session* session,
                                      transcribe_stream_status* status) = nullptr;
    void (*stream_reset)(transcribe_session* session) = nullptr;
    // Whether the family takes an extension record with this tag (mode: ExtMode).
    bool (*accepts_ext)(const transcribe_model* model, int32_t mode, uint32_t tag) = nullptr;
    transcribe_status (*check_run_params)(transcribe_session* session,
                                          const transcribe_run_params* params) = nullptr;
    const void* reserved = nullptr;
};

static_assert(sizeof(ArchOps) == 13 * sizeof(void*), "ArchOps holds thirteen pointer-sized slots");

}  // namespace transcribe
