// The recorder's view of the microphone: it chooses when a take starts and
// ends and gets the take back whole, without talking to audio devices.
#pragma once

#include <expected>
#include <vector>

#include "core/error.h"

namespace kelo::recorder {

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Begins a take; returns once the take records or has been refused.
    virtual Expected<void, CoreError> start() = 0;
    // Ends the take and returns it as mono 16 kHz samples.
    virtual Expected<std::vector<float>, CoreError> stop() = 0;
};

}  // namespace kelo::recorder
