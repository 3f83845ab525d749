// SHA-256 of a file read front to back through one buffer, with the failing
// step told apart, for the checks that tie a model file to its catalog entry.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kelo::models {

struct DigestFailure {
    bool at_open = false;  // the file could not be opened; else a read failed
    std::string reason;    // the system's text
};

// 64 lowercase hexadecimal digits, reading at most `chunk` bytes at a time.
std::expected<std::string, DigestFailure> sha256_file_in_chunks(const std::filesystem::path& path,
                                                                std::size_t chunk);

}  // namespace kelo::models
