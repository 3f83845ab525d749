// The checks a family's run and batch entries make before anything runs: the
// arguments present and the session's model loaded and able to run.
#pragma once

#include <cstdint>

#include "engine/core/api/bound_model.h"
#include "engine/core/api/session.h"
#include "transcribe.h"

namespace transcribe {

// What a run needs of its model besides a back end.
enum class RunNeeds { backend, frontend };

// The session of a Model as the family's Session when model can run on it
// (ready_session: the model loaded on at least one back end) and, for
// RunNeeds::frontend, its front end made. Null otherwise.
template <class Session, class Model>
Session* runnable_session(transcribe_session& session, RunNeeds needs) {
    const auto ready = ready_session<Session, Model>(&session);
    if (ready.s == nullptr) return nullptr;
    if (needs == RunNeeds::frontend && !ready.m->frontend.has_value()) return nullptr;
    return ready.s;
}

// The session of a single run over n_samples samples at pcm (runnable_session),
// or null (the entry answers 1) for a missing session, model or audio, or no
// samples.
template <class Session, class Model>
Session* run_session(transcribe_session* session, const float* pcm, int32_t n_samples, RunNeeds needs) {
    if (session == nullptr || pcm == nullptr || n_samples < 1 || session->model == nullptr) return nullptr;
    return runnable_session<Session, Model>(*session, needs);
}

// The session of a batched run of n utterances (runnable_session with the
// front end), or null (the entry answers 1) for a missing session, model,
// audio table or sample counts, or an empty batch; each utterance is checked
// by the batch itself.
template <class Session, class Model>
Session* batch_session(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                       int32_t n) {
    if (session == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr)
        return nullptr;
    return runnable_session<Session, Model>(*session, RunNeeds::frontend);
}

}  // namespace transcribe
