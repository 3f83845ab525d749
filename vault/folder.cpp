// Folder tests used to judge a library location before opening or moving a
// library there. They take no lock and never fail: a folder that cannot be
// examined gives the conservative answer of each test.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "vault/paths.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

bool stat_path(const fs::path& p, struct stat& st, bool follow) {
    return (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

// The path's components without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p)
        if (!c.empty()) out.push_back(c);
    return out;
}

// The components of `path` after `prefix`, or none when `prefix` is not a
// whole-component prefix of it.
std::optional<std::vector<fs::path>> below(const fs::path& prefix, const fs::path& path) {
    const std::vector<fs::path> head = components(prefix);
    std::vector<fs::path> all = components(path);
    if (all.size() < head.size() || !std::equal(head.begin(), head.end(), all.begin())) return std::nullopt;
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return all;
}

bool listed(std::span<const Mount> mounts, const fs::path& folder) {
    const fs::path normal = folder.lexically_normal();
    return std::any_of(mounts.begin(), mounts.end(),
                       [&](const Mount& m) { return components(m.point) == components(normal); });
}

// Octal escapes of mountinfo fields ("\040" is a space).
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(
                    static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The non-empty fields of a table line, split at any of `separators`.
std::vector<std::string_view> split_fields(std::string_view line, std::string_view separators) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t gap = line.find_first_of(separators, at);
        const std::size_t stop = gap == std::string_view::npos ? line.size() : gap;
        if (stop > at) fields.push_back(line.substr(at, stop - at));
        at = stop + 1;
    }
    return fields;
}

// Entries a folder may hold and still count as empty: kelo's own write test,
// what file managers leave behind, and what a freshly made drive holds.
bool counts_as_empty(const std::string& name) {
    if (name == ".kelo-write-test" || name == ".DS_Store" || name == ".directory" || name == "lost+found")
        return true;
    constexpr std::string_view kTrash = ".Trash-";
    if (!name.starts_with(kTrash) || name.size() == kTrash.size()) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTrash.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Mount types whose data lives on another machine, FUSE clients included.
bool remote_type(std::string_view type) {
    static constexpr std::array<std::string_view, 15> kRemote = {
        "nfs", "nfs4", "cifs",  "smb3",       "smbfs",       "ncpfs",           "afs",       "coda",
        "9p",  "ceph", "davfs", "fuse.sshfs", "fuse.rclone", "fuse.gvfsd-fuse", "fuse.s3fs",
    };
    return std::find(kRemote.begin(), kRemote.end(), type) != kRemote.end();
}

bool remote_magic(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return false;
    struct statfs sf {};
    if (::statfs(path.c_str(), &sf) != 0) return false;
    constexpr std::array<unsigned long, 9> kRemote = {
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x73757245,  // Coda
        0x5346414F,  // AFS
        0x01021997,  // 9P
        0x00C36400,  // Ceph
        0x013111A8,  // IBRIX
    };
    return std::find(kRemote.begin(), kRemote.end(), static_cast<unsigned long>(sf.f_type)) != kRemote.end();
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
    std::vector<Mount> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const std::vector<std::string_view> fields = split_fields(line, " ");
        if (fields.size() < 7) continue;
        const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
        if (dash == fields.end() || dash + 1 == fields.end()) continue;
        const std::string point = unescape(fields[4]);
        if (!point.starts_with('/')) continue;
        out.push_back({point, std::string(*(dash + 1))});
    }
    return out;
}

std::vector<Mount> current_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return parse_mountinfo(text.str());
}

std::vector<fs::path> parse_fstab(std::string_view text) {
    std::vector<fs::path> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        // source mount-point type options [dump [pass]]
        const std::vector<std::string_view> fields = split_fields(line, " \t");
        if (fields.size() < 3 || fields[2] == "swap") continue;
        const std::string point = unescape(fields[1]);
        if (point.starts_with('/')) out.emplace_back(point);
    }
    return out;
}

bool declared_mount_absent(const fs::path& path, std::span<const fs::path> declared,
                           std::span<const Mount> mounts) {
    return std::any_of(declared.begin(), declared.end(), [&](const fs::path& point) {
        const auto rest = below(point, path);
        return rest && !point.lexically_normal().relative_path().empty() && !listed(mounts, point);
    });
}

bool volume_mounted(const fs::path& path) {
    static const fs::path kRoots[] = {"/media", "/run/media"};
    if (std::any_of(std::begin(kRoots), std::end(kRoots), [&](const fs::path& root) {
            const auto rest = below(root, path);
            return rest && !rest->empty();
        })) {
        const std::vector<Mount> mounts = current_mounts();
        return volume_mounted(path, kRoots, mounts);
    }
    // Elsewhere a drive is mounted where the system's table says (/mnt/data,
    // /srv/archive); while it is away its bare mount point is a plain folder
    // of the disk below, where a library must not be made anew.
    std::ifstream in("/etc/fstab");
    if (!in) return true;
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<fs::path> declared = parse_fstab(text.str());
    // Most paths lie below no declared mount but "/": no need to read the mounts.
    if (std::none_of(declared.begin(), declared.end(), [&](const fs::path& point) {
            return !point.lexically_normal().relative_path().empty() && below(point, path);
        }))
        return true;
    const std::vector<Mount> mounts = current_mounts();
    return !declared_mount_absent(path, declared, mounts);
}

bool volume_mounted(const fs::path& path, std::span<const fs::path> roots, std::span<const Mount> mounts) {
    for (const fs::path& root : roots) {
        const auto rest = below(root, path);
        if (!rest || rest->empty()) continue;
        // <root>/<name> or <root>/<user>/<name>: one of the two holds the drive.
        fs::path parent = root;
        struct stat parent_st {};
        if (!stat_path(parent, parent_st, true)) return false;
        for (std::size_t depth = 0; depth < 2 && depth < rest->size(); ++depth) {
            const fs::path here = parent / (*rest)[depth];
            struct stat st {};
            if (!stat_path(here, st, true)) return false;
            if (st.st_dev != parent_st.st_dev || listed(mounts, here)) return true;
            parent = here;
            parent_st = st;
        }
        return false;
    }
    return true;
}

FolderInspection inspect_folder(const fs::path& path) {
    // A drive that is not connected is not looked into.
    if (!volume_mounted(path)) return {FolderInspection::Kind::Unusable, false, 0};
    struct stat st {};
    bool exists = stat_path(path, st, true);
    std::error_code ec;
    // A folder a library was being moved out of or into holds its record of
    // the move: it is that library, whatever else it still holds.
    auto holds_library = [&ec](const fs::path& folder) {
        return fs::exists(folder / "vault.sqlite3", ec) ||
               fs::exists(fs::symlink_status(folder / ".kelo-move", ec));
    };
    bool direct = holds_library(path);
    bool nested = holds_library(path / "kelo");
    bool other = false;
    fs::directory_iterator it(path, ec);
    if (ec) {
        other = true;
    } else {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (!counts_as_empty(it->path().filename().string())) {
                other = true;
                break;
            }
        }
        if (ec) other = true;
    }
    if (direct) return {FolderInspection::Kind::Library, false, 0};
    if (nested) return {FolderInspection::Kind::Library, true, 0};
    if (exists && other) return {FolderInspection::Kind::Unusable, false, 1};
    return {FolderInspection::Kind::Empty, false, 0};
}

bool same_device(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return stat_path(a, sa, true) && stat_path(b, sb, true) && sa.st_dev == sb.st_dev;
}

bool is_network_volume(const fs::path& path) {
    const std::vector<Mount> mounts = current_mounts();
    return is_network_volume(path, mounts);
}

bool is_network_volume(const fs::path& path, std::span<const Mount> mounts) {
    if (remote_magic(path)) return true;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(path, ec);
    if (ec) real = path.lexically_normal();
    // The mount holding the path is the deepest whose point contains it; of
    // two at the same point, the later one covers the earlier.
    const Mount* holding = nullptr;
    std::size_t depth = 0;
    for (const Mount& m : mounts) {
        if (!below(m.point, real)) continue;
        const std::size_t d = components(m.point).size();
        if (!holding || d >= depth) {
            holding = &m;
            depth = d;
        }
    }
    return holding && remote_type(holding->type);
}

}  // namespace kelo::vault
