// The answers through which the main window learns what it can record:
// capture_capabilities (system audio and the microphone), archive_qualities
// (the fixed quality choices) and capture_offers (each capture profile's
// sources and whether it can record now, computed by call detection's side).
#pragma once

#include <functional>
#include <string>

#include "app/shell/app_states.h"
#include "core/capture/track_source.h"

namespace kelo::captures {

// {"system_output","microphone","exclude_self","minimum_os","unavailable_reason"}, compact.
std::string capabilities_json(const capture_model::SourceCapabilities& system_audio, bool microphone);
// What the registered capture controller's system audio and the registered
// audio-device layer can record now; without them, nothing can.
std::string capture_capabilities(const AppHandle& app);

// {"choices":["voice","high_fidelity","lossless"],"default":"voice"}.
std::string archive_qualities_json();

}  // namespace kelo::captures
