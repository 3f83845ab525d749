// Moving the library folder: by renaming its entries, or by a verified copy
// that leaves the old library in place until the new location is on record,
// each under a journal that lets a start after a crash finish or undo it. Only what
// the program owns is touched: the folders "captures", "meetings",
// "recordings" and "orphaned" (audio the library no longer knows, held
// rather than deleted) and the files whose names begin with "vault.sqlite3",
// except the library's lock file, which stays with its folder until the
// library has left it.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "vault/records.h"

namespace kelo::vault::relocate {

// A move is journalled: before the first rename or copied file this file is
// written in both folders, naming where the library comes from and where it
// goes (and, for a copy, how far it got), and it stays until the new
// location is on record and the old copy is gone (finish_move). A library
// folder holding it is a library, never an empty folder.
inline constexpr const char* kMoveJournal = ".kelo-move";

// The owned entries of `dir`: folders first, then database files, each by name.
VaultResult<std::vector<std::filesystem::path>> owned_entries(const std::filesystem::path& dir);

enum class MoveMethod { Renamed, Copied };

// How an entry is renamed; a test replaces it.
using RenameEntry =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Moves the library from `old_dir` to `new_dir`, which must not exist yet and
// must not lie inside the library: by renames when `rename` holds, falling
// back to the copy when a rename meets another file system (EXDEV, as a bind
// mount gives on one device), else by a verified copy. A failed move leaves
// the old library whole. Answers how it moved; either leaves its journal
// for finish_move or roll_back_move.
VaultResult<MoveMethod> move_library(const std::filesystem::path& old_dir,
                                     const std::filesystem::path& new_dir, bool rename,
                                     const RenameEntry& rename_entry = {});

// The new location is on record: after a copy the old library goes; then the
// journal goes from both folders, and the old folder when it is kelo's own
// and empty.
void finish_move(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// The new location could not be recorded: every entry goes back to
// `old_dir` (a copy is removed) and the journal goes. When something cannot go back the journal
// stays, for the next start to try again, and the failure says so.
VaultResult<void> roll_back_move(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir);

// Before a library is opened at `dir`: a rename move a crash cut short is
// rolled back when `dir` is where it came from, or finished when `dir` is
// where it went; a copy is removed until it was on record, and finished
// (the old library removed) after. The library is never opened empty or
// half copied at either place. No journal is success; a failure names the
// folders that hold the library.
VaultResult<void> recover_interrupted_move(const std::filesystem::path& dir);

// Whether `folder` (or its subfolder "kelo") holds an unfinished copy of the
// library at `current` that no start has cleared yet: it is removed, so a
// move can be tried again there. True when something was removed.
bool clear_unfinished_move(const std::filesystem::path& current, const std::filesystem::path& folder);

// Deletes the owned entries of an old library, then the folder
// itself when it is kelo's own and empty. Failures are logged.
void remove_old_library(const std::filesystem::path& old_dir);

}  // namespace kelo::vault::relocate
