// Null parts for a start-up composed in a test: each one does nothing and
// starts nothing, so a test names the parts it leaves out instead of leaving
// a port empty (which the start-up refuses).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/startup/run.h"
#include "app/startup/second_half.h"

namespace kelo::testing {

// A run without the web interface's commands, socket or engine to close,
// over the placeholder page; the menu's Quit does nothing.
inline void use_null_run_parts(RunParts& parts) {
    parts.invoke = [](const AppHandle&, std::string, std::string command, std::string,
                      platform::CommandReply reply) {
        reply(fail(ErrorKind::not_found, "unknown command `" + command + "`"));
    };
    parts.build_context = [] { return Result<AppContext>(placeholder_context()); };
    parts.shutdown_engine = [] {};
    parts.remove_socket_file = [](const AppHandle&) {};
    parts.quit = [] {};
}

// The second half with no library worker, models, captures, notifications,
// call detection, jobs or socket; the environment empty, the login item
// untouched, the data folder `data`.
inline startup::SecondHalfPorts null_second_half_ports(const std::filesystem::path& data) {
    startup::SecondHalfPorts second;
    second.env = [](const char*) { return std::optional<std::string>(); };
    second.program_path = [] { return std::string(); };
    second.set_login_item = [](const login_item::LoginItemState&, bool) -> Result<void> { return {}; };
    second.app_data_dir = [data]() -> Result<std::filesystem::path> { return data; };
    second.start_retention = [](std::shared_ptr<library::VaultSlot>) -> startup::Spawned { return {}; };
    second.start_library_watch = [](const AppHandle&, std::shared_ptr<library::VaultSlot>,
                                    std::filesystem::path) -> startup::Spawned { return {}; };
    second.register_found_models = [](const AppHandle&) {};
    second.register_model_host = [](const AppHandle&) {};
    second.register_capture_state = [](const AppHandle&) {};
    second.start_capture_recovery = [](const AppHandle&) -> startup::Spawned { return {}; };
    second.publish_capture_offers = [](const AppHandle&) {};
    second.render_profile_entries = [](const AppHandle&) {};
    second.notifications = [] { return std::shared_ptr<platform::Notifications>(); };
    second.answer_handler = [](const AppHandle&) { return platform::DetectedAudioHandler(); };
    second.start_call_detection = [](const AppHandle&, std::vector<CaptureProfile>) -> startup::Spawned {
        return {};
    };
    second.start_job_worker = [](const AppHandle&) -> startup::Spawned { return {}; };
    second.start_socket = [](const AppHandle&) {};
    return second;
}

}  // namespace kelo::testing
