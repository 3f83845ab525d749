// Minisign signatures with libsodium: the public key as the update settings
// give it (Base64 of a whole key file, or the file's text), a signature file
// in the same two forms, and the check of a file against both. "ED"
// signatures sign the BLAKE2b-512 hash of the file, legacy "Ed" ones the
// file itself; the global signature covers the signature and its trusted
// comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
    // From "untrusted comment: ...\n<Base64 of Ed, key id, key>\n", or the
    // Base64 of that whole text.
    // corrupt when the text is no such key.
    static Result<PublicKey> parse(std::string_view text);
};

struct Signature {
    bool prehashed = true;  // "ED"; false for legacy "Ed"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
    // The four-line signature file, or the Base64 of it.
    // corrupt when the text is no such signature.
    static Result<Signature> parse(std::string_view text);
};

// Verifies `file` against the signature and key: corrupt when they do not
// match it, io when it cannot be read.
Result<void> verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key);

}  // namespace kelo::updater
