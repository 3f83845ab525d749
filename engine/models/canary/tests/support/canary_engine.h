// A loaded canary or cohere model with one session, for the family's tests,
// and speech-like test audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/models/canary/canary_model.h"
#include "transcribe.h"

namespace engine_test {

struct CanaryEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    int32_t load_status = -1;

    // n_ctx 0: the family's default; kv_precision 1: F32 caches.
    explicit CanaryEngine(const std::string& path, int32_t n_ctx = 0,
                          int32_t kv_precision = TRANSCRIBE_KV_F32) {
        transcribe_model_load_params lp;
        transcribe_model_load_params_init(&lp);
        load_status = transcribe_model_load_file(path.c_str(), &lp, &model);
        if (load_status != TRANSCRIBE_OK) return;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 2;
        sp.n_ctx = n_ctx;
        sp.kv_precision = kv_precision;
        if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) session = nullptr;
    }
    ~CanaryEngine() {
        if (session != nullptr) transcribe_session_free(session);
        if (model != nullptr) transcribe_model_free(model);
    }
    CanaryEngine(const CanaryEngine&) = delete;
    CanaryEngine& operator=(const CanaryEngine&) = delete;

    transcribe::canary::EncDecModel& m() const {
        return *static_cast<transcribe::canary::EncDecModel*>(model);
    }
    transcribe::canary::EncDecSession& s() const {
        return *static_cast<transcribe::canary::EncDecSession*>(session);
    }
    std::string text() const { return transcribe_full_text(session); }
};

// A few tones with a slow envelope.
inline std::vector<float> speech_like(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> freq(150.0f, 2500.0f);
    const float f1 = freq(rng), f2 = freq(rng);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        const float env = 0.5f + 0.5f * std::sin(2.0f * 3.14159265f * 1.3f * t);
        pcm[i] = env * (0.3f * std::sin(2.0f * 3.14159265f * f1 * t) +
                        0.2f * std::sin(2.0f * 3.14159265f * f2 * t));
    }
    return pcm;
}

}  // namespace engine_test
