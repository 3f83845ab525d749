// Loading a model and opening a session for the granite_speech tests.
#include "engine/models/granite_speech/tests/support/granite_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/api/registry.h"

namespace engine_test {

// Opens a model file and one two-thread session on it, and passes test audio to single and batched
// runs. If the load fails the constructor returns early without opening a session, so tests check
// the session before using it. Single runs go through the C interface, while batches call the
// family's record directly. The audio generator derives both pitch and noise from its seed, so
// different seeds give different signals.
GraniteEngine::GraniteEngine(const std::string& path, int32_t n_ctx, int32_t kv_precision) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_precision = kv_precision;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

GraniteEngine::~GraniteEngine() {
    // The session was opened on the model, so it is freed first.
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

transcribe::granite::GraniteSession& GraniteEngine::gs() {
    // The cast is unchecked: the session must exist and belong to a granite_speech model.
    return *static_cast<transcribe::granite::GraniteSession*>(session);
}

const transcribe::granite::GraniteModel& GraniteEngine::gm() const {
    return *static_cast<const transcribe::granite::GraniteModel*>(model);
}

transcribe_status GraniteEngine::run(const std::vector<float>& pcm, const transcribe_run_params* params) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
}

transcribe_status GraniteEngine::run_batch(const std::vector<const std::vector<float>*>& utterances,
                                           const transcribe_run_params* params) {
    std::vector<const float*> pcm;
    std::vector<int32_t> counts;
    for (const auto* u : utterances) {
        // A null utterance becomes a null pointer with a count of 0 and is not dropped, so result
        // indices keep matching the caller's list.
        pcm.push_back(u != nullptr ? u->data() : nullptr);
        counts.push_back(u != nullptr ? static_cast<int32_t>(u->size()) : 0);
    }
    // Results of an earlier batch are removed here, before the family's function is called
    // directly.
    session->batch_results.clear();
    return transcribe::families::granite_speech.run_batch(session, pcm.data(), counts.data(),
                                                          static_cast<int32_t>(pcm.size()), params);
}

std::vector<float> granite_test_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // Seed 1 gives a 270 Hz tone, seed 2 one of 320 Hz.
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * (220.0f + 50.0f * static_cast<float>(seed)) * t) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
