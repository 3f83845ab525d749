// Exports out of the library: one dictation's audio and transcript through a
// save dialog, written so that nothing is truncated or written through a
// link before the new file is whole. The desktop's file dialogs are the
// platform's chooser registered in the application's states.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/state_ports.h"
#include "platform/file_chooser.h"
#include "platform/message_dialogs.h"

namespace kelo::vault {
class Vault;
}

namespace kelo::bulk {

using ExportReply = Result<std::string>;

inline constexpr std::string_view kInsideLibrary =
    "That folder is inside the library. Pick a folder outside it.";
inline constexpr std::string_view kReplaceTitle = "Replace existing files?";
inline constexpr std::string_view kExportTaskFailed = "export task failed: ";
inline constexpr std::string_view kExportFolderTitle = "Choose a folder for the exported audio";

// `path` with its extension replaced by `ext` (added when it has none).
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext);

// Whether `target`'s folder lies inside `library` (links resolved as far as
// the folders exist).
bool inside_library(const std::filesystem::path& library, const std::filesystem::path& target);

// Writes a file whole beside `target` and renames it over `target`: an
// existing file is replaced only once the new one is complete, and a link at
// `target` is replaced, not written through. `fill` writes the temporary
// file, or fails.
Result<void> replace_file(const std::filesystem::path& target,
                          const std::function<Result<void>(const std::filesystem::path& temporary)>& fill);

// The file name base of a display name: no separators, controls or leading
// dots, at most 120 characters, "Recording" when nothing is left; short
// enough in bytes that "<base> <n>.wav" fits a file name.
std::string export_base_name(std::string_view display_name);

// Writes each exportable item's audio as one WAV file in the folder the user
// picks (a dictation's file copied, a capture's tracks mixed down) under a
// name no other file of the folder has, in any letter case. The per-item
// report, or null when the picker was cancelled. Waits on the picker: never
// on the UI thread.
ExportReply export_bulk_audio(const VaultAccess& access, platform::FileChooser* chooser,
                              const std::vector<std::pair<std::string, std::string>>& items);
// The export into a chosen folder, without the picker.
ExportReply export_into_folder(vault::Vault& vault, const std::filesystem::path& folder,
                               const std::vector<std::pair<std::string, std::string>>& items);

// Saves one recording's audio as P.wav and its current cleaned transcript as
// P.txt where the user chooses. true when written, false when cancelled.
ExportReply export_recording(const VaultAccess& access, platform::FileChooser* chooser,
                             platform::MessageDialogs* dialogs, const std::string& id,
                             const std::string& name);

}  // namespace kelo::bulk
