// A loaded canary or cohere model with one session, for the family's tests,
// and speech-like test audio.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/models/canary/canary_model.h"
#include "engine/testing/family_engine.h"
#include "transcribe.h"

namespace engine_test {

struct CanaryEngine : FamilyEngine {
    // n_ctx 0: the family's default; kv_precision 1: F32 caches.
    explicit CanaryEngine(const std::string& path, int32_t n_ctx = 0,
                          int32_t kv_precision = TRANSCRIBE_KV_F32)
        : FamilyEngine(path, n_ctx, kv_precision) {}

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
