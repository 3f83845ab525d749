#include "platform/app_catalog.h"

#include <cstdint>

namespace kelo::platform {
namespace {

bool trimmed_away(char32_t c) {
    if (c <= 0x20 || (c >= 0x7F && c <= 0xA0)) return true;  // controls, space, NEL, no-break space
    if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
        c == 0x205F || c == 0x3000)
        return true;                              // the other Unicode spaces
    if (c == 0x200E || c == 0x200F) return true;  // LRM, RLM
    if (c >= 0x202A && c <= 0x202E) return true;  // embeddings and overrides
    return c >= 0x2066 && c <= 0x2069;            // isolates
}

// The code point starting at `i` and its byte length; an invalid byte reads
// as itself (never trimmed) with length 1.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb >> 6) != 2) return {0xFFFFFFFF, 1};
        c = (c << 6) | (cb & 0x3F);
    }
    return {c, len};
}

}  // namespace

std::string trim_app_name(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = decode(text, begin);
        if (!trimmed_away(c)) break;
        begin += len;
    }
    // The end: walk forward, remembering where the last kept code point ends.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        auto [c, len] = decode(text, i);
        i += len;
        if (!trimmed_away(c)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace kelo::platform
