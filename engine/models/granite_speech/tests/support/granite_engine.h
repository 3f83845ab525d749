// A Granite Speech model loaded through the C interface with one session on
// it, for the family's tests.
#pragma once

#include <string>
#include <vector>

#include "engine/models/granite_speech/granite_model.h"
#include "engine/testing/granite_fixture.h"
#include "transcribe.h"

namespace engine_test {

struct GraniteEngine {
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    transcribe_status load_status = TRANSCRIBE_OK;

    explicit GraniteEngine(const std::string& path, int32_t n_ctx = 0, int32_t kv_precision = 0);
    ~GraniteEngine();
    GraniteEngine(const GraniteEngine&) = delete;
    GraniteEngine& operator=(const GraniteEngine&) = delete;

    transcribe::granite::GraniteSession& gs();
    const transcribe::granite::GraniteModel& gm() const;
    transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* params = nullptr);
    // Every utterance through the family record's batched run; null entries stay null.
    transcribe_status run_batch(const std::vector<const std::vector<float>*>& utterances,
                                const transcribe_run_params* params = nullptr);
};

// A deterministic test signal of n samples.
std::vector<float> granite_test_audio(size_t n, uint32_t seed);

}  // namespace engine_test
