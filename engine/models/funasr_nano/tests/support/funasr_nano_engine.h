// A Fun-ASR-Nano model loaded through the C interface with one session on it,
// for the family's tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/funasr_nano/funasr_nano_model.h"
#include "engine/testing/funasr_nano_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct FunAsrEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit FunAsrEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 0);
    ~FunAsrEngine();
    FunAsrEngine(const FunAsrEngine&) = delete;
    FunAsrEngine& operator=(const FunAsrEngine&) = delete;

    transcribe::funasr_nano::FunAsrNanoSession& fa();
    const transcribe::funasr_nano::FunAsrNanoModel& fa_model() const;
    transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr, int32_t itn = 0);
    // The family's batched run over the utterances (null: a missing one).
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances);
};

// A deterministic test signal of n samples.
std::vector<float> funasr_test_audio(size_t n, uint32_t seed);

}  // namespace engine_test
