// Loading a model and opening a session for the funasr_nano tests.
#include "engine/models/funasr_nano/tests/support/funasr_nano_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/core/api/registry.h"

namespace engine_test {

// Opens a real model and one session for tests, and sends test audio through either the single-run
// or the batch entry point. The constructor keeps the load result in load_status and returns
// before opening a session if no model came back, so a test should check that status first. A
// failed session start is recorded as a test failure but does not stop the test. Both run methods
// hand over pointers into the caller's vectors without copying them.
FunAsrEngine::FunAsrEngine(const std::string& path, int32_t n_ctx, int32_t kv_precision) {
    load_status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_precision = kv_precision;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
}

FunAsrEngine::~FunAsrEngine() {
    // The session was opened on the model, so it has to go first.
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

transcribe::funasr_nano::FunAsrNanoSession& FunAsrEngine::fa() {
    return *static_cast<transcribe::funasr_nano::FunAsrNanoSession*>(session);
}

const transcribe::funasr_nano::FunAsrNanoModel& FunAsrEngine::fa_model() const {
    return *static_cast<const transcribe::funasr_nano::FunAsrNanoModel*>(model);
}

transcribe_status FunAsrEngine::run(const std::vector<float>& pcm, const char* language, int32_t itn) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    p.itn = itn;
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

transcribe_status FunAsrEngine::run_batch(const std::vector<const std::vector<float>*>& utterances) {
    std::vector<const float*> pcm;
    std::vector<int32_t> counts;
    for (const auto* u : utterances) {
        // A null utterance keeps its slot as a null pointer with count 0, so later utterances stay
        // at the same index.
        pcm.push_back(u != nullptr ? u->data() : nullptr);
        counts.push_back(u != nullptr ? static_cast<int32_t>(u->size()) : 0);
    }
    session->batch_results.clear();
    return transcribe::families::funasr_nano.run_batch(session, pcm.data(), counts.data(),
                                                       static_cast<int32_t>(pcm.size()), nullptr);
}

std::vector<float> funasr_test_audio(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        // Seed 2, for example, gives a 370 Hz sine at 16000 samples a second. One noise value is
        // drawn per sample in order, so a shorter signal is a prefix of a longer one with the same
        // seed.
        pcm[i] = 0.3f * std::sin(2.0f * 3.14159265f * (250.0f + 60.0f * static_cast<float>(seed)) * t) +
                 noise(rng);
    }
    return pcm;
}

}  // namespace engine_test
