// The full Unicode lower-case mapping, through ICU in the root locale.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/text/unicode.h"

namespace kelo::text {

std::string to_lower_full(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace kelo::text
