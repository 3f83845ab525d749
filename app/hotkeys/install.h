// Installing dictation at start-up: the dictation workers with their lanes
// and shared states first, then the chords of the settings, registered with
// the global-shortcut service and stored as HotkeyState.
#pragma once

#include <functional>

#include "app/shell/app_states.h"
#include "core/settings/settings.h"
#include "core/util/result.h"

namespace kelo::shortcuts {

// Creates the dictation channels, starts their threads and registers the
// shared states that reach them (the dictation pipeline owns this step).
// An error stops start-up.
using StartWorkers = std::function<Result<void>(const AppHandle&)>;

// On the main thread, once, after the recorder and the services (GlobalShortcuts,
// UiDispatch) are registered and before the socket server starts. Chords are
// registered only after the workers run, so the first chord event finds its
// lane; HotkeyState is registered last, whatever the registrations gave.
Result<void> install_dictation(const AppHandle& app, const Settings& settings,
                               const StartWorkers& start_workers);

// Only the chord half: resolve leniently (falling back to the defaults as a
// whole when a base chord is bad), register, and store HotkeyState.
void install_hotkeys(const AppHandle& app, const Settings& settings);

}  // namespace kelo::shortcuts
