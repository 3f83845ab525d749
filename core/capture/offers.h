// How a capture profile's sources are shown and offered: the display label
// of a source or track, which sources can record now and why not, and the
// warning a capture starts with when some of them are left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/capture/session.h"
#include "core/capture/track_source.h"
#include "core/settings/capture.h"

namespace kelo::capture_model {

// The answer about a capture source's microphone.
struct InputDeviceCheck {
    enum class Kind { Available, NoMicrophone, Disconnected };
    Kind kind = Kind::Available;
    std::string device;  // Disconnected: the chosen device's name

    bool operator==(const InputDeviceCheck&) const = default;
};

// One source of a profile as the capture offers show it.
struct OfferSource {
    std::string label;
    std::optional<std::string> unavailable;  // why it cannot record now
    CaptureSource source = CaptureSource::Microphone;
    bool operator==(const OfferSource&) const = default;
};

// The first that applies: a non-blank custom label (trimmed); "System audio"
// for the whole system; the application's non-blank name, else "App audio",
// for one application; the microphone's non-blank device name, else
// "Microphone". `scope` is consulted for system output only.
std::string track_label(const std::optional<std::string>& custom_label, CaptureSource source,
                        const CaptureScope& scope, const std::optional<std::string>& device_name,
                        const std::optional<std::string>& app_name);

// The profile's sources in the order microphone, system output (kinds the
// profile has no source of are left out), each with its label and why it
// cannot record now.
std::vector<OfferSource> check_sources_available(const CaptureProfile& profile,
                                                 const InputDeviceCheck& microphone,
                                                 const SourceCapabilities& system_audio,
                                                 const std::optional<std::string>& microphone_device);

// The warnings about sources left out of a starting capture, the
// microphone's first, joined with "; "; none when both are none.
std::optional<std::string> start_warning(const std::optional<std::string>& microphone,
                                         const std::optional<std::string>& system_output);

}  // namespace kelo::capture_model
