// The microphone and settings-pane commands over the platform's ports.
#include "app/setup/permissions.h"

#include "core/util/log.h"
#include "platform/desktop_settings.h"
#include "platform/microphone_access.h"

namespace kelo::setup {
namespace {

platform::MicrophoneAuthorization status_of(const AppHandle& app) {
    auto access = app->try_state<platform::MicrophoneAccess>();
    return access ? access->authorization_status() : platform::MicrophoneAuthorization::not_determined;
}

}  // namespace

std::string microphone_access(const AppHandle& app) {
    return std::string(platform::authorization_word(status_of(app)));
}

std::string request_microphone(const AppHandle& app) {
    if (auto access = app->try_state<platform::MicrophoneAccess>()) access->request_access();
    return microphone_access(app);
}

Result<void> open_privacy_pane(const AppHandle& app, std::string_view pane) {
    auto which = platform::settings_pane_named(pane);
    if (!which) return fail(ErrorKind::invalid_argument, "unknown settings pane `" + std::string(pane) + "`");
    auto settings = app->try_state<platform::DesktopSettings>();
    if (!settings)
        return fail(
            ErrorKind::unavailable,
            "kelo cannot open the desktop's settings in this build. Open them from the desktop's menu.");
    return settings->open(*which);
}

}  // namespace kelo::setup
