// Loading a model and opening a session for the voxtral tests.
#include "engine/models/voxtral/tests/support/voxtral_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace engine_test {

// Loads a model file through the C interface and opens one session on it with two threads, then
// runs audio through that session for the tests. When loading yields no model, the constructor
// returns before opening a session, so callers look at load_status or session before they use the
// accessors. A test signal built from a seed stands in for speech.
VoxtralEngine::VoxtralEngine(const std::string& path, int32_t n_ctx, int32_t kv_precision) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_precision = kv_precision;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

VoxtralEngine::~VoxtralEngine() {
    // The session is released before the model it was opened on. Either pointer can still be null
    // after a failed load.
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

transcribe::voxtral::VoxtralSession& VoxtralEngine::vox() {
    // The cast is unchecked, so the session must exist and belong to a Voxtral model.
    return *static_cast<transcribe::voxtral::VoxtralSession*>(session);
}

const transcribe::voxtral::VoxtralModel& VoxtralEngine::vox_model() const {
    return *static_cast<const transcribe::voxtral::VoxtralModel*>(model);
}

transcribe_status VoxtralEngine::run(const std::vector<float>& pcm, const char* language, int32_t task,
                                     const char* target) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    p.task = task;
    p.target_language = target;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

std::vector<float> voxtral_test_audio(size_t n, uint32_t seed) {
    // The same seed repeats the same samples; seed 2 gives a 380 Hz tone.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * (300.0f + 40.0f * static_cast<float>(seed)) * t) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
