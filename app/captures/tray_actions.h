// The tray's capture actions, each the body of a short-lived thread the menu
// handler starts: the record entry's toggle ("kelo-capture-toggle") and a
// profile picked from "Other recording profiles" ("kelo-capture-record").
// Failures reach the user as a "capture-alert", never as a return value.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/app_states.h"

namespace kelo::captures {

inline constexpr std::string_view kNoCaptureProfile =
    "There is no capture profile to record (Settings → Capture profiles).";
inline constexpr std::string_view kCaptureProfileGone = "That capture profile no longer exists.";

// Stops the running capture, else starts one under the default profile.
void toggle_capture(const AppHandle& app);
// Starts a manual capture under the profile with this id.
void record_with_profile(const AppHandle& app, const std::string& profile_id);

}  // namespace kelo::captures
