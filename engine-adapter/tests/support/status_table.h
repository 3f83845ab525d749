// What each engine status displays as once the wrapper has turned it into a
// WrapperError; shared by the tests against the fake and the real engine so
// that the fake's texts stay the real ones.
#pragma once

#include <cstdint>
#include <vector>

#include "engine-adapter/wordloom.h"

namespace wordloom::testing {

struct StatusCase {
    int32_t status;
    WrapperError::Kind kind;
    const char* shown;
};

const std::vector<StatusCase>& run_status_cases();

}  // namespace wordloom::testing
