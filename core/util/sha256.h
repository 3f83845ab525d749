// SHA-256 digests as 64 lowercase hexadecimal digits (libsodium), for the
// checks that tie a model file to its catalog entry.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo {

std::string sha256_hex(std::string_view bytes);

// The digest of the file's contents, read in pieces; the error names the
// path and the reason ("read <path>: <reason>").
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace kelo
