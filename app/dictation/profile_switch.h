// Switching the active dictation profile from a profile chord, a tray entry
// or a switch queued during a take. A switch may load another speech model;
// while a take runs, a requested switch waits in QueuedProfileSwitch and the
// dictation worker applies it once the session is idle.
//
// Two process-wide flags (lane.h) guard a switch: "running" is taken with one
// compare-and-swap, so of two simultaneous switches exactly one proceeds;
// "loading" is set while another model loads and makes dispatch drop
// commands at idle. Both are cleared on every path by ProfileSwitchGuard,
// loading first, and before the chord path's Toggle is dispatched.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/app_states.h"
#include "app/shell/shared_states.h"

namespace kelo::dictation {

enum class SwitchAnswer { SwitchNow, QueuedWhileRecording, Queued };

// The profile a queued switch waits to make active, if any (the tray's mark
// and the pill show it); none when the application has ended.
std::optional<std::string> queued_profile(const std::weak_ptr<AppStates>& app);

// Whether the switch can happen now; when a take runs, queues it (or clears
// the queue when the id is the active profile's).
SwitchAnswer request_profile_switch(const AppHandle& app, const std::string& id);

// The profile chord's press (main thread): switches, then starts a take with
// the new profile on the thread "kelo-profile-switch".
void profile_chord_pressed(const AppHandle& app, const std::string& id);

// A switch on the caller's thread that starts no take; true when the profile
// was made active.
bool switch_profile_from_tray(const AppHandle& app, const std::string& id);

// Makes `id` active, saves the choice and tells the windows; false only when
// the profile does not exist or there are no settings.
bool apply_profile_switch(const AppHandle& app, const std::string& id);

// The body of "kelo-profile-switch".
void profile_switch_worker(AppHandle app, std::string id, bool needs_model);
// The body of "kelo-tray-profile-switch".
void tray_profile_switch_worker(AppHandle app, std::string id);

// Clears the switch flags when dropped, whatever path the switch took.
class ProfileSwitchGuard {
public:
    ProfileSwitchGuard(AppHandle app, bool needs_model);
    ~ProfileSwitchGuard();
    ProfileSwitchGuard(const ProfileSwitchGuard&) = delete;
    ProfileSwitchGuard& operator=(const ProfileSwitchGuard&) = delete;

private:
    AppHandle app_;
    bool needs_model_;
    int exceptions_at_start_;
};

}  // namespace kelo::dictation
