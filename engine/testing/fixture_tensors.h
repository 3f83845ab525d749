// The random tensors of a model fixture, with the changes a test may ask for:
// a tensor left out, or written with another shape, type or values.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"
#include "ggml.h"

namespace engine_test {

// What a test changes of a fixture's tensors, by name. A values entry is
// taken only where it holds as many values as the tensor.
struct TensorOverrides {
    std::set<std::string> omit;
    std::map<std::string, std::vector<int64_t>> shape_override;
    std::map<std::string, ggml_type> type_override;
    std::map<std::string, std::vector<float>> values;
};

// Adds tensors of normally distributed values from one generator seeded once.
// Every tensor written draws its values, even one whose values a test gives,
// so that such a change leaves the others alone; with draw_omitted an omitted
// tensor draws them too.
class FixtureTensors {
public:
    FixtureTensors(transcribe_test::GgufFixture& f, const TensorOverrides& overrides, uint32_t seed,
                   bool draw_omitted = false);

    // A tensor of type (F32, F16, a type ggml quantises without an importance
    // matrix whose blocks divide its rows, else zero blocks) and shape ne.
    void add(const std::string& name, ggml_type type, std::vector<int64_t> ne, float stddev,
             float mean = 0.0f);
    // An F32 tensor of the values given.
    void add_values(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v);

private:
    transcribe_test::GgufFixture& f_;
    const TensorOverrides& overrides_;
    std::mt19937 rng_;
    bool draw_omitted_;
};

}  // namespace engine_test
