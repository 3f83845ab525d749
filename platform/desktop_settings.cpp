// The wire names of the settings panes.
#include "platform/desktop_settings.h"

namespace kelo::platform {

std::optional<SettingsPane> settings_pane_named(std::string_view name) {
    if (name == "microphone") return SettingsPane::microphone;
    if (name == "system_audio") return SettingsPane::system_audio;
    return std::nullopt;
}

}  // namespace kelo::platform
