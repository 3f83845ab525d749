// Where the library lives and moving it elsewhere: the storage report of the
// settings page and the move itself, which refuses while anything works on
// the library, judges the picked folder, asks before it moves, records the
// choice in the settings and offers to relaunch. A moved library is used
// only after a relaunch; until then nothing new is stored.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/events.h"
#include "app/library/vault_slot.h"
#include "app/settings/settings.h"
#include "app/shell/app_states.h"
#include "platform/file_chooser.h"
#include "platform/message_dialogs.h"
#include "vault/location.h"

namespace kelo::dictation {
struct RecorderState;
}

namespace kelo::library {

inline constexpr std::string_view kChooseLibraryFolder = "Choose a folder for your kelo library";
inline constexpr std::string_view kUnreachableLibrary =
    "kelo can't move a library it can't reach. Reconnect the drive holding the current folder and relaunch "
    "kelo, then try again. Nothing was moved.";
inline constexpr std::string_view kOverlappingFolder =
    "That folder is inside the library, or the library is inside it. Pick a folder elsewhere.";
inline constexpr std::string_view kNoSettingsFile =
    "kelo has no writable settings directory, so the new location would not survive a relaunch.";
inline constexpr std::string_view kLocationFromEnvironment =
    "The library's folder is set by KELO_VAULT_DIR for this run, so kelo can't move it. Relaunch kelo "
    "without KELO_VAULT_DIR to move the library from here.";
inline constexpr std::string_view kConfirmMoveTitle = "Move your library?";
inline constexpr std::string_view kMovedTitle = "Library moved";
inline constexpr std::string_view kAdoptTitle = "Use the library in this folder?";
// What holds the library while its hand-outs have not come back.
inline constexpr std::string_view kLibraryWorkRunning = "library work is running";

// "kelo can't move the library while <activity>. Try again once it has finished."
std::string busy_text(std::string_view activity);

// What change_vault_location takes from around it; a test replaces any of it.
struct RelocationPorts {
    // What is found out about the picked folder (library::probe_folder).
    std::function<vault::FolderProbe(const std::filesystem::path& current,
                                     const std::filesystem::path& picked)>
        probe;
    // Starts kelo again in place of this process; comes back only when it
    // could not, with the reason.
    std::function<Result<void>()> relaunch;
    // A capture is running and its session is recording; empty: there is no
    // capture controller.
    std::function<bool()> capture_recording;
    // How long a move waits, once nothing new takes the library, for the
    // work that holds it to let go.
    std::chrono::milliseconds lease_wait{10'000};
    // The dictation recorder; none: no dictation holds a move up.
    std::shared_ptr<dictation::RecorderState> recorder;
    // The folder picker and the dialogs that ask the user; without them the
    // move fails before it asks.
    std::shared_ptr<platform::FileChooser> chooser;
    std::shared_ptr<platform::MessageDialogs> dialogs;
    // Where "settings-changed" goes; none: no page is told.
    std::shared_ptr<EventSink> events;
};

// The registered ports, with what is missing filled in: the real probe, a
// relaunch through the updater's restart (the engine closed, the socket file
// removed, the running program started in place of this process), and the
// application's recorder, folder picker, dialogs and events.
RelocationPorts relocation_ports(const AppHandle& app);

// What keeps the library busy, first that holds: a dictation that is not
// idle, a capture that records, a queued or running transcription job.
std::optional<std::string> busy_activity(const VaultSlot& slot, const RelocationPorts& ports);

// Sets the settings' library location to {"chosen": picked} in memory and
// writes the settings file; the failure when it could not be written (the
// value set in memory stays).
Result<void> save_location(SettingsState& settings, const std::filesystem::path& picked);

using Reply = Result<std::string>;

// {"path", "bytes", "notice"}: the library's folder for display, its size
// and what is wrong with its location (null when nothing is), its drive
// checked again first. After a move the new folder with the relaunch notice.
Reply vault_storage(VaultSlot& slot);

// The move, step by step: {"kind": "cancelled"}, {"kind": "unchanged"},
// {"kind": "refused", "notice"} or {"kind": "moved", "path"}; a failed move
// or save, or a picked item that is no local folder, fails with the text the
// page shows.
// Blocks while the picker and the dialogs are open: never on the UI thread.
Reply change_vault_location(VaultSlot& slot, SettingsState& settings, const RelocationPorts& ports);

}  // namespace kelo::library
