// Which of the shell's own commands each window's page may call. The main
// page may subscribe to events, stop subscribing and start a window drag, and
// calls the application's commands; the pill page only subscribes.
#pragma once

#include <string_view>

#include "core/util/result.h"

namespace kelo::context {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPillWindow = "pill";
// The page's call that starts moving its window with the pointer.
inline constexpr std::string_view kStartDragging = "plugin:window|start_dragging";

// True for the shell's own commands ("plugin:<plugin>|<command>").
bool is_shell_command(std::string_view command);

// Whether the window's page may make the call; refused calls answer
// "Command <name> not allowed by ACL". An allowed application command still
// goes to the dispatcher, which answers unknown names itself.
Result<void> check_command(std::string_view window, std::string_view command);

}  // namespace kelo::context
