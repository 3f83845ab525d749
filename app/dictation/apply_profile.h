// Making a new settings document the current one when its active profile may
// have changed: the engine is rebuilt when the profile's model, the language
// or the engine prompt changed, the recorder gets the profile's chains, the
// document is saved and kept, and the windows and the tray are told.
#pragma once

#include <string>

#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "core/settings/settings.h"
#include "core/util/error.h"

namespace kelo {

// The profile whose id is active_profile_id, else the first one; settings
// always hold at least one.
const Profile& active_profile_of(const Settings& settings);

// `next` is the new document, `previous` the one it replaces. The change is
// live in both outcomes; the error is the failed save's (io), or unavailable
// when there is no settings file to save to.
Result<void> apply_active_profile(const AppHandle& app, Settings next, const Settings& previous,
                                  SettingsState& state);

}  // namespace kelo
