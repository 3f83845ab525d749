// A Canary-Qwen model loaded through the C interface with one session on it,
// for the family's tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/canary_qwen/canary_qwen_model.h"
#include "engine/testing/canary_qwen_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct CanaryQwenEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit CanaryQwenEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 0);
    ~CanaryQwenEngine();
    CanaryQwenEngine(const CanaryQwenEngine&) = delete;
    CanaryQwenEngine& operator=(const CanaryQwenEngine&) = delete;

    transcribe::canary_qwen::CanaryQwenSession& cq();
    const transcribe::canary_qwen::CanaryQwenModel& cq_model() const;
    transcribe_status run(const std::vector<float>& pcm);
    // The family's batched run over the utterances (null: a missing one).
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances);
};

// A deterministic test signal of n samples.
std::vector<float> canary_qwen_test_audio(size_t n, uint32_t seed);

}  // namespace engine_test
