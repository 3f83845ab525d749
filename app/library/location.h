// How the library's folder and size are shown to the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::library {

// Decimal units, truncating: "999 B", "12 KB", "1 MB", "1.5 GB".
std::string format_size(std::uint64_t bytes);

// The folder as text (invalid UTF-8 replaced), with the home folder `home`
// (HOME when not given) written "~" when the folder lies in it, compared by
// whole components.
std::string display_path(const std::filesystem::path& folder,
                         std::optional<std::string_view> home = std::nullopt);

}  // namespace kelo::library
