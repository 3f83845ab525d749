// Capture-profile lookups over the settings.
#include "app/captures/profiles.h"

#include <algorithm>

#include "app/settings/settings.h"

namespace kelo::captures {
namespace {

// A string of blanks alone returns early, so both searches below find a character. In "  USB Mic "
// the first is at 2 and the last at 8, which makes 8 - 2 + 1 = 7 characters.
std::string trimmed(const std::string& s) {
    constexpr const char* kBlank = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::optional<CaptureProfile> find_capture_profile(const SettingsState* settings,
                                                   const std::optional<std::string>& id) {
    if (!id || !settings) return std::nullopt;
    const Settings s = settings->snapshot();
    // Returned as a copy, because the snapshot it sits in ends with this call.
    for (const auto& p : s.captures.profiles)
        if (p.id == *id) return p;
    return std::nullopt;
}

std::optional<CaptureProfile> find_capture_profile(const AppHandle& app,
                                                   const std::optional<std::string>& id) {
    return find_capture_profile(app->try_state<SettingsState>().get(), id);
}

std::optional<CaptureProfile> profile_of_capture(const SettingsState* settings, vault::Vault& vault,
                                                 const std::string& capture_id) {
    auto row = vault.get_capture_session(capture_id);
    // Two layers: the outer one is empty when the read failed, the inner one when there is no such
    // session.
    if (!row || !*row) return std::nullopt;
    return find_capture_profile(settings, (*row)->profile_id);
}

std::optional<CaptureProfile> default_capture_profile(const SettingsState* settings) {
    if (!settings) return std::nullopt;
    const Settings s = settings->snapshot();
    if (const CaptureProfile* p = s.captures.default_profile()) return *p;
    return std::nullopt;
}

std::optional<std::string> microphone_device(const SettingsState* settings, const CaptureProfile& profile) {
    // Only the first microphone source counts. If its device is unset or blank, a later microphone
    // source is not consulted and the settings decide.
    const auto mic = std::find_if(profile.sources.begin(), profile.sources.end(), [](const ProfileSource& s) {
        return s.source == CaptureSource::Microphone;
    });
    if (mic != profile.sources.end() && mic->device) {
        std::string name = trimmed(*mic->device);
        if (!name.empty()) return name;
    }
    // Tested this late so that a profile naming its own device gets its answer even without
    // settings.
    if (!settings) return std::nullopt;
    return settings->snapshot().input_device.named;
}

}  // namespace kelo::captures
