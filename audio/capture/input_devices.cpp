/*
 * Answers microphone questions by asking the device layer anew on each call. Lookup by name and
 * listing share one walk over the devices that can record and have a readable name, and a visitor
 * may end that walk early. The system default comes from a separate query that bypasses the walk.
 * A failed listing surfaces as an error, an empty list or an absent value, depending on the
 * function. The transport classifier does a walk of its own, which also takes in devices without
 * input support.
 */
#include "audio/capture/input_devices.h"

#include <algorithm>

#include "core/util/log.h"

namespace kelo::audio {
namespace {

// Calls `visit(id, name)` for every input device whose name can be read, in
// the layer's order, until it returns true. The listing error, if any.
template <class Visit>
std::optional<std::string> each_input_device(platform::AudioDeviceLayer& layer, Visit&& visit) {
    auto ids = layer.list_devices();
    // The message goes back to the caller, which either puts it in its own error or logs it.
    if (!ids) return ids.error().message();
    for (auto id : *ids) {
        if (!layer.supports_input(id)) continue;
        auto name = layer.device_name(id);
        // Such a device is neither listed nor found by name, yet it can still be opened as the
        // system default, which needs no name.
        if (!name) continue;
        if (visit(id, *name)) break;
    }
    return std::nullopt;
}

}  // namespace

Expected<DeviceHandle, CoreError> default_input_device(platform::AudioDeviceLayer& layer) {
    auto id = layer.default_input_device();
    if (!id) return std::unexpected(CoreError::audio("no default input device"));
    return DeviceHandle{*id, true};
}

Expected<DeviceHandle, CoreError> find_input_device(platform::AudioDeviceLayer& layer,
                                                    const std::string& name) {
    std::optional<DeviceHandle> found;
    auto err = each_input_device(layer, [&](platform::AudioDeviceId id, const std::string& n) {
        if (n != name) return false;
        // Returning true right after this ends the walk, so of two devices with the same name the
        // first one listed wins.
        found = DeviceHandle{id, false};
        return true;
    });
    // Checked before `found`, so that a failed listing is not reported as a missing device.
    if (err) return std::unexpected(CoreError::audio("enumerate input devices: " + *err));
    if (!found) return std::unexpected(CoreError::audio("input device not found: " + name));
    return *found;
}

std::vector<std::string> list_input_devices(platform::AudioDeviceLayer& layer) {
    std::vector<std::string> names;
    auto err = each_input_device(layer, [&](platform::AudioDeviceId, const std::string& n) {
        names.push_back(n);
        return false;
    });
    if (err) {
        log::warn("kelo_audio", "kelo-audio: could not enumerate input devices: {}", *err);
        return {};
    }
    return names;
}

bool microphone_available(platform::AudioDeviceLayer& layer) {
    // The list is read only when there is no default input; a machine without a default but with a
    // named input still counts as having a microphone.
    return default_input_device(layer).has_value() || !list_input_devices(layer).empty();
}

InputDeviceCheck check_input_device(platform::AudioDeviceLayer& layer,
                                    const std::optional<std::string>& choice) {
    using Kind = InputDeviceCheck::Kind;
    if (!choice) return {microphone_available(layer) ? Kind::Available : Kind::NoMicrophone, {}};
    // A failed listing yields no names here, so a chosen device is then reported as Disconnected.
    auto names = list_input_devices(layer);
    if (std::find(names.begin(), names.end(), *choice) != names.end()) return {Kind::Available, {}};
    return {Kind::Disconnected, *choice};
}

std::optional<std::string> resolve_input_device_name(platform::AudioDeviceLayer& layer,
                                                     const std::optional<std::string>& choice) {
    auto handle = choice ? find_input_device(layer, *choice) : default_input_device(layer);
    if (!handle) return std::nullopt;
    auto name = layer.device_name(handle->id);
    if (!name) return std::nullopt;
    return *name;
}

const char* input_transport_name(InputTransport transport) {
    switch (transport) {
        case InputTransport::Bluetooth:
            return "Bluetooth";
        case InputTransport::BluetoothLe:
            return "BluetoothLe";
        case InputTransport::Other:
            return "Other";
    }
    return "Other";
}

TransportClassifier transport_classifier(std::shared_ptr<platform::AudioDeviceLayer> layer) {
    // The closure holds its own share of the layer, so it stays usable after the caller lets go of
    // its pointer.
    return [layer = std::move(layer)](const std::string& device_name) -> std::optional<InputTransport> {
        auto ids = layer->list_devices();
        if (!ids) return std::nullopt;
        for (auto id : *ids) {
            auto name = layer->device_name(id);
            if (!name || *name != device_name) continue;
            auto transport = layer->device_transport(id);
            // The first device with this name decides; an unreadable transport ends the search
            // without trying a later namesake.
            if (!transport) return std::nullopt;
            switch (*transport) {
                case platform::DeviceTransport::bluetooth:
                    return InputTransport::Bluetooth;
                case platform::DeviceTransport::bluetooth_le:
                    return InputTransport::BluetoothLe;
                case platform::DeviceTransport::other:
                    return InputTransport::Other;
            }
        }
        return std::nullopt;
    };
}

}  // namespace kelo::audio
