// A MOSS model loaded through the C interface with one session on it, for
// the family's tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/moss/moss_model.h"
#include "engine/testing/moss_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct MossEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit MossEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 1);
    ~MossEngine();
    MossEngine(const MossEngine&) = delete;
    MossEngine& operator=(const MossEngine&) = delete;

    transcribe::moss::MossSession& moss();
    const transcribe::moss::MossModel& moss_model() const;
    // Through the family's run directly, so the session keeps its scheduler.
    transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* params = nullptr);
};

// A deterministic test signal of n samples.
std::vector<float> moss_test_audio(size_t n, uint32_t seed);

}  // namespace engine_test
