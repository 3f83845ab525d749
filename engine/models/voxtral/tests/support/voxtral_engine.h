// A Voxtral model loaded through the C interface with one session on it, for
// the family's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/voxtral/voxtral_model.h"
#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/voxtral_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct VoxtralEngine : TypedEngine<transcribe::voxtral::VoxtralModel, transcribe::voxtral::VoxtralSession> {
    using TypedEngine::TypedEngine;

    transcribe::voxtral::VoxtralSession& vox() { return typed_session(); }
    const transcribe::voxtral::VoxtralModel& vox_model() const { return typed_model(); }
    transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr, int32_t task = 0,
                          const char* target = nullptr) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = language;
        p.task = task;
        p.target_language = target;
        return run_params(pcm, &p);
    }
};

// A deterministic test signal of n samples.
inline std::vector<float> voxtral_test_audio(size_t n, uint32_t seed) {
    return test_tone(n, seed, 300.0f, 40.0f);
}

}  // namespace engine_test
