// Turning a file chooser's answer into a local path.
#include "platform/file_chooser.h"

#include <algorithm>
#include <cctype>

namespace kelo::platform {
namespace {

// Gives -1 for a character that is no hex digit; the decoder below tests both digits for that
// before it combines them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::filesystem::path> file_path_to_path(std::string_view choice) {
    // Returned before any decoding, so a plain path keeps its percent signs and question marks:
    // "/tmp/a%20b" stays "/tmp/a%20b".
    if (choice.starts_with("/")) return std::filesystem::path(std::string(choice));
    constexpr std::string_view kScheme = "file://";
    // The scheme is case-insensitive.
    if (choice.size() < kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), choice.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        return fail(ErrorKind::invalid_argument, std::string(kNotAPath));
    std::string_view rest = choice.substr(kScheme.size());
    // "file:///p" or "file://localhost/p"; another host is not this computer.
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with("/")) return fail(ErrorKind::invalid_argument, std::string(kNotAPath));
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // A query or a fragment names something other than the file.
        if (rest[i] == '?' || rest[i] == '#')
            return fail(ErrorKind::invalid_argument, std::string(kNotAPath));
        if (rest[i] != '%') {
            decoded += rest[i];
            continue;
        }
        // Both digits must lie inside the text, so a cut-off escape such as "%4" at the end fails
        // instead of reading past it.
        if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0)
            return fail(ErrorKind::invalid_argument, std::string(kNotAPath));
        // "%2F" gives 2 * 16 + 15 = 47, a slash. A character outside ASCII arrives as several
        // escapes, each adding one byte.
        const char c = static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
        if (c == '\0') return fail(ErrorKind::invalid_argument, std::string(kNotAPath));
        decoded += c;
        // Together with the loop's own step this passes both digits. Decoded text is not read
        // again, so "%2525" becomes "%25".
        i += 2;
    }
    return std::filesystem::path(decoded);
}

}  // namespace kelo::platform
