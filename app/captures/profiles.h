// The capture-profile lookups every capture path shares: a profile by id, a
// capture's profile, the profile a plain "record" uses, and the microphone a
// profile records from. Each copies what it answers out of the settings
// under their lock and holds nothing afterwards; null settings (none
// registered) hold no profiles.
#pragma once

#include <optional>
#include <string>

#include "app/shell/app_states.h"
#include "core/settings/capture.h"
#include "vault/vault.h"

namespace kelo {
class SettingsState;
}

namespace kelo::captures {

// The first profile whose id equals `id` byte for byte; none without an id,
// without settings or without such a profile.
std::optional<CaptureProfile> find_capture_profile(const SettingsState* settings,
                                                   const std::optional<std::string>& id);
// The same lookup in the application's registered settings, for the parts
// that reach no settings of their own.
std::optional<CaptureProfile> find_capture_profile(const AppHandle& app,
                                                   const std::optional<std::string>& id);
// The profile of the capture's session row; none when the row cannot be
// read, is missing or names no existing profile.
std::optional<CaptureProfile> profile_of_capture(const SettingsState* settings, vault::Vault& vault,
                                                 const std::string& capture_id);
// The profile used last while it exists, else the first manual one, else the first.
std::optional<CaptureProfile> default_capture_profile(const SettingsState* settings);
// The input device a capture of `profile` opens: the first microphone
// source's device (trimmed, when not blank), else the settings' input device;
// none for the system default.
std::optional<std::string> microphone_device(const SettingsState* settings, const CaptureProfile& profile);

}  // namespace kelo::captures
