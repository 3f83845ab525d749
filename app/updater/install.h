// Putting a verified update archive in place: the gzip'd tar is unpacked
// into a staging folder beside the installed copy, checked, and exchanged
// with the installed copy in one rename; the old copy is then removed.
// Entries that are absolute, hold "..", are links leading out of the
// staging folder, or are not files, folders or links refuse the whole
// archive, and nothing is swapped in unless every entry unpacked.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kelo::updater {

// The installed copy carries this file; an archive must carry it too.
inline constexpr const char* kInstallMarker = ".kelo-install";

// Unpacks `archive` into `staging` (which must not exist).
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& staging);

// Unpacks beside `install_dir`, checks that the copy holds the marker and
// `program` as an executable file, and exchanges it with `install_dir`.
// On failure the installed copy is untouched and the staging folder gone.
std::expected<void, std::string> install_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& install_dir,
                                                 const std::string& program);

}  // namespace kelo::updater
