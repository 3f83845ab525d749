// SHA-256 of a file read front to back through one buffer, with the failing
// step told apart, for the checks that tie a model file to its catalog entry.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/util/result.h"

namespace kelo::models {

// 64 lowercase hexadecimal digits, reading at most `chunk` bytes at a time.
// A failure's context is the step that failed ("open" or "read"), its detail
// the system's text, its kind the system's error number's.
Result<std::string> sha256_file_in_chunks(const std::filesystem::path& path, std::size_t chunk);

}  // namespace kelo::models
