// The call-detection and notification commands of the settings page:
// call_detection (the applications a detected trigger can watch),
// notification_status, request_notifications and
// open_notifications_settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/detection/detection_state.h"
#include "app/shell/command_routes.h"
#include "platform/command_runner.h"
#include "platform/detected_audio.h"

namespace kelo::detection {

// {"apps":[{"id","name","using_audio"}],"unavailable_reason"} from the
// state's probe; an application list that cannot be read answers no apps
// (logged), a state without a probe none at all.
std::string call_detection_json(const DetectionState& state);

// {"status","last_submission_error"} of the notifications `installed` (null:
// no notification server) and of `state` (null: start-up has not registered
// it), or the query's failure text (logged with `log_prefix`).
commands::Reply notification_status_reply(DetectionState* state,
                                          const platform::DetectedAudioNotifications* installed,
                                          std::string_view log_prefix);

// The desktop's notification settings, tried in order: the running
// desktop's own first (`desktop` as XDG_CURRENT_DESKTOP gives it).
std::vector<std::vector<std::string>> notification_settings_commands(std::string_view desktop);

// Starts the first of those programs that `runner` (null: none can be
// started) can start; null, or "could not launch the notification
// settings: …".
commands::Reply open_notifications_settings(platform::CommandRunner* runner, std::string_view desktop);

// The three notification commands as routed: a failure escaping their
// work answers "notification status worker failed: …", "notification
// authorization worker failed: …" or "notification settings worker failed: …".
commands::Reply notification_status_command(DetectionState* state,
                                            const platform::DetectedAudioNotifications* installed);
commands::Reply request_notifications_command(DetectionState* state,
                                              const platform::DetectedAudioNotifications* installed);
commands::Reply open_notifications_settings_command(platform::CommandRunner* runner,
                                                    std::string_view desktop);

// The routes look the commands' collaborators up in the application.
void route_detection_commands(commands::Routes& d);

}  // namespace kelo::detection
