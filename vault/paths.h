// Where the library's files lie: stored relative paths checked against the
// library folder, and the folder tests that judge a library location before
// a library is opened or moved there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace kelo::vault {

// A stored relative path resolved under `root`, or none when it is not one
// of the library's own: relative, no "." or ".." parts, first part
// "recordings", "captures" or "meetings", and the resolved path (symbolic
// links followed as far as they exist) inside `root`.
std::optional<std::filesystem::path> library_path(const std::filesystem::path& root, std::string_view rel);

// True when the stored path names a capture folder ("captures/…", "meetings/…").
bool is_capture_path(std::string_view rel);

// --- folder tests ---------------------------------------------------------------

struct FolderInspection {
    enum class Kind { Library, Empty, Unusable };
    Kind kind = Kind::Empty;
    bool nested = false;      // Library: the library is in the subfolder "kelo"
    std::uint8_t reason = 0;  // Unusable: 0 drive not connected, 1 holds other files
    bool operator==(const FolderInspection&) const = default;
};

// False for a path under a removable drives' root (/media, /run/media) when
// no folder between the root and the path is a mount point: the drive is not
// connected. True for every other path.
bool volume_mounted(const std::filesystem::path& path);
bool volume_mounted(const std::filesystem::path& path, std::span<const std::filesystem::path> roots);
FolderInspection inspect_folder(const std::filesystem::path& path);
bool same_device(const std::filesystem::path& a, const std::filesystem::path& b);
bool is_network_volume(const std::filesystem::path& path);

}  // namespace kelo::vault
