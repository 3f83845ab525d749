// One kelo per library: the program that opens a library holds a lock on the
// file "vault.sqlite3.lock" in the library folder for as long as it runs,
// whichever data folder it started from. A second kelo pointed at the same
// folder (KELO_VAULT_DIR, or a chosen folder two data folders share) leaves
// the library closed instead of recovering the captures and jobs the first
// one is still running. A move leaves the lock file behind (the lock lives on
// the open file) and removes it with the emptied old folder.
#pragma once

#include <filesystem>

#include "core/util/file_lock.h"

namespace kelo::vault {

inline constexpr const char* kLibraryLockName = "vault.sqlite3.lock";

// Takes the lock of the library in `folder` without waiting; the folder is
// never created here.
inline Result<FileLock> lock_library(const std::filesystem::path& folder) {
    return try_lock_file(folder / kLibraryLockName);
}

}  // namespace kelo::vault
