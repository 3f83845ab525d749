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
#include "core/util/version.h"
#include "platform/message_dialogs.h"
#include "platform/window_shell.h"

namespace kelo {

// What the shell takes from the application context.
struct AppContext {
    std::string identifier = kBundleId;
    std::string version = kVersion;
    std::vector<platform::WindowDefinition> windows;  // "main"
    platform::AssetSource assets;
};

// The main window's definition.
platform::WindowDefinition main_window_definition();
// The context until the web interface is embedded: the main window and a
// small page that says so, for every path.
AppContext placeholder_context();

// The run's parts, each one required: run_app refuses to start without one
// (see missing_run_part).
struct RunParts {
    std::shared_ptr<platform::WindowShell> shell;
    std::shared_ptr<platform::MessageDialogs> dialogs;
    // The command dispatcher for the pages.
    std::function<void(const AppHandle&, std::string window, std::string command, std::string args_json,
                       platform::CommandReply reply)>
        invoke;
    std::function<Result<AppContext>()> build_context;
    startup::SetupPorts setup;
    // Marks the engine closed and waits until no transcription is in flight.
    std::function<void()> shutdown_engine;
    std::chrono::milliseconds exit_wait_limit{10000};
    std::function<void(const AppHandle&)> remove_socket_file;
    // kelo's own Quit, which the application menu's Quit runs as the tray's
    // does. It is kept in the shell's hooks, which the states own, so it
    // holds the application weakly.
    std::function<void()> quit;
};

// The name of the first part of `parts` (its set-up ports included) left
// empty, or none when the run has all it needs.
std::optional<std::string> missing_run_part(const RunParts& parts);

// Exit: the engine closed (waiting at most the limit for a running
// transcription), then the socket file removed. Reopen: the main window shown.
void on_run_event(const AppHandle& app, const RunParts& parts, platform::RunEvent event);

// Assembles and runs; returns the process's exit status (101 when a part is
// missing or the context cannot be built).
int run_app(const AppHandle& app, RunParts parts, std::optional<std::string> log_file_reason);

}  // namespace kelo
