// A Voxtral Realtime model loaded through the C interface with one session
// on it, for the family's tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/voxtral_realtime/voxtral_realtime_model.h"
#include "engine/testing/voxtral_realtime_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct RealtimeEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit RealtimeEngine(const std::string& path, int32_t kv_precision = 1);
    ~RealtimeEngine();
    RealtimeEngine(const RealtimeEngine&) = delete;
    RealtimeEngine& operator=(const RealtimeEngine&) = delete;

    transcribe::voxtral_realtime::Session& rt();
    const transcribe::voxtral_realtime::Model& rt_model() const;
    // Through the family's run directly, so the session keeps its scheduler;
    // guesses is the run parameters' guess count.
    transcribe_status run(const std::vector<float>& pcm, int32_t guesses = -1);
};

// A deterministic test signal of n samples.
std::vector<float> realtime_test_audio(size_t n, uint32_t seed);

}  // namespace engine_test
