/*
 * Opens one session on a loaded streaming model and runs whole clips through the offline path,
 * with repeatable noise as input.
 */
#include "streaming_engine.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/models/moonshine_streaming/moonshine_streaming_run.h"

namespace engine_test {

StreamingEngine::StreamingEngine(const std::string& path) : FamilyEngine(path, 0, 0, 1) {
    EXPECT_EQ(load_status, TRANSCRIBE_OK);
}

transcribe_status StreamingEngine::run(const std::vector<float>& pcm) {
    return transcribe::moonshine_streaming::run(session, pcm.data(), static_cast<int32_t>(pcm.size()),
                                                nullptr);
}

std::vector<float> sound(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.05f, 0.5f);
    std::vector<float> v(static_cast<size_t>(n));
    // The sign flips from sample to sample and the magnitude stays near 0.05 or above, so no
    // stretch comes close to zero.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 2 == 0 ? 1.0f : -1.0f) * dist(rng);
    return v;
}

}  // namespace engine_test
