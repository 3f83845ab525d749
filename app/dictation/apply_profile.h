// Making a new settings document the current one when its active profile may
// have changed: the engine is rebuilt when the profile's model, the language
// or the engine prompt changed, the recorder gets the profile's chains, the
// document is saved and kept, and the windows and the tray are told.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/settings/settings.h"
#include "app/shell/shared_states.h"
#include "core/settings/settings.h"
#include "core/util/error.h"

namespace kelo::models {
struct ModelHost;
}

namespace kelo {

class EventSink;

// The profile whose id is active_profile_id, else the first one; settings
// always hold at least one.
const Profile& active_profile_of(const Settings& settings);

// What a new active profile reaches: the model host that loads another
// engine (it comes up after the dictation workers, so it is asked for at each
// change; null: none), the recorder that takes the profile's chains and
// engine, the windows told of a new model and the tray's profile entries.
// A null part skips its step.
struct ProfileParts {
    std::function<std::shared_ptr<models::ModelHost>()> model_host;
    std::shared_ptr<dictation::RecorderState> recorder;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<dictation::TrayProfileEntries> tray_profiles;
};

// `next` is the new document, `previous` the one it replaces. The change is
// live in both outcomes; the error is the failed save's (io), or unavailable
// when there is no settings file to save to.
Result<void> apply_active_profile(const ProfileParts& parts, Settings next, const Settings& previous,
                                  SettingsState& state);

}  // namespace kelo
