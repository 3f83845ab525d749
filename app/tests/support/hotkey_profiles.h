// A dictation profile with a given id, name and shortcut, for the hotkey tests.
#pragma once

#include <optional>
#include <string>

#include "core/settings/settings.h"

namespace kelo::testing {

inline Profile hotkey_profile(std::string id, std::string name, std::optional<std::string> hotkey) {
    Profile p = Profile::default_profile("whisper-tiny", FillerSettings{});
    p.id = std::move(id);
    p.name = std::move(name);
    p.hotkey = std::move(hotkey);
    return p;
}

}  // namespace kelo::testing
