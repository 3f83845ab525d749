/*
 * Scans the catalog in order and returns the id of the first entry that fits a file, or nothing.
 * Size must agree in both searches; a digest then decides for entries that have one, the family
 * name for the others.
 */
#include "core/catalog/model_choice.h"

#include "core/text/unicode.h"

namespace kelo::model_choice {
namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

bool digest_matches(std::string_view expected, std::string_view digest) {
    // Without the empty check, an entry with no digest would match a blank one, since two empty
    // strings are equal. The size check also keeps digest[i] in range.
    if (expected.empty() || expected.size() != digest.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (ascii_lower(expected[i]) != ascii_lower(digest[i])) return false;
    }
    return true;
}

std::optional<std::string> identify_file(std::uint64_t size, std::string_view digest) {
    return identify_file(catalog::builtin_models(), size, digest);
}

std::optional<std::string> identify_file(std::span<const catalog::CatalogEntry> catalog, std::uint64_t size,
                                         std::string_view digest) {
    const std::string_view trimmed = text::trim(digest);
    for (const catalog::CatalogEntry& e : catalog) {
        // Size is compared first, so digests are read only for entries of equal length.
        if (e.size_bytes == size && digest_matches(e.sha256, trimmed)) return e.id;
    }
    return std::nullopt;
}

std::optional<std::string> identify_by_family(std::span<const catalog::CatalogEntry> catalog,
                                              std::uint64_t size, std::string_view architecture) {
    for (const catalog::CatalogEntry& e : catalog) {
        // Skipping entries that have a digest keeps a file from being accepted on size and family
        // where an exact check is possible.
        if (!catalog::has_digest(e) && e.size_bytes == size && catalog::family_name(e.family) == architecture)
            return e.id;
    }
    return std::nullopt;
}

}  // namespace kelo::model_choice
