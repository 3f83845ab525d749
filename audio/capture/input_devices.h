// Input devices: turns a microphone choice (a device name, or none for the
// system default input) into a DeviceHandle that open_input_stream accepts,
// lists the input devices for the interface and answers whether a capture
// source's microphone is there. Every call asks the device layer afresh;
// nothing is cached. Names are compared byte for byte.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/offers.h"
#include "core/error.h"
#include "platform/audio_device.h"

namespace kelo::audio {

struct DeviceHandle {
    platform::AudioDeviceId id = 0;
    // Obtained as the system default input rather than found by name. Only a
    // device found by name is watched for disappearing.
    bool is_default = false;

    bool operator==(const DeviceHandle&) const = default;
};

// The answer about a capture source's microphone (the capture offers' own record).
using InputDeviceCheck = capture_model::InputDeviceCheck;

// Fails with "no default input device".
Expected<DeviceHandle, CoreError> default_input_device(platform::AudioDeviceLayer& layer);
// The first input device named `name`; fails with "enumerate input devices: ..."
// or "input device not found: <name>".
Expected<DeviceHandle, CoreError> find_input_device(platform::AudioDeviceLayer& layer,
                                                    const std::string& name);
// The names of the input devices in the layer's order; empty (with a warning)
// when the devices cannot be listed.
std::vector<std::string> list_input_devices(platform::AudioDeviceLayer& layer);
bool microphone_available(platform::AudioDeviceLayer& layer);
InputDeviceCheck check_input_device(platform::AudioDeviceLayer& layer,
                                    const std::optional<std::string>& choice);
// The name of the device a choice resolves to; none on any failure.
std::optional<std::string> resolve_input_device_name(platform::AudioDeviceLayer& layer,
                                                     const std::optional<std::string>& choice);

// How an input device is attached, as the keep-warm window needs it.
enum class InputTransport { Bluetooth, BluetoothLe, Other };
const char* input_transport_name(InputTransport transport);

// Device name in, transport out (none: unknown). Runs on the capture worker.
using TransportClassifier = std::function<std::optional<InputTransport>(const std::string& device_name)>;

// A classifier that looks the name up among all devices of `layer` (first
// match, byte for byte) and reads its transport.
TransportClassifier transport_classifier(std::shared_ptr<platform::AudioDeviceLayer> layer);

}  // namespace kelo::audio
