// The microphone and settings-pane commands over the platform's ports.
#include "app/setup/permissions.h"

#include "core/util/log.h"

namespace kelo::setup {

std::string microphone_access(platform::MicrophoneAccess* access) {
    return std::string(platform::authorization_word(
        access ? access->authorization_status() : platform::MicrophoneAuthorization::not_determined));
}

std::string request_microphone(platform::MicrophoneAccess* access) {
    // Without a microphone service nothing is asked, and the answer is the same word as for a
    // status query.
    if (access) access->request_access();
    return microphone_access(access);
}

Result<void> open_privacy_pane(platform::DesktopSettings* settings, std::string_view pane) {
    // The name is checked before the service, so an unknown pane is reported as an invalid
    // argument even in a build that cannot open settings.
    auto which = platform::settings_pane_named(pane);
    if (!which) return fail(ErrorKind::invalid_argument, "unknown settings pane `" + std::string(pane) + "`");
    if (!settings)
        return fail(
            ErrorKind::unavailable,
            "kelo cannot open the desktop's settings in this build. Open them from the desktop's menu.");
    // A failure to open the pane is passed on unchanged.
    return settings->open(*which);
}

}  // namespace kelo::setup
