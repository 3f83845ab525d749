// The application's command handlers, routed into the dispatcher: the
// commands answered inside the dispatcher, the settings commands, and the
// owners' handlers as they join the application.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"
#include "app/startup/desktop_session.h"

namespace kelo::commands {

// Routes every built command into `dispatcher`.
void install_commands(Dispatcher& dispatcher);

// The app_info answer.
std::string app_info_json();
// The answer of desktop_session: {"kind": "x11"|"wayland", "keystrokes",
// "clipboard", "shortcuts": "native"|"portal"|"xwayland"|"none", "notices":
// [text], "shortcut_command": the command a desktop shortcut can run to
// dictate, "shortcut_triggers": {chord: the desktop's keys for it},
// "shortcut_dialog": whether the desktop has a dialog of its own for them}.
std::string desktop_session_json(const startup::DesktopSession& session);
// A profile with empty id and name, the full default chains and `model`.
std::string profile_template_json(const std::string& model);

}  // namespace kelo::commands
