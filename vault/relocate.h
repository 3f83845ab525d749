// Moving the library folder: by renaming its entries, or by a verified copy
// that leaves the old library in place until the caller removes it. Only what
// the program owns is touched: the folders "captures", "meetings",
// "recordings" and "orphaned" (audio the library no longer knows, held
// rather than deleted) and the files whose names begin with "vault.sqlite3".
#pragma once

#include <filesystem>
#include <vector>

#include "vault/records.h"

namespace kelo::vault::relocate {

// The owned entries of `dir`: folders first, then database files, each by name.
VaultResult<std::vector<std::filesystem::path>> owned_entries(const std::filesystem::path& dir);

// Moves the library from `old_dir` to `new_dir`, which must not exist yet and
// must not lie inside the library. A failed move leaves the old library whole.
VaultResult<void> move_library(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                               bool rename);

// Deletes the owned entries of an old library (after a copy), then the folder
// itself when it is kelo's own and empty. Failures are logged.
void remove_old_library(const std::filesystem::path& old_dir);

}  // namespace kelo::vault::relocate
