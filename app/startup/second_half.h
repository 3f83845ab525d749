// The set-up hook, second half: after the dictation hotkeys, in a fixed
// order, the login item, the library, the remaining shared states, the
// capture recovery and offers, the notifications, call detection, the
// transcription jobs, the command-line socket and the first view. Nothing
// here ends start-up except a missing port or a worker thread that cannot be
// created. Parts built by other modules are reached through SecondHalfPorts,
// every one of them required: a composition that runs without a part hands
// an explicit null part for it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/detection/detection.h"
#include "app/library/library.h"
#include "app/login/login.h"
#include "app/setup/setup.h"
#include "app/shell/app_states.h"
#include "app/startup/setup.h"
#include "core/settings/capture.h"
#include "core/util/error.h"
#include "platform/detected_audio.h"
#include "platform/notifications.h"

namespace kelo::startup {

using Spawned = Result<void>;

struct SecondHalfPorts {
    // The environment; none for unset.
    std::function<std::optional<std::string>(const char*)> env;
    // The running program's path, empty when unknown.
    std::function<std::string()> program_path;
    // Writes or removes the login item (the program's: the autostart entry).
    std::function<Result<void>(const login_item::LoginItemState&, bool enabled)> set_login_item;
    std::function<Result<std::filesystem::path>()> app_data_dir;
    // Starts kelo-vault-retention over a clone of the slot.
    std::function<Spawned(std::shared_ptr<library::VaultSlot>)> start_retention;
    // Watches the chosen folder of a library that could not be opened.
    std::function<Spawned(const AppHandle&, std::shared_ptr<library::VaultSlot>,
                          std::filesystem::path chosen)>
        start_library_watch;
    // Registers kelo_app_lib::setup::FoundModels (empty).
    std::function<void(const AppHandle&)> register_found_models;
    // Registers the models' view of the application (folders, catalog,
    // settings, events, transcriber slots), once the settings are registered.
    std::function<void(const AppHandle&)> register_model_host;
    // Registers CaptureState (idle).
    std::function<void(const AppHandle&)> register_capture_state;
    // Starts kelo-capture-recovery (one pass).
    std::function<Spawned(const AppHandle&)> start_capture_recovery;
    std::function<void(const AppHandle&)> publish_capture_offers;
    std::function<void(const AppHandle&)> render_profile_entries;
    // The desktop's notification service; a null service: no notifications.
    std::function<std::shared_ptr<platform::Notifications>()> notifications;
    // detection::on_notification_answer over the application.
    std::function<platform::DetectedAudioHandler(const AppHandle&)> answer_handler;
    // Registers DetectionState with the capture profiles, then starts kelo-call-detect.
    std::function<Spawned(const AppHandle&, std::vector<CaptureProfile>)> start_call_detection;
    // Creates the wake channel, registers JobQueue, then starts kelo-transcription-jobs.
    std::function<Spawned(const AppHandle&)> start_job_worker;
    std::function<void(const AppHandle&)> start_socket;
};

// Where the library lives and whether it can be used this run.
struct LibraryLocation {
    std::filesystem::path folder;
    library::LocationStatus status = library::LocationStatus::Ready;
    // The chosen folder found through the data folder's record when the
    // settings had lost it; the settings take it back in memory.
    std::optional<std::filesystem::path> found_choice;
};

// Step 2's choice of folder: KELO_VAULT_DIR (set and not empty), else the
// chosen folder of the settings, each judged by vault::inspect_folder; else,
// when the data folder holds no library, the chosen folder the data folder
// records, if it holds one (settings lost or damaged); else the data folder
// as it is. A chosen folder in use is recorded in the data folder. None when the data folder is needed and
// cannot be resolved (logged). Logs the choice or the unusable candidate.
std::optional<LibraryLocation> resolve_library_location(
    const VaultLocation& setting, const std::optional<std::string>& env_dir,
    const std::function<Result<std::filesystem::path>()>& app_data_dir);

// Step 9: the view the main window opens with, if any. Settles the access
// flags the way the accessibility status command does.
std::optional<std::string> first_view(bool setup_finished, bool paste_at_cursor, access::AccessProbe& probe);

// The name of the first port of `ports` left empty ("env", ...,
// "start_socket"), or none when all are given.
std::optional<std::string> missing_second_half_port(const SecondHalfPorts& ports);

// Runs the second half; an error when a port is missing (internal) or a
// worker thread cannot start.
Result<void> second_half(const AppHandle& app, SetupOutcome outcome, SecondHalfPorts ports);

}  // namespace kelo::startup
