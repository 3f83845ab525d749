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

#include "app/dictation/apply_profile.h"
#include "app/shell/app_states.h"
#include "app/shell/shared_states.h"

namespace kelo::dictation {

class Pill;
struct PillLoading;
struct PendingNotice;

enum class SwitchAnswer { SwitchNow, QueuedWhileRecording, Queued };

// What a switch reaches past the new profile itself: the settings it makes
// the profile active in (none: no switch happens), the pill and its hold
// counter that show "loading" while another model loads, and the notice left
// when the choice could not be saved.
struct SwitchParts {
    ProfileParts profile;
    std::shared_ptr<SettingsState> settings;
    std::shared_ptr<Pill> pill;
    std::shared_ptr<PillLoading> loading;
    std::shared_ptr<PendingNotice> notice;
};

// Finds the model host in `app` at each call (it comes up after the
// dictation workers); null once the application has ended. Holds `app`
// weakly, so a pending closure does not keep the application alive.
std::function<std::shared_ptr<models::ModelHost>()> find_model_host(std::weak_ptr<AppStates> app);

// What a new active profile reaches as `app` holds it, the model host asked
// for at each use.
ProfileParts profile_parts(const AppHandle& app);

// The parts of a switch as `app` holds them, the model host asked for at
// each use; for the entry points and the bindings of the switch.
SwitchParts switch_parts(const AppHandle& app);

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
bool switch_profile_from_tray(const SwitchParts& parts, const std::string& id);

// Makes `id` active, saves the choice and tells the windows; false only when
// the profile does not exist or there are no settings.
bool apply_profile_switch(const SwitchParts& parts, const std::string& id);

// The body of "kelo-profile-switch".
void profile_switch_worker(AppHandle app, std::string id, bool needs_model);
// The body of "kelo-tray-profile-switch".
void tray_profile_switch_worker(const SwitchParts& parts, const std::string& id);

// Clears the switch flags when dropped, whatever path the switch took; a
// switch that showed "loading" and fails gives the pill of `parts` back to
// the session.
class ProfileSwitchGuard {
public:
    ProfileSwitchGuard(const SwitchParts& parts, bool needs_model);
    ~ProfileSwitchGuard();
    ProfileSwitchGuard(const ProfileSwitchGuard&) = delete;
    ProfileSwitchGuard& operator=(const ProfileSwitchGuard&) = delete;

private:
    std::shared_ptr<RecorderState> recorder_;
    std::shared_ptr<Pill> pill_;
    bool needs_model_;
    int exceptions_at_start_;
};

}  // namespace kelo::dictation
