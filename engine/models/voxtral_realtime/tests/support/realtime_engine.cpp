// Loading a model and opening a session for the voxtral_realtime tests.
#include "support/realtime_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/api/registry.h"

namespace engine_test {

// Loads a model file and opens a two-thread session on it, which run then drives through the
// family's own entry. When no model comes back the constructor stops early, so tests check
// load_status or session before calling rt or run, which dereference the session.
RealtimeEngine::RealtimeEngine(const std::string& path, int32_t kv_precision) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_precision = kv_precision;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

// The session goes first because it was opened on the model.
RealtimeEngine::~RealtimeEngine() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

transcribe::voxtral_realtime::Session& RealtimeEngine::rt() {
    return *static_cast<transcribe::voxtral_realtime::Session*>(session);
}

const transcribe::voxtral_realtime::Model& RealtimeEngine::rt_model() const {
    return *static_cast<const transcribe::voxtral_realtime::Model*>(model);
}

transcribe_status RealtimeEngine::run(const std::vector<float>& pcm, int32_t guesses) {
    // Clears what the previous run left, so one session can serve several runs in a test.
    session->reset_results();
    session->aborted = false;
    session->frontend_us = session->encoder_us = session->decoder_us = 0;
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.spec_tokens = guesses;
    return transcribe::families::voxtral_realtime.run(session, pcm.data(), static_cast<int32_t>(pcm.size()),
                                                      &p);
}

// A sine plus light noise at 16 kHz, repeatable for a given seed. The seed also moves the pitch:
// seed 1 gives 220 + 70 = 290 Hz.
std::vector<float> realtime_test_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * (220.0f + 70.0f * static_cast<float>(seed)) * t) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
