// A Qwen3-ASR model loaded through the C interface with one session on it,
// for the family's tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "engine/testing/qwen3_asr_fixture.h"
#include "transcribe.h"

namespace engine_test {

// A model loaded through the C interface and one session on it (two
// threads: the graphs are tiny).
struct Qwen3Engine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit Qwen3Engine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 0);
    ~Qwen3Engine();
    Qwen3Engine(const Qwen3Engine&) = delete;
    Qwen3Engine& operator=(const Qwen3Engine&) = delete;

    transcribe::qwen3_asr::QwenAsrSession& qwen();
    const transcribe::qwen3_asr::QwenAsrModel& qwen_model() const;
    transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr);
    // The family's batched run over the given utterances (null entries allowed).
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances,
                                const char* language = nullptr);
};

}  // namespace engine_test
