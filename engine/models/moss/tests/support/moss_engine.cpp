// Loading a model and opening a session for the moss tests.
#include "support/moss_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/api/registry.h"

namespace engine_test {

// Loads a model file and opens one session on it through the C interface, then runs the family's
// code on that session directly. A failed load leaves the session null and its status in
// load_status, so a test must check before calling run or moss. The casts to the MOSS types are
// unchecked and need a MOSS model file.
MossEngine::MossEngine(const std::string& path, int32_t n_ctx, int32_t kv_precision) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_precision = kv_precision;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

MossEngine::~MossEngine() {
    // The session was created on the model, so it goes first.
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

transcribe::moss::MossSession& MossEngine::moss() {
    return *static_cast<transcribe::moss::MossSession*>(session);
}

const transcribe::moss::MossModel& MossEngine::moss_model() const {
    return *static_cast<const transcribe::moss::MossModel*>(model);
}

transcribe_status MossEngine::run(const std::vector<float>& pcm, const transcribe_run_params* params) {
    // The family's run is called without the public entry point, so results, flags and timings of
    // the run before are cleared here.
    session->reset_results();
    session->truncated = false;
    session->aborted = false;
    session->frontend_us = session->encoder_us = session->decoder_us = 0;
    return transcribe::families::moss.run(session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
}

std::vector<float> moss_test_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // The seed sets both pitch and noise: seed 2 gives a tone of 370 Hz.
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * (250.0f + 60.0f * static_cast<float>(seed)) * t) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
