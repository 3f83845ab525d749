// One small valid model file of each family (and of cohere, the canary
// loader's twin), the sizes the damaged-file tests use: one block per stack
// and decoders rigged to end at once, so that a run is short. The fuzzer
// starts from them and the boundary tests change them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/testing/gguf_fixture.h"

namespace engine_test {

struct FamilySeed {
    const char* name;
    std::function<void(transcribe_test::GgufFixture&)> fill;
};

// Every family but parakeet, whose fixture lives beside its tests.
const std::vector<FamilySeed>& family_seeds();

}  // namespace engine_test
