// settings.json in the application's data folder: loaded once at start-up
// (falling back to defaults with a notice for the interface) and saved whole
// whenever the settings change.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/settings.h"
#include "core/util/atomic_file.h"
#include "core/util/result.h"

namespace kelo::settings {

struct LoadResult {
    Settings settings;
    // Absent when the data folder could not be found: nothing can be saved.
    std::optional<std::filesystem::path> path;
    // Shown by the interface when the stored document was not usable.
    std::optional<std::string> notice;
    // Where a rejected file was copied before anything could replace it.
    std::optional<std::filesystem::path> rejected_copy;
};

// The data folder's settings path: <data folder>/settings.json.
std::filesystem::path settings_path(const std::filesystem::path& data_dir);

// Never fails: every problem ends in a usable record, a log line and, where
// the document was not usable, a notice. A missing file is a first launch and
// gets the first-launch record written to it; its short audio retention
// applies only to a library that does not exist yet, so when the data folder
// or one of `library_folders` already holds a library database the written
// record keeps the default retention (nothing is purged that the user never
// got to preview). A file that cannot be read as UTF-8 text, is not JSON or
// fails validation is copied byte for byte beside itself
// ("settings.json.rejected-<UTC time>") so that the next save cannot lose
// the user's profiles.
LoadResult load_settings_file(const Result<std::filesystem::path>& data_dir,
                              const std::vector<std::filesystem::path>& library_folders = {});
// The same from the application's data folder (kelo::paths::data_dir()),
// with KELO_VAULT_DIR and its "kelo" subfolder as further library folders.
LoadResult load_settings();

// Writes the whole record, indented, with a final line feed. The text goes
// to a temporary file in the same folder, is flushed to disk and renamed over
// the path (a symbolic link stays, and the file it names is replaced), so a
// crash mid-save leaves the old file whole. The file keeps its
// permissions; a new one is readable by its owner only. Errors start with
// "settings path has no parent directory", "create settings directory: ",
// "serialize settings: " or "write settings file: ".
Result<void> save_settings_file(const std::filesystem::path& path, const Settings& settings);

// A save written and flushed but not yet in place.
using PendingSave = PendingFile;

// The first half of a save: the record written and flushed to a temporary
// file beside the file that `path` names. save_settings_file renames it over
// that file.
Result<PendingSave> write_settings_temp(const std::filesystem::path& path, const Settings& settings);

}  // namespace kelo::settings
