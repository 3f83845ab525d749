// Putting a verified update archive in place: the gzip'd tar is unpacked
// into a staging folder beside the installed copy, checked, and exchanged
// with the installed copy in one rename. The old copy is kept beside it
// ("<install folder>.previous") until the new program has started, so a
// restart that fails can put it back.
// Entries that are absolute, hold "..", are links leading out of the
// staging folder, or are not files, folders or links refuse the whole
// archive, and nothing is swapped in unless every entry unpacked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace kelo::updater {

// The installed copy carries this file; an archive must carry it too.
inline constexpr const char* kInstallMarker = ".kelo-install";

// Unpacks `archive` into `staging` (which must not exist).
// An archive that cannot be read, is damaged or holds an unsafe entry is
// corrupt; a failure to write the unpacked files is io.
Result<void> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& staging);

// Unpacks beside `install_dir`, checks that the copy holds the marker and
// `program` as an executable file, and exchanges it with `install_dir`,
// keeping the old copy at previous_copy(install_dir). On failure the
// installed copy is untouched and the staging folder gone.
Result<void> install_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                             const std::string& program);

// Where the copy an update replaced waits: "<install folder>.previous".
std::filesystem::path previous_copy(const std::filesystem::path& install_dir);

// The update did not start: the kept copy goes back in place of the new one,
// which is removed. Fails with not_found, changing nothing, when no copy is
// kept.
Result<void> restore_previous_copy(const std::filesystem::path& install_dir);

// The program runs from its installed copy now: the copy it replaced goes.
// Nothing to do is no failure; a copy that cannot be removed is logged.
void discard_previous_copy(const std::filesystem::path& install_dir);

}  // namespace kelo::updater
