// The page permissions: a small allow-list per window.
#include "web/context/permissions.h"

#include <array>
#include <string>

namespace kelo::context {
namespace {

// Chooses a rule by window label, then tests the command against it by exact text. The verdict
// starts as refused, so a label that matches neither constant gets no command at all.
constexpr std::array<std::string_view, 2> kEventCommands = {"plugin:event|listen", "plugin:event|unlisten"};

bool is_event_command(std::string_view command) {
    for (std::string_view c : kEventCommands)
        if (c == command) return true;
    return false;
}

}  // namespace

bool is_shell_command(std::string_view command) {
    return command.starts_with("plugin:");
}

Result<void> check_command(std::string_view window, std::string_view command) {
    bool allowed = false;
    // For main, a name without the "plugin:" prefix passes by the last test: "get_settings" is
    // allowed, while "plugin:log|log" fails all three.
    if (window == kMainWindow)
        allowed = is_event_command(command) || command == kStartDragging || !is_shell_command(command);
    else if (window == kPillWindow)
        allowed = is_event_command(command);
    if (allowed) return {};
    return fail(ErrorKind::permission_denied, "Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace kelo::context
