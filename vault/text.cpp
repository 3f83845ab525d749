// Text rules of the library: tag names and keys, and the full-text query
// built from what the user typed.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "vault/vault.h"

namespace kelo::vault {

std::optional<std::string> normalize_tag_name(std::string_view typed) {
    std::string out;
    bool pending_space = false;
    const auto* s = reinterpret_cast<const uint8_t*>(typed.data());
    int32_t len = static_cast<int32_t>(typed.size());
    for (int32_t i = 0; i < len;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(typed.data() + start, static_cast<std::size_t>(i - start));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string unicode_lower(std::string_view text) {
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::optional<std::string> fts_match_query(std::string_view text) {
    std::string out;
    std::string run;
    auto flush = [&] {
        if (run.empty()) return;
        if (!out.empty()) out += ' ';
        out += '"';
        out += run;  // letters and digits only: no quote can occur inside
        out += "\"*";
        run.clear();
    };
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c >= 0 && u_isalnum(c))
            run.append(text.data() + start, static_cast<std::size_t>(i - start));
        else
            flush();
    }
    flush();
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace kelo::vault
