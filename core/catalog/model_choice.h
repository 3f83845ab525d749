// Telling which catalog model a file on disk is: from its size and digest
// where the catalog pins a digest, else from its size and the family that
// the engine loaded it as.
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

// The id of the first entry (table order) without a pinned digest whose size
// is `size` and whose family's name is `architecture`, the architecture the
// engine loaded the file as ("whisper", "parakeet", ...). The caller has
// loaded the file: a file the engine refuses is no copy of anything.
std::optional<std::string> identify_by_family(std::span<const catalog::CatalogEntry> catalog,
                                              std::uint64_t size, std::string_view architecture);

// Whether `digest` equals `expected` when ASCII letters are compared without
// regard to case; an empty `expected` never matches.
bool digest_matches(std::string_view expected, std::string_view digest);

}  // namespace kelo::model_choice
