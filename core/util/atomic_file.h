// Replacing a file so that a crash or a full disk never leaves it half
// written: the new content goes to a temporary file beside it, is flushed to
// disk and renamed over the old file, and the rename is flushed too.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/util/error.h"

namespace kelo {

// A new content written and flushed, not yet in place.
struct PendingFile {
    std::filesystem::path temp;  // beside the target, in the same folder
    // The path, or the file its chain of symbolic links finally names: writing
    // through a link keeps the link and replaces what it points to.
    std::filesystem::path target;
};

// The first half of a replacement: writes `contents` to a temporary file
// beside the file that `path` names and flushes it. The temporary file takes
// the permission bits of the file it will replace, or `new_file_mode` exactly
// (the umask aside) when there is none yet. The target is not touched; on
// failure nothing is left behind. The folder must exist. A failure's context
// names what was done to which file ("write <temporary file>"), and its kind
// follows the error number.
Result<PendingFile> prepare_file_replacement(
    const std::filesystem::path& path, std::string_view contents,
    std::filesystem::perms new_file_mode = std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);

// The second half: renames the temporary file over its target and flushes the
// folder. On failure the temporary file is removed and the target is as it was.
Result<void> commit_file_replacement(const PendingFile& pending);

// Both halves.
Result<void> replace_file(const std::filesystem::path& path, std::string_view contents,
                          std::filesystem::perms new_file_mode = std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);

}  // namespace kelo
