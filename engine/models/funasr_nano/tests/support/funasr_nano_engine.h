// A Fun-ASR-Nano model loaded through the C interface with one session on it,
// for the family's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/funasr_nano/funasr_nano_model.h"
#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/funasr_nano_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct FunAsrEngine
    : TypedEngine<transcribe::funasr_nano::FunAsrNanoModel, transcribe::funasr_nano::FunAsrNanoSession> {
    using TypedEngine::TypedEngine;

    transcribe::funasr_nano::FunAsrNanoSession& fa() { return typed_session(); }
    const transcribe::funasr_nano::FunAsrNanoModel& fa_model() const { return typed_model(); }
    transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr, int32_t itn = 0) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = language;
        p.itn = itn;
        return run_params(pcm, &p);
    }
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances) {
        return run_batch_of(transcribe::families::funasr_nano, utterances);
    }
};

// A deterministic test signal of n samples.
inline std::vector<float> funasr_test_audio(size_t n, uint32_t seed) {
    return test_tone(n, seed, 250.0f, 60.0f);
}

}  // namespace engine_test
