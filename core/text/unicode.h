// UTF-8 text helpers for the text chain and the engine adapter: Unicode white
// space, letters and digits, lower case, and repair of invalid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelo::text {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode alphabetic or numeric.
bool is_alphanumeric(char32_t c);

// Decodes the code point at `pos` and advances `pos` past it. A malformed
// sequence yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& pos);

bool is_valid_utf8(std::string_view s);
// `s` with every malformed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Each code point through its simple Unicode lower-case mapping: one code
// point for one, without context, so a word-final capital sigma becomes "σ"
// and "İ" becomes "i". The full mapping (which may change the length, as
// "İ" to "i̇", and gives a final "ς") is to_lower_full.
std::string to_lower_simple(std::string_view s);

// The full Unicode lower-case mapping in the root locale (ICU): the length may
// change ("İ" to "i̇") and a word-final capital sigma becomes "ς".
std::string to_lower_full(std::string_view s);

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s);

// The pieces of `s` between runs of Unicode white space (none are empty).
std::vector<std::string_view> split_white_space(std::string_view s);

// True when `s` holds at least one Unicode letter or digit.
bool has_alphanumeric(std::string_view s);

}  // namespace kelo::text
