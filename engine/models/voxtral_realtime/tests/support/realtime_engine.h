// A Voxtral Realtime model loaded through the C interface with one session
// on it, for the family's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_model.h"
#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/voxtral_realtime_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct RealtimeEngine
    : TypedEngine<transcribe::voxtral_realtime::Model, transcribe::voxtral_realtime::Session> {
    explicit RealtimeEngine(const std::string& path, int32_t kv_precision = 1)
        : TypedEngine(path, 0, kv_precision) {}

    transcribe::voxtral_realtime::Session& rt() { return typed_session(); }
    const transcribe::voxtral_realtime::Model& rt_model() const { return typed_model(); }
    // Through the family's run directly, so the session keeps its scheduler;
    // guesses is the run parameters' guess count.
    transcribe_status run(const std::vector<float>& pcm, int32_t guesses = -1) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.spec_tokens = guesses;
        return run_direct(transcribe::families::voxtral_realtime, pcm, &p);
    }
};

// A deterministic test signal of n samples.
inline std::vector<float> realtime_test_audio(size_t n, uint32_t seed) {
    return test_tone(n, seed, 220.0f, 70.0f);
}

}  // namespace engine_test
