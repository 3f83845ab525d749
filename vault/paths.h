// Where the library's files lie: stored relative paths checked against the
// library folder, and the folder tests that judge a library location before
// a library is opened or moved there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One mount this process sees: where a file system is mounted and its type
// ("ext4", "nfs4", "fuse.sshfs").
struct Mount {
    std::filesystem::path point;
    std::string type;
    bool operator==(const Mount&) const = default;
};

// The mounts of a /proc/<pid>/mountinfo text, in its order; lines that do
// not read as a mount are passed over. Escaped characters in mount points
// ("\040" for a space) are decoded.
std::vector<Mount> parse_mountinfo(std::string_view text);
// The mounts of this process; empty when /proc cannot be read.
std::vector<Mount> current_mounts();

// Removable drives are mounted at <root>/<name> or <root>/<user>/<name> below
// /media and /run/media. A path there is on a connected drive when one of
// the two folders below the root is a mount point (listed in `mounts`, or
// on another device than its parent); a missing folder, or plain folders
// only (a mount point left behind by a drive that is gone), is not. Every
// other path is mounted.
// Elsewhere, a path below a mount point that /etc/fstab declares (other than
// "/") is mounted only while that point is among the mounts: a drive that is
// away leaves a bare folder there.
bool volume_mounted(const std::filesystem::path& path);
bool volume_mounted(const std::filesystem::path& path, std::span<const std::filesystem::path> roots,
                    std::span<const Mount> mounts = {});

// The mount points of an fstab text, in its order; comments, swap entries
// and points that are no full path ("none") are passed over, "\040" decoded.
std::vector<std::filesystem::path> parse_fstab(std::string_view text);
// True when one of the `declared` mount points other than "/" holds `path`
// (whole components) and is not among `mounts`.
bool declared_mount_absent(const std::filesystem::path& path, std::span<const std::filesystem::path> declared,
                           std::span<const Mount> mounts);

// Empty means nothing in the folder but what kelo's write test, a file
// manager or a freshly made drive leave there (".kelo-write-test",
// ".DS_Store", ".directory", "lost+found", ".Trash-<uid>"), or no folder.
FolderInspection inspect_folder(const std::filesystem::path& path);
bool same_device(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the file system holding the path keeps its data on another
// machine: by its file-system magic (NFS, SMB, CIFS, Ceph, ...) or by the
// type of the mount holding its real path, which also names the FUSE
// clients of remote storage (sshfs, rclone, GVfs, s3fs).
bool is_network_volume(const std::filesystem::path& path);
bool is_network_volume(const std::filesystem::path& path, std::span<const Mount> mounts);

}  // namespace kelo::vault
