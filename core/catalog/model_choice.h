// Telling which catalog model a file on disk is, from its size and digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/catalog/catalog.h"

namespace kelo::model_choice {

// The id of the first entry (table order) of which a file of `size` bytes and
// SHA-256 hex `digest` is an exact copy: the digest is trimmed of white space
// and compared without regard to ASCII case. Entries without a pinned digest
// never match. The file name plays no part.
std::optional<std::string> identify_file(std::uint64_t size, std::string_view digest);
std::optional<std::string> identify_file(std::span<const catalog::CatalogEntry> catalog, std::uint64_t size,
                                         std::string_view digest);

// Whether `digest` equals `expected` when ASCII letters are compared without
// regard to case; an empty `expected` never matches.
bool digest_matches(std::string_view expected, std::string_view digest);

}  // namespace kelo::model_choice
