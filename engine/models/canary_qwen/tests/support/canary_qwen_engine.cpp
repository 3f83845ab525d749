// Loading a model and opening a session for the canary_qwen tests.
#include "engine/models/canary_qwen/tests/support/canary_qwen_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/api/registry.h"

namespace engine_test {

// load_status keeps the result of the load. Without a model the constructor stops there, so tests
// of damaged files can read the status and no session is opened on a null model.
CanaryQwenEngine::CanaryQwenEngine(const std::string& path, int32_t n_ctx, int32_t kv_precision) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_precision = kv_precision;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

// The session goes first, because it was opened on the model.
CanaryQwenEngine::~CanaryQwenEngine() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

// The cast is unchecked. It holds only because the session was opened on a model of this family.
transcribe::canary_qwen::CanaryQwenSession& CanaryQwenEngine::cq() {
    return *static_cast<transcribe::canary_qwen::CanaryQwenSession*>(session);
}

const transcribe::canary_qwen::CanaryQwenModel& CanaryQwenEngine::cq_model() const {
    return *static_cast<const transcribe::canary_qwen::CanaryQwenModel*>(model);
}

transcribe_status CanaryQwenEngine::run(const std::vector<float>& pcm) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
}

// A null entry becomes a null pointer with a count of 0, so the other utterances keep their
// places.
transcribe_status CanaryQwenEngine::run_batch(const std::vector<const std::vector<float>*>& utterances) {
    std::vector<const float*> pcm;
    std::vector<int32_t> counts;
    for (const auto* u : utterances) {
        pcm.push_back(u != nullptr ? u->data() : nullptr);
        counts.push_back(u != nullptr ? static_cast<int32_t>(u->size()) : 0);
    }
    // Results of an earlier batch must not pass for those of this one.
    session->batch_results.clear();
    return transcribe::families::canary_qwen.run_batch(session, pcm.data(), counts.data(),
                                                       static_cast<int32_t>(pcm.size()), nullptr);
}

// A sine of 250 + 60 x seed Hz, 310 Hz for seed 1, with a little noise from a generator started
// with the same seed.
std::vector<float> canary_qwen_test_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * (250.0f + 60.0f * static_cast<float>(seed)) * t) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
