// The recorder's view of the microphone: it chooses when a take starts and
// ends and gets the take back whole, without talking to audio devices.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "core/error.h"

namespace kelo::recorder {

// Receives a take's mono 16 kHz samples in order while it is recorded, on
// the capture's own thread: over the take, exactly the samples that stop()
// returns, the last of them before stop() returns.
using TakeSink = std::function<void(std::span<const float> samples)>;

class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Begins a take; returns once the take records or has been refused. An
    // empty `sink` receives nothing.
    virtual Expected<void, CoreError> start(TakeSink sink) = 0;
    // Ends the take and returns it as mono 16 kHz samples.
    virtual Expected<std::vector<float>, CoreError> stop() = 0;
};

}  // namespace kelo::recorder
