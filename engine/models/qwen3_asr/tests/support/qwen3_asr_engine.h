// A Qwen3-ASR model loaded through the C interface with one session on it,
// for the family's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/qwen3_asr/qwen3_asr_model.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/qwen3_asr_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct Qwen3Engine : TypedEngine<transcribe::qwen3_asr::QwenAsrModel, transcribe::qwen3_asr::QwenAsrSession> {
    using TypedEngine::TypedEngine;

    transcribe::qwen3_asr::QwenAsrSession& qwen() { return typed_session(); }
    const transcribe::qwen3_asr::QwenAsrModel& qwen_model() const { return typed_model(); }
    transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr) {
        const transcribe_run_params p = with_language(language);
        return run_params(pcm, &p);
    }
    // The family's batched run over the given utterances (null entries allowed).
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances,
                                const char* language = nullptr) {
        const transcribe_run_params p = with_language(language);
        return run_batch_of(transcribe::families::qwen3_asr, utterances, &p);
    }

private:
    static transcribe_run_params with_language(const char* language) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = language;
        return p;
    }
};

}  // namespace engine_test
