// Loading a model and opening a session for the qwen3_asr tests.
#include "engine/models/qwen3_asr/tests/support/qwen3_asr_engine.h"

#include <gtest/gtest.h>

#include "engine/core/api/registry.h"

namespace engine_test {

// Opens a model file with one session on it and turns sample vectors into the pointers and counts
// the C interface takes. A failed load returns early with the reason in load_status; a failed
// session init is only reported, as EXPECT_EQ does not stop the test. Callers must therefore check
// session before using the accessors or the runs.
Qwen3Engine::Qwen3Engine(const std::string& path, int32_t n_ctx, int32_t kv_precision) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_precision = kv_precision;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

// The session goes first because it was opened on the model.
Qwen3Engine::~Qwen3Engine() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

// An unchecked downcast: it needs an open session of this family.
transcribe::qwen3_asr::QwenAsrSession& Qwen3Engine::qwen() {
    return *static_cast<transcribe::qwen3_asr::QwenAsrSession*>(session);
}

const transcribe::qwen3_asr::QwenAsrModel& Qwen3Engine::qwen_model() const {
    return *static_cast<const transcribe::qwen3_asr::QwenAsrModel*>(model);
}

transcribe_status Qwen3Engine::run(const std::vector<float>& pcm, const char* language) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

// A null entry becomes a null pointer with count 0 and so keeps its place in the batch.
transcribe_status Qwen3Engine::run_batch(const std::vector<const std::vector<float>*>& utterances,
                                         const char* language) {
    std::vector<const float*> pcm;
    std::vector<int32_t> counts;
    for (const auto* u : utterances) {
        pcm.push_back(u != nullptr ? u->data() : nullptr);
        counts.push_back(u != nullptr ? static_cast<int32_t>(u->size()) : 0);
    }
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    // Drops the results of an earlier call, so that a failing one cannot seem to have produced
    // them.
    session->batch_results.clear();
    return transcribe::families::qwen3_asr.run_batch(session, pcm.data(), counts.data(),
                                                     static_cast<int32_t>(pcm.size()), &p);
}

}  // namespace engine_test
