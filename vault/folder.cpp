// Folder tests used to judge a library location before opening or moving a
// library there. They take no lock and never fail: a folder that cannot be
// examined gives the conservative answer of each test.
#include <sys/stat.h>
#include <sys/vfs.h>

#include <array>

#include "vault/paths.h"

namespace fs = std::filesystem;

namespace kelo::vault {

namespace {

bool stat_path(const fs::path& p, struct stat& st, bool follow) {
    return (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

}  // namespace

bool volume_mounted(const fs::path& path) {
    static const fs::path kRoots[] = {"/media", "/run/media"};
    return volume_mounted(path, kRoots);
}

bool volume_mounted(const fs::path& path, std::span<const fs::path> roots) {
    for (const fs::path& root : roots) {
        auto p = path.begin();
        bool under = true;
        for (auto r = root.begin(); r != root.end(); ++r, ++p)
            if (p == path.end() || *p != *r) {
                under = false;
                break;
            }
        if (!under || p == path.end() || p->empty()) continue;
        // Removable drives are mounted at <root>/<name> or <root>/<user>/<name>:
        // some folder below the root must be a mount point, or the path lies on
        // the system's own disk under a mount point left behind.
        fs::path parent = root;
        struct stat parent_st {};
        if (!stat_path(parent, parent_st, true)) return false;
        for (; p != path.end() && !p->empty(); ++p) {
            const fs::path here = parent / *p;
            struct stat st {};
            if (!stat_path(here, st, true)) return false;
            if (st.st_dev != parent_st.st_dev) return true;
            parent = here;
            parent_st = st;
        }
        return false;
    }
    return true;
}

FolderInspection inspect_folder(const fs::path& path) {
    bool mounted = volume_mounted(path);
    struct stat st {};
    bool exists = stat_path(path, st, true);
    std::error_code ec;
    bool direct = fs::exists(path / "vault.sqlite3", ec);
    bool nested = fs::exists(path / "kelo" / "vault.sqlite3", ec);
    bool other = false;
    fs::directory_iterator it(path, ec);
    if (ec) {
        other = true;
    } else {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            auto name = it->path().filename();
            if (name != ".kelo-write-test" && name != ".DS_Store") {
                other = true;
                break;
            }
        }
        if (ec) other = true;
    }
    if (!mounted) return {FolderInspection::Kind::Unusable, false, 0};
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
    if (path.native().find('\0') != std::string::npos) return false;
    struct statfs sf {};
    if (::statfs(path.c_str(), &sf) != 0) return false;
    // File systems whose data lives on another machine.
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
    for (auto magic : kRemote)
        if (static_cast<unsigned long>(sf.f_type) == magic) return true;
    return false;
}

}  // namespace kelo::vault
