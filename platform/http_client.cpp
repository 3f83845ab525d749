// Reading the header texts of HTTP responses, whichever client received them.
#include "platform/http_client.h"

#include <charconv>

namespace kelo::platform {
namespace {

// Changes ASCII letters only, so matching a header name does not depend on the process's locale.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// `prefix` is lower case.
bool starts_with_icase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != prefix[i]) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    // Text of nothing but blanks has no first character to keep and gives an empty view.
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// Statuses not listed, 500 for example, count as network failures.
ErrorKind http_status_kind(long status) {
    switch (status) {
        case 404:
        case 410:
            return ErrorKind::not_found;
        case 401:
        case 403:
            return ErrorKind::permission_denied;
        case 408:
        case 504:
            return ErrorKind::timeout;
        case 429:
        case 503:
            return ErrorKind::unavailable;
        default:
            return ErrorKind::network;
    }
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    // The length test comes before the index, since a line that is just the name has no character
    // after it. Requiring the colon right there keeps a longer header with the same beginning from
    // matching.
    if (!starts_with_icase(line, name) || line.size() == name.size() || line[name.size()] != ':')
        return std::nullopt;
    // The result points into `line`, so it is valid only as long as that text is.
    return trim(line.substr(name.size() + 1));
}

std::optional<std::uint64_t> content_range_start(std::string_view value) {
    value = trim(value);
    if (!starts_with_icase(value, "bytes ")) return std::nullopt;
    value = trim(value.substr(6));
    std::uint64_t first = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
        return std::nullopt;
    return first;
}

}  // namespace kelo::platform
