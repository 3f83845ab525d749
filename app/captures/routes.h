// The capture commands of the web pages: capture_status, start_capture and
// stop_capture.
#pragma once

#include "app/commands/dispatcher.h"

namespace kelo::captures {

inline constexpr std::string_view kProfileGone = "That capture profile no longer exists — pick another.";
inline constexpr std::string_view kNoProfile =
    "There is no capture profile to record with (Settings → Capture profiles).";

void route_capture_commands(commands::Dispatcher& d);

}  // namespace kelo::captures
