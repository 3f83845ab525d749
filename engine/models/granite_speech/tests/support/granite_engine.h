// A Granite Speech model loaded through the C interface with one session on
// it, for the family's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/granite_speech/granite_model.h"
#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/granite_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct GraniteEngine : TypedEngine<transcribe::granite::GraniteModel, transcribe::granite::GraniteSession> {
    using TypedEngine::TypedEngine;

    transcribe::granite::GraniteSession& gs() { return typed_session(); }
    const transcribe::granite::GraniteModel& gm() const { return typed_model(); }
    transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
        return run_params(pcm, params);
    }
    // Every utterance through the family record's batched run; null entries stay null.
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances,
                                const transcribe_run_params* params = nullptr) {
        return run_batch_of(transcribe::families::granite_speech, utterances, params);
    }
};

// A deterministic test signal of n samples.
inline std::vector<float> granite_test_audio(size_t n, uint32_t seed) {
    return test_tone(n, seed, 220.0f, 50.0f);
}

}  // namespace engine_test
