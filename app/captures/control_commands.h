// The answers through which the main window learns what it can record:
// capture_capabilities (system audio and the microphone), archive_qualities
// (the fixed quality choices) and capture_offers (each capture profile's
// sources and whether it can record now, computed by call detection's side).
#pragma once

#include <functional>
#include <string>

#include "core/capture/track_source.h"
#include "platform/audio_device.h"

namespace kelo::captures {

class CaptureState;

// {"system_output","microphone","exclude_self","minimum_os","unavailable_reason"}, compact.
std::string capabilities_json(const capture_model::SourceCapabilities& system_audio, bool microphone);
// What the capture controller's system audio and the audio-device layer
// can record now; without them (null), nothing can.
std::string capture_capabilities(const CaptureState* state, platform::AudioDeviceLayer* devices);

// {"choices":["voice","high_fidelity","lossless"],"default":"voice"}.
std::string archive_qualities_json();

}  // namespace kelo::captures
