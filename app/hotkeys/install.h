// Installing dictation at start-up: the dictation workers with their lanes
// and shared states first, then the chords of the settings, registered with
// the global-shortcut service and stored as HotkeyState.
#pragma once

#include <functional>
#include <memory>

#include "app/hotkeys/bindings.h"
#include "core/settings/settings.h"
#include "core/util/result.h"
#include "platform/global_shortcuts.h"

namespace kelo::shortcuts {

// Creates the dictation channels, starts their threads and registers the
// shared states that reach them (the dictation pipeline owns this step).
// An error stops start-up.
using StartWorkers = std::function<Result<void>()>;

// On the main thread, once, after the recorder and the services are
// registered and before the socket server starts. Chords are registered with
// `service` only after the workers run, so the first chord event finds its
// lane. The answer is the installed set, whatever the registrations gave,
// for the caller to register as HotkeyState last; nothing is registered
// when the workers fail.
Result<std::shared_ptr<HotkeyState>> install_dictation(platform::GlobalShortcuts& service,
                                                       const Settings& settings,
                                                       const StartWorkers& start_workers);

// Only the chord half: resolve leniently (falling back to the defaults as a
// whole when a base chord is bad), register with `service`, and answer the
// installed set.
std::shared_ptr<HotkeyState> install_hotkeys(platform::GlobalShortcuts& service, const Settings& settings);

}  // namespace kelo::shortcuts
