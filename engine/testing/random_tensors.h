// Seeded random tensors written into a GGUF fixture: the fixtures of the
// small families draw their weights through it, leaving out the names a test
// asks to be missing.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

class RandomTensors {
public:
    RandomTensors(transcribe_test::GgufFixture& f, const std::set<std::string>& omit, uint32_t seed)
        : f_(f), omit_(omit), rng_(seed) {}

    // count(ne) values from N(mean, stddev), in order.
    std::vector<float> draw(const std::vector<int64_t>& ne, float stddev, float mean) {
        std::normal_distribution<float> d(mean, stddev);
        std::vector<float> v(count(ne));
        for (float& x : v) x = d(rng_);
        return v;
    }
    void normal(const std::string& name, std::vector<int64_t> ne, float stddev, float mean = 0.0f) {
        put(name, ne, draw(ne, stddev, mean));
    }
    void uniform(const std::string& name, std::vector<int64_t> ne, float lo, float hi) {
        std::uniform_real_distribution<float> d(lo, hi);
        std::vector<float> v(count(ne));
        for (float& x : v) x = d(rng_);
        put(name, ne, v);
    }
    void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
        if (!omitted(name)) f_.add_f32(name.c_str(), ne, v);
    }
    bool omitted(const std::string& name) const { return omit_.count(name) != 0; }

    static size_t count(const std::vector<int64_t>& ne) {
        size_t n = 1;
        for (int64_t e : ne) n *= static_cast<size_t>(e);
        return n;
    }
    static float scale(int64_t fan_in) { return 1.0f / std::sqrt(static_cast<float>(fan_in)); }

protected:
    transcribe_test::GgufFixture& f_;

private:
    const std::set<std::string>& omit_;
    std::mt19937 rng_;
};

}  // namespace engine_test
