// The shared states the start-up composition registers that no other module
// defines: the dictation microphone's controls and the set-up meter.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture/mic_capture.h"
#include "core/recorder/recorder.h"

namespace kelo {

// The four knobs of the dictation microphone (copies share the slots).
struct MicCaptureState {
    audio::CaptureControls controls;
};

namespace setup {

// The set-up view's microphone meter while it runs: the way to stop its
// microphone track. `mu` guards it.
struct SetupMeter {
    using StopTrack = std::function<std::expected<void, std::string>()>;
    std::mutex mu;
    std::optional<StopTrack> running;
};

}  // namespace setup
}  // namespace kelo
