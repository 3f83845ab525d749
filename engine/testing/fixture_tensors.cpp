/*
 * Turns a tensor's name, type and shape into values and hands them to the GGUF fixture, applying a
 * test's overrides on the way. Omission is settled first, then shape and type, then the random
 * draw, and last any values given by the test. One generator serves all calls to add, so their
 * order decides which numbers each tensor gets, while add_values draws nothing.
 */
#include "engine/testing/fixture_tensors.h"

namespace engine_test {
namespace {

// The weight types ggml's quantiser writes without an importance matrix.
bool quantisable(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

}  // namespace

FixtureTensors::FixtureTensors(transcribe_test::GgufFixture& f, const TensorOverrides& overrides,
                               uint32_t seed, bool draw_omitted)
    : f_(f), overrides_(overrides), rng_(seed), draw_omitted_(draw_omitted) {}

void FixtureTensors::add(const std::string& name, ggml_type type, std::vector<int64_t> ne, float stddev,
                         float mean) {
    const bool omitted = overrides_.omit.count(name) != 0;
    // Leaving here skips the draw, so later tensors receive different numbers than with nothing
    // omitted.
    if (omitted && !draw_omitted_) return;
    if (auto it = overrides_.shape_override.find(name); it != overrides_.shape_override.end())
        ne = it->second;
    if (auto it = overrides_.type_override.find(name); it != overrides_.type_override.end())
        type = it->second;
    // Counts elements after the shape override: {4, 8} draws 32 values. An override with another
    // count can therefore shift the tensors that follow.
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    std::vector<float> v(static_cast<size_t>(n));
    std::normal_distribution<float> dist(mean, stddev);
    for (float& x : v) x = dist(rng_);
    if (omitted) return;
    // A list of the wrong length is passed over silently and the drawn values stay.
    if (auto it = overrides_.values.find(name);
        it != overrides_.values.end() && it->second.size() == v.size())
        v = it->second;
    if (type == GGML_TYPE_F32) {
        f_.add_f32(name.c_str(), ne, v);
    } else if (type == GGML_TYPE_F16) {
        f_.add_f16(name.c_str(), ne, v);
    } else if (quantisable(type) && ne[0] % ggml_blck_size(type) == 0) {
        // ggml's own quantiser, so the weights are what a converter writes.
        f_.add_quantised(name.c_str(), type, ne, v);
    } else {
        f_.add_tensor(name.c_str(), type, ne);  // zero blocks of another type
    }
}

void FixtureTensors::add_values(const std::string& name, const std::vector<int64_t>& ne,
                                const std::vector<float>& v) {
    // Only omit applies here; shape, type and value overrides are not consulted.
    if (overrides_.omit.count(name) == 0) f_.add_f32(name.c_str(), ne, v);
}

}  // namespace engine_test
