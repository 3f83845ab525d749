// A loaded streaming moonshine model with one session, for the run and
// stream tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/moonshine_streaming/moonshine_streaming_model.h"
#include "engine/testing/family_engine.h"
#include "transcribe.h"

namespace engine_test {

// One thread.
struct StreamingEngine : FamilyEngine {
    explicit StreamingEngine(const std::string& path);

    transcribe::moonshine_streaming::MoonshineStreamingSession& s() {
        return *static_cast<transcribe::moonshine_streaming::MoonshineStreamingSession*>(session);
    }
    const transcribe::moonshine_streaming::MoonshineStreamingModel& m() const {
        return *static_cast<const transcribe::moonshine_streaming::MoonshineStreamingModel*>(model);
    }
    // The offline run of the whole clip.
    transcribe_status run(const std::vector<float>& pcm);
};

// Seeded noise that no frame of the rig reads as silence.
std::vector<float> sound(int32_t n, uint32_t seed = 11);

}  // namespace engine_test
