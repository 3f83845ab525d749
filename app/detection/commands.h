// The call-detection and notification commands of the settings page:
// call_detection (the applications a detected trigger can watch),
// notification_status, request_notifications and
// open_notifications_settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/command_routes.h"

namespace kelo::detection {

// {"apps":[{"id","name","using_audio"}],"unavailable_reason"}; an
// application list that cannot be read answers no apps (logged).
std::string call_detection_json(const AppHandle& app);

// {"status","last_submission_error"}, or the query's failure text (logged
// with `log_prefix`).
commands::Reply notification_status_reply(const AppHandle& app, std::string_view log_prefix);

// The desktop's notification settings, tried in order: the running
// desktop's own first (`desktop` as XDG_CURRENT_DESKTOP gives it).
std::vector<std::vector<std::string>> notification_settings_commands(std::string_view desktop);

// Starts the first of those programs that can be started; null, or
// "could not launch the notification settings: …".
commands::Reply open_notifications_settings(const AppHandle& app, std::string_view desktop);

// The three notification commands as routed: a failure escaping their
// work answers "notification status worker failed: …", "notification
// authorization worker failed: …" or "notification settings worker failed: …".
commands::Reply notification_status_command(const AppHandle& app);
commands::Reply request_notifications_command(const AppHandle& app);
commands::Reply open_notifications_settings_command(const AppHandle& app, std::string_view desktop);

void route_detection_commands(commands::Routes& d);

}  // namespace kelo::detection
