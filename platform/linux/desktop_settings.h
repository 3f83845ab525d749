// The desktop's settings program for a pane, chosen from a fixed table by
// the running desktop (XDG_CURRENT_DESKTOP) and found on PATH, started
// directly with its arguments (no shell ever reads them). The program is
// left running; a thread of its own reaps it and logs a failed exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_settings.h"

namespace kelo::platform {

// The command lines to try for `pane` on `desktop` (the value of
// XDG_CURRENT_DESKTOP, ":"-separated names), in order: the desktop's own
// settings first, the PulseAudio volume control last.
std::vector<std::vector<std::string>> settings_commands(SettingsPane pane, std::string_view desktop);

class LinuxDesktopSettings final : public DesktopSettings {
public:
    // `desktop` as XDG_CURRENT_DESKTOP gives it, `search_path` as PATH does.
    LinuxDesktopSettings(std::string desktop, std::string search_path)
        : desktop_(std::move(desktop)), search_path_(std::move(search_path)) {}
    // From the process's environment.
    LinuxDesktopSettings();

    Result<void> open(SettingsPane pane) override;

private:
    std::string desktop_;
    std::string search_path_;
};

}  // namespace kelo::platform
