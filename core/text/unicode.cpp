// Character classes and case come from the C library's C.UTF-8 locale, which
// carries the Unicode tables; decoding and white space are done here.
#include "core/text/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace kelo::text {
namespace {

// Null when the system cannot supply the locale, and the static keeps that answer for good.
// is_alphanumeric then refuses whatever is not ASCII, and to_lower_simple leaves it unchanged.
locale_t unicode_locale() {
    // Created once, never freed: it lives as long as the process.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Expects a code point up to 0x10FFFF and does not check it. U+00E9, for one, takes the two-byte
// form: 0xC0 | 3 gives C3, 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Well-formed text can hold this character too, which is why decode reports malformed input
// through `ok` and not by this value.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point; `ok` tells whether it was well formed. A malformed
// sequence consumes its longest valid prefix (at least one byte), so each
// broken sequence becomes exactly one U+FFFD.
char32_t decode(std::string_view s, std::size_t& pos, bool& ok) {
    // `pos` must be below s.size(). The unsigned cast keeps bytes from 0x80 up from turning
    // negative where char is signed.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    ok = true;
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len = 0;
    char32_t c = 0;
    // The range allowed for the next byte. Some lead bytes narrow it, for the second byte only.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only encode ASCII in an overlong form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, c = b0 & 0x0F;
        // After E0 a second byte below A0 would be an overlong form of something under 0x800;
        // after ED one above 9F would be a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, c = b0 & 0x07;
        // The same for four bytes: F0 needs 90 or more to reach 0x10000, and F4 at most 8F to stay
        // within 0x10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        ok = false;
        return kReplacement;
    }
    std::size_t p = pos + 1;
    for (int i = 1; i < len; ++i, ++p) {
        if (p >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[p]);
        // The offending byte is not consumed, so decoding resumes on it: E2 82 41 gives one U+FFFD
        // for the first two bytes, then "A".
        if (b < lo || b > hi) break;
        lo = 0x80, hi = 0xBF;
        c = (c << 6) | (b & 0x3F);
        if (i == len - 1) {
            pos = p + 1;
            return c;
        }
    }
    pos = p;
    ok = false;
    return kReplacement;
}

}  // namespace

bool is_white_space(char32_t c) {
    // U+200B, the zero width space, lacks the property and lies just past the 0x200A bound.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
    // Setting bit 0x20 folds upper case onto lower. The neighbours stay out: "@" becomes 0x60,
    // below "a", and "[" becomes 0x7B, above "z".
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    const locale_t loc = unicode_locale();
    if (loc == static_cast<locale_t>(nullptr)) return false;
    return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// Drops the `ok` flag, so a caller cannot tell a repaired sequence from a real U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    bool ok = false;
    return decode(s, pos, ok);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        bool ok = false;
        decode(s, pos, ok);
        if (!ok) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // U+FFFD takes three bytes and may replace a single one, so the result can outgrow the input;
    // the 8 is only headroom.
    out.reserve(s.size() + 8);
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        bool ok = false;
        const char32_t c = decode(s, pos, ok);
        if (ok) {
            out.append(s.substr(start, pos - start));
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::string to_lower_simple(std::string_view s) {
    const locale_t loc = unicode_locale();
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        // Malformed input arrives here as U+FFFD, so the result is valid UTF-8 whatever came in.
        char32_t c = next_code_point(s, pos);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c |= 0x20;
        } else if (loc != static_cast<locale_t>(nullptr)) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
        }
        append_utf8(out, c);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        // A separate cursor, so that `begin` stays in front of the first code point that is not
        // white space.
        std::size_t next = begin;
        if (!is_white_space(next_code_point(s, next))) break;
        begin = next;
    }
    // Scans forward and moves `end` past each code point that is not white space. For " a b "
    // begin is 1 and end goes to 2, then 4, giving "a b". All-white input leaves end equal to
    // begin, hence an empty view.
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();) {
        if (!is_white_space(next_code_point(s, pos))) end = pos;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> parts;
    // npos means that no piece is open. The pieces are views into the storage behind `s`, which
    // must outlive them.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t here = pos;
        const bool space = is_white_space(next_code_point(s, pos));
        if (space && start != std::string_view::npos) {
            parts.push_back(s.substr(start, here - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = here;
        }
    }
    // A piece that runs to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) parts.push_back(s.substr(start));
    return parts;
}

bool has_alphanumeric(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        if (is_alphanumeric(next_code_point(s, pos))) return true;
    }
    return false;
}

}  // namespace kelo::text
