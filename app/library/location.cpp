// Showing the library's folder and size.
#include "app/library/location.h"

#include <cstdlib>

#include "core/text/unicode.h"

namespace kelo::library {

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " B";
    if (bytes < 1'000'000) return std::to_string(bytes / 1000) + " KB";
    if (bytes < 1'000'000'000) return std::to_string(bytes / 1'000'000) + " MB";
    // One decimal, truncated: whole tenths of a gigabyte.
    const std::uint64_t tenths = bytes / 100'000'000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

std::string display_path(const std::filesystem::path& folder, std::optional<std::string_view> home) {
    const std::string text = text::to_valid_utf8(folder.native());
    if (!home) {
        const char* env = std::getenv("HOME");
        if (env) home = std::string_view(env);
    }
    if (!home || home->empty() || !text::is_valid_utf8(*home)) return text;
    std::string_view h = *home;
    while (h.size() > 1 && h.ends_with('/')) h.remove_suffix(1);
    if (!text.starts_with(h)) return text;
    const std::string_view rest = std::string_view(text).substr(h.size());
    if (!rest.empty() && !rest.starts_with('/') && h != "/")
        return text;  // /home/anna is not under /home/ann
    return "~" + std::string(h == "/" ? "/" + std::string(rest) : std::string(rest));
}

}  // namespace kelo::library
