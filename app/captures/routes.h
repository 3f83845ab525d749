// The capture commands of the web pages: what can be recorded, the status,
// starting and stopping, one capture's detail and playback window, its
// exports, and the commands on its transcript and audio.
#pragma once

#include "app/shell/command_routes.h"

namespace kelo::captures {

inline constexpr std::string_view kProfileGone = "That capture profile no longer exists.";
inline constexpr std::string_view kNoProfile =
    "There is no capture profile to record (Settings → Capture profiles).";

void route_capture_commands(commands::Routes& d);

}  // namespace kelo::captures
