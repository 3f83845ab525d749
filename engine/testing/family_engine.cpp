// Loading a model and opening a session for a family's tests.
#include "engine/testing/family_engine.h"

#include <gtest/gtest.h>

namespace engine_test {

// A failed load returns early with both pointers null and the reason in load_status, so a test
// checks that status before it runs anything, as the run methods use session unchecked.
FamilyEngine::FamilyEngine(const std::string& path, int32_t n_ctx, int32_t kv_precision, int32_t n_threads) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    // Fills in the defaults first; the three fields set below would be overwritten if this came
    // after them.
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    sp.n_ctx = n_ctx;
    sp.kv_precision = kv_precision;
    // EXPECT_EQ records a failure and carries on, so a session that did not open fails the test
    // without ending the constructor.
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

FamilyEngine::~FamilyEngine() {
    // The session goes before the model it was opened on.
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

transcribe_status FamilyEngine::run_params(const std::vector<float>& pcm,
                                           const transcribe_run_params* params) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
}

transcribe_status FamilyEngine::run_direct(const transcribe::ArchOps& family, const std::vector<float>& pcm,
                                           const transcribe_run_params* params) {
    session->reset_results();
    session->truncated = false;
    session->aborted = false;
    session->frontend_us = session->encoder_us = session->decoder_us = 0;
    return family.run(session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
}

transcribe_status FamilyEngine::run_batch_of(const transcribe::ArchOps& family,
                                             const std::vector<const std::vector<float>*>& utterances,
                                             const transcribe_run_params* params) {
    // Parallel arrays with one entry per utterance: a clip of 3 samples and then a null give
    // counts {3, 0} and a null second pointer. The pointers borrow from the utterances, so nothing
    // is copied.
    std::vector<const float*> pcm;
    std::vector<int32_t> counts;
    for (const auto* u : utterances) {
        pcm.push_back(u != nullptr ? u->data() : nullptr);
        counts.push_back(u != nullptr ? static_cast<int32_t>(u->size()) : 0);
    }
    session->batch_results.clear();
    return family.run_batch(session, pcm.data(), counts.data(), static_cast<int32_t>(pcm.size()), params);
}

}  // namespace engine_test
