// The spine of the application: assembles the window shell with its
// services and hooks, builds the application context on a thread of its own,
// runs the event loop, and on exit closes the speech engine and removes the
// socket file; a second launch shows the main window again.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/app_states.h"
#include "app/startup/setup.h"
#include "platform/global_shortcuts.h"
#include "platform/message_dialogs.h"
#include "platform/window_shell.h"

namespace kelo {

// What the shell takes from the application context.
struct AppContext {
    std::string identifier = "com.fernwick.kelo";
    std::string version = "0.1.1-alpha";
    std::vector<platform::WindowDefinition> windows;  // "main"
    platform::AssetSource assets;
};

// The main window's definition.
platform::WindowDefinition main_window_definition();
// The context until the web interface is embedded: the main window and a
// small page that says so, for every path.
AppContext placeholder_context();

struct RunParts {
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<platform::MessageDialogs> dialogs;
    std::shared_ptr<platform::GlobalShortcuts> shortcuts;  // none: no system-wide shortcuts
    // Every press and release of every registered chord.
    std::function<void(const AppHandle&, const std::string& chord, platform::ShortcutEvent)> on_shortcut;
    // The command dispatcher for the pages.
    std::function<void(const AppHandle&, std::string window, std::string command, std::string args_json,
                       platform::CommandReply reply)>
        invoke;
    std::function<std::expected<AppContext, std::string>()> build_context;
    startup::SetupPorts setup;
    // Marks the engine closed and waits until no transcription is in flight.
    std::function<void()> shutdown_engine;
    std::chrono::milliseconds exit_wait_limit{10000};
    std::function<void(const AppHandle&)> remove_socket_file;
};

// Exit: the engine closed (waiting at most the limit for a running
// transcription), then the socket file removed. Reopen: the main window shown.
void on_run_event(const AppHandle& app, const RunParts& parts, platform::RunEvent event);

// Assembles and runs; returns the process's exit status (101 when the
// context cannot be built).
int run_app(const AppHandle& app, RunParts parts, std::optional<std::string> log_file_reason);

}  // namespace kelo
