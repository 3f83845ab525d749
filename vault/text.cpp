// Text rules of the library: the full-text query built from what the user
// typed.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vault/records.h"

namespace kelo::vault {

namespace {

// Calls `fn(code point, its bytes)` for each code point of UTF-8 text; an
// invalid sequence comes as a negative code point.
template <class F>
void for_each_code_point(std::string_view text, F&& fn) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t len = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < len;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        fn(c, text.substr(std::size_t(start), std::size_t(i - start)));
    }
}

}  // namespace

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
    for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
        if (c >= 0 && u_isalnum(c))
            run += bytes;
        else
            flush();
    });
    flush();
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace kelo::vault
