// A MOSS model loaded through the C interface with one session on it, for
// the family's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/api/registry.h"
#include "engine/models/moss/moss_model.h"
#include "engine/testing/causal_lm_fixture.h"
#include "engine/testing/family_engine.h"
#include "engine/testing/moss_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct MossEngine : TypedEngine<transcribe::moss::MossModel, transcribe::moss::MossSession> {
    explicit MossEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 1)
        : TypedEngine(path, n_ctx, kv_precision) {}

    transcribe::moss::MossSession& moss() { return typed_session(); }
    const transcribe::moss::MossModel& moss_model() const { return typed_model(); }
    // Through the family's run directly, so the session keeps its scheduler.
    transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* params = nullptr) {
        return run_direct(transcribe::families::moss, pcm, params);
    }
};

// A deterministic test signal of n samples.
inline std::vector<float> moss_test_audio(size_t n, uint32_t seed) {
    return test_tone(n, seed, 250.0f, 60.0f);
}

}  // namespace engine_test
