#include "streaming_engine.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"

namespace engine_test {

StreamingEngine::StreamingEngine(const std::string& path) {
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    if (model != nullptr) {
        EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
    }
}

StreamingEngine::~StreamingEngine() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
}

transcribe_status StreamingEngine::run(const std::vector<float>& pcm) {
    return transcribe::moonshine_streaming::run(session, pcm.data(), static_cast<int32_t>(pcm.size()),
                                                nullptr);
}

std::vector<float> sound(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.05f, 0.5f);
    std::vector<float> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 2 == 0 ? 1.0f : -1.0f) * dist(rng);
    return v;
}

}  // namespace engine_test
