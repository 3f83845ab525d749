// Opening the desktop's own settings where the user turns on what kelo
// needs. The panes are a fixed list: what is opened never comes from the
// caller's text.
//
// Implementations: platform/linux/desktop_settings.h (the desktop's
// settings program, started without a shell) and
// platform/fake/fake_setup_services.h.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo::platform {

enum class SettingsPane {
    microphone,    // recording devices and their volume
    system_audio,  // what the computer plays (output devices and monitors)
};

// The pane a wire name names: "microphone" or "system_audio".
std::optional<SettingsPane> settings_pane_named(std::string_view name);

class DesktopSettings {
public:
    virtual ~DesktopSettings() = default;
    // Starts the desktop's settings at the pane and returns once the program
    // runs (it stays open until the user closes it). An error text when this
    // desktop has no settings program for the pane, or when it could not be
    // started.
    virtual Result<void> open(SettingsPane pane) = 0;
};

}  // namespace kelo::platform
