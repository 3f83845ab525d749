// The allow-list of the two pages.
#include "web/context/permissions.h"

#include <gtest/gtest.h>

namespace kelo::context {
namespace {

// Runs check_command() over a table of window, command and expected verdict, then tests the prefix
// rule of is_shell_command() by itself. The two belong together: main may call a name such as
// "get_settings" only because that rule says it is not a shell command. A new entry in the
// allow-list needs its own rows here, for both windows.
TEST(permissions, WindowCommandTable) {
    struct Row {
        std::string_view window, command;
        bool allowed;
    };
    // The near misses pin exact matching: a trailing space, "LISTEN" in capitals and the label
    // "Main" are all refused. The same command can differ by window, as start_dragging does.
    const Row rows[] = {
        {"main", "plugin:event|listen", true},
        {"main", "plugin:event|unlisten", true},
        {"main", "plugin:window|start_dragging", true},
        {"main", "get_settings", true},
        {"main", "list_recordings", true},
        {"main", "plugin:event|emit", false},
        {"main", "plugin:event|emit_to", false},
        {"main", "plugin:window|inner_size", false},
        {"main", "plugin:window|title", false},
        {"main", "plugin:dialog|open", false},
        {"main", "plugin:global-shortcut|register", false},
        {"main", "plugin:log|log", false},
        {"main", "plugin:opener|open_url", false},
        {"main", "plugin:updater|check", false},
        {"main", "plugin:event|listen ", false},
        {"main", "plugin:event|LISTEN", false},
        {"pill", "plugin:event|listen", true},
        {"pill", "plugin:event|unlisten", true},
        {"pill", "plugin:event|emit", false},
        {"pill", "plugin:event|emit_to", false},
        {"pill", "plugin:window|start_dragging", false},
        {"pill", "plugin:window|inner_size", false},
        {"pill", "get_settings", false},
        {"pill", "stop_dictation", false},
        {"other", "plugin:event|listen", false},
        {"", "get_settings", false},
        {"Main", "get_settings", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.window) + " " + std::string(r.command));
        const Result<void> verdict = check_command(r.window, r.command);
        EXPECT_EQ(verdict.has_value(), r.allowed);
        if (!r.allowed) {
            // Leaves the test before error() is asked of a call that was wrongly allowed.
            ASSERT_FALSE(verdict.has_value());
            EXPECT_EQ(verdict.error().kind(), ErrorKind::permission_denied);
            // The message must repeat the command unchanged, trailing space included.
            EXPECT_EQ(verdict.error().message(), "Command " + std::string(r.command) + " not allowed by ACL");
        }
    }
}

// The colon is what counts: "plugin" alone is not a shell command, while "plugin:anything" is one
// even without a "|" part.
TEST(permissions, ShellCommandsAreThePluginNamespace) {
    EXPECT_TRUE(is_shell_command("plugin:event|listen"));
    EXPECT_TRUE(is_shell_command("plugin:anything"));
    EXPECT_FALSE(is_shell_command("app_info"));
    EXPECT_FALSE(is_shell_command("plugin"));
    EXPECT_FALSE(is_shell_command(""));
}

}  // namespace
}  // namespace kelo::context
