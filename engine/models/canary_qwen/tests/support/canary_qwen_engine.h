// A Canary-Qwen model loaded through the C interface with one session on it,
// for the family's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/canary_qwen/canary_qwen_model.h"
#include "engine/testing/canary_qwen_fixture.h"
#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/family_engine.h"
#include "transcribe.h"

namespace engine_test {

struct CanaryQwenEngine
    : TypedEngine<transcribe::canary_qwen::CanaryQwenModel, transcribe::canary_qwen::CanaryQwenSession> {
    using TypedEngine::TypedEngine;

    transcribe::canary_qwen::CanaryQwenSession& cq() { return typed_session(); }
    const transcribe::canary_qwen::CanaryQwenModel& cq_model() const { return typed_model(); }
    transcribe_status run(const std::vector<float>& pcm) { return run_params(pcm, nullptr); }
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances) {
        return run_batch_of(transcribe::families::canary_qwen, utterances);
    }
};

// A deterministic test signal of n samples.
inline std::vector<float> canary_qwen_test_audio(size_t n, uint32_t seed) {
    return test_tone(n, seed, 250.0f, 60.0f);
}

}  // namespace engine_test
