// The end of the first-run setup: finish_setup records it in the settings
// (so start-up no longer opens the setup view) and tells every window.
#pragma once

#include <expected>
#include <string>

#include "app/events.h"
#include "app/settings/settings.h"
#include "core/util/result.h"

namespace kelo::setup {

// Sets `setup_finished` and saves the settings under their lock; then sends
// "settings-changed" (null) to every window whatever the save did. The
// save's error, or "kelo has no writable settings directory" when the state
// has no file (the flag is still set in memory).
Result<void> finish_setup(SettingsState& settings, EventSink* events);

}  // namespace kelo::setup
