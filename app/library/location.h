// How the library's folder and size are shown to the user, and what is
// found out about a folder picked as the library's new home.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/state_ports.h"
#include "core/util/error.h"
#include "vault/location.h"

namespace kelo::library {

// Decimal units, truncating: "999 B", "12 KB", "1 MB", "1.5 GB".
std::string format_size(std::uint64_t bytes);

// The folder as text (invalid UTF-8 replaced), with the home folder `home`
// (HOME when not given) written "~" when the folder lies in it, compared by
// whole components.
std::string display_path(const std::filesystem::path& folder,
                         std::optional<std::string_view> home = std::nullopt);

// The bytes the library takes: the database with its companion files and
// kelo's own folders directly in `folder`; anything else there is not
// counted. An unreadable folder counts 0.
std::uint64_t library_size(const std::filesystem::path& folder);
// Everything below `folder`, links counted by their own size and never
// followed; what cannot be read counts 0.
std::uint64_t folder_size(const std::filesystem::path& folder);

// True when `folder` (its real path) or a folder above it holds the marker
// a sync client keeps in the folders it syncs: Dropbox's ".dropbox" file,
// Syncthing's ".stfolder", the Nextcloud and ownCloud clients'
// ".sync_*.db" and "._sync_*.db" journals. Linux has no system-wide sign of
// a synced folder, so the clients' own marks are what there is.
bool in_cloud_folder(const std::filesystem::path& folder);

// Creates ".kelo-write-test" in `folder` and removes it again; the failure
// to create it is the answer, its message the system's text (a failure to
// remove it is only logged).
Result<void> write_probe(const std::filesystem::path& folder);

// Where the library lives is kept in the settings and, so that a lost or
// damaged settings file cannot hide it, in the file "library-location" in
// the data folder: the folder the user chose, as UTF-8 text.
inline constexpr const char* kLibraryPointerName = "library-location";
// Writes `chosen` as the data folder's record of the library; a failure is
// only logged.
void remember_library(const std::filesystem::path& data_dir, const std::filesystem::path& chosen);
// The chosen folder the data folder records, if any.
std::optional<std::filesystem::path> remembered_library(const std::filesystem::path& data_dir);
// Whether the library in `folder` can be written now: Ready, or what stops
// it (the drive not connected, the folder gone, the drive full or
// read-only, no permission), found by writing and removing a small file.
LocationStatus writability(const std::filesystem::path& folder);

// Everything the judgement of a picked folder needs, taken now.
vault::FolderProbe probe_folder(const std::filesystem::path& current, const std::filesystem::path& picked);

}  // namespace kelo::library
