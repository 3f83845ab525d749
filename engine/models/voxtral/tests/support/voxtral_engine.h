// A Voxtral model loaded through the C interface with one session on it, for
// the family's tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/voxtral/voxtral_model.h"
#include "engine/testing/voxtral_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct VoxtralEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit VoxtralEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 0);
    ~VoxtralEngine();
    VoxtralEngine(const VoxtralEngine&) = delete;
    VoxtralEngine& operator=(const VoxtralEngine&) = delete;

    transcribe::voxtral::VoxtralSession& vox();
    const transcribe::voxtral::VoxtralModel& vox_model() const;
    transcribe_status run(const std::vector<float>& pcm, const char* language = nullptr, int32_t task = 0,
                          const char* target = nullptr);
};

// A deterministic test signal of n samples.
std::vector<float> voxtral_test_audio(size_t n, uint32_t seed);

}  // namespace engine_test
