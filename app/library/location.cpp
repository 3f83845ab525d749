// Showing the library's folder and size, and probing a picked folder.
#include "app/library/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/shell/core_failure.h"
#include "core/text/unicode.h"
#include "core/util/atomic_file.h"
#include "core/util/log.h"
#include "vault/paths.h"

namespace fs = std::filesystem;

namespace kelo::library {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::vault";

// The size the file system reports for the entry itself, links not followed.
std::uint64_t own_size(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

// The prefix match takes in SQLite's companions such as "vault.sqlite3-wal" and
// "vault.sqlite3-shm"; the folder names must match exactly.
bool is_library_entry(const std::string& name) {
    return name.starts_with("vault.sqlite3") || name == "recordings" || name == "captures" ||
           name == "meetings" || name == "orphaned";
}

bool is_sync_marker(const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // ~/.dropbox is the client's own settings folder; the synced folder
    // holds a file of that name.
    if (name == ".dropbox") return entry.is_regular_file(ec);
    if (name == ".stfolder") return true;
    if (!name.ends_with(".db")) return false;
    return name.starts_with(".sync_") || name.starts_with("._sync_");
}

// A folder that can't be read counts as having no marker. The error_code overloads keep the
// iteration from throwing, and an error ends the loop.
bool holds_sync_marker(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_sync_marker(*it)) return true;
    return false;
}

}  // namespace

// Each unit is cut, not rounded: 999'999 bytes is "999 KB", and 1'590'000'000 bytes is 15 tenths,
// so "1.5 GB".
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
    // Trailing slashes are dropped so that "/home/ann/" also matches "/home/ann" itself, which is
    // then shown as "~". A home of "/" keeps its slash.
    std::string_view h = *home;
    while (h.size() > 1 && h.ends_with('/')) h.remove_suffix(1);
    if (!text.starts_with(h)) return text;
    const std::string_view rest = std::string_view(text).substr(h.size());
    if (!rest.empty() && !rest.starts_with('/') && h != "/")
        return text;  // /home/anna is not under /home/ann
    // With "/" as home, the prefix has swallowed the separator, so it is put back: "/srv/kelo"
    // leaves "srv/kelo" and becomes "~/srv/kelo".
    return "~" + std::string(h == "/" ? "/" + std::string(rest) : std::string(rest));
}

std::uint64_t folder_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder needs the second test to be counted by
        // its own size. Real folders add nothing themselves; their contents are visited in turn.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) total += own_size(it->path());
    }
    return total;
}

std::uint64_t library_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    // An error while listing ends the loop and returns the total gathered so far.
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!text::is_valid_utf8(name) || !is_library_entry(name)) continue;
        std::error_code type_ec;
        // A "recordings" that is a link to a folder counts as the link alone, in line with
        // folder_size, which doesn't follow links either.
        const bool dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
        total += dir ? folder_size(it->path()) : own_size(it->path());
    }
    return total;
}

bool in_cloud_folder(const fs::path& folder) {
    std::error_code ec;
    // Links are resolved first, so the climb passes through the parents of the real folder rather
    // than those of the link. If resolving fails, the path is climbed as given.
    fs::path real = fs::weakly_canonical(folder, ec);
    if (ec) real = folder;
    for (fs::path dir = real;; dir = dir.parent_path()) {
        // Checked before the end test so that the topmost folder is examined too. The climb stops
        // where a path is its own parent, as "/" is, or where a relative path runs out.
        if (holds_sync_marker(dir)) return true;
        if (dir == dir.parent_path() || dir.empty()) return false;
    }
}

Result<void> write_probe(const fs::path& folder) {
    const fs::path probe = folder / ".kelo-write-test";
    // Made new, never opened through a link: a probe must not cut short
    // whatever file a link of that name points to.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(probe.c_str(), kFlags, 0666);
    // A name already taken is removed and the creation tried once more; ENOENT means it went by
    // itself in the meantime. If the removal fails, `fd` stays negative and the error reported
    // below is the one from unlink.
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier probe (or a link): the name goes, not what it names.
        if (::unlink(probe.c_str()) == 0 || errno == ENOENT) fd = ::open(probe.c_str(), kFlags, 0666);
    }
    if (fd < 0) return fail(errno_failure(errno));
    ::close(fd);
    if (::unlink(probe.c_str()) != 0 && errno != ENOENT)
        log::warn(kLog, "could not remove the write probe {}: {}", probe.string(),
                  std::error_code(errno, std::generic_category()).message());
    return {};
}

void remember_library(const fs::path& data_dir, const fs::path& chosen) {
    std::error_code ec;
    // The data folder is not created here: while it doesn't exist, nothing is recorded.
    if (!fs::is_directory(data_dir, ec)) return;
    const fs::path file = data_dir / kLibraryPointerName;
    // The added newline is stripped again by remembered_library.
    if (auto written = replace_file(file, chosen.native() + "\n"); !written)
        log::warn(kLog, "could not note the library's folder in {}: {}", file.string(),
                  written.error().message());
}

std::optional<fs::path> remembered_library(const fs::path& data_dir) {
    std::ifstream in(data_dir / kLibraryPointerName, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // A record is used when it is one absolute path. Empty text, a relative path, a NUL or a line
    // break inside it counts as no record, so a damaged file can't point the library at a folder
    // relative to the working directory.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos ||
        text.find('\n') != std::string::npos)
        return std::nullopt;
    return fs::path(text);
}

LocationStatus writability(const fs::path& folder) {
    // The drive is asked about before the folder, since an unplugged drive usually takes the
    // folder with it and would otherwise be reported as FolderMissing.
    if (!vault::volume_mounted(folder)) return LocationStatus::DriveNotConnected;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return LocationStatus::FolderMissing;
    const fs::path probe = folder / ".kelo-write-test";
    // A used-up quota is reported as a full disk. ENOENT can still occur after the folder check if
    // the folder vanishes in between. Errors not listed, such as EACCES or EIO, come out as
    // NoWritePermission.
    auto status_of = [](int error) {
        switch (error) {
            case ENOSPC:
            case EDQUOT:
                return LocationStatus::DiskFull;
            case EROFS:
                return LocationStatus::ReadOnly;
            case ENOENT:
                return LocationStatus::FolderMissing;
            default:
                return LocationStatus::NoWritePermission;
        }
    };
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::open(probe.c_str(), kFlags, 0666);
    if (fd < 0) return status_of(errno);
    // A file of one block: a full drive still makes an empty one.
    const std::string block(4096, '\0');
    // The outcome is held in a variable so that the file is closed and removed whether or not the
    // test passes. The fsync belongs to the test: a write may merely reach the page cache and fail
    // later, on its way to the drive.
    int error = 0;
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        error = errno == 0 ? ENOSPC : errno;
    else if (::fsync(fd) != 0)
        error = errno;
    ::close(fd);
    ::unlink(probe.c_str());
    return error == 0 ? LocationStatus::Ready : status_of(error);
}

// Gathers facts without judging them, and the picked folder need not exist: is_directory then
// gives false instead of throwing. It follows links, so a link to a folder passes as a folder.
// `current` is used for the device comparison alone.
vault::FolderProbe probe_folder(const fs::path& current, const fs::path& picked) {
    vault::FolderProbe probe;
    probe.inspection = vault::inspect_folder(picked);
    std::error_code ec;
    probe.is_folder = fs::is_directory(picked, ec);
    probe.cloud_synced = in_cloud_folder(picked);
    probe.network = vault::is_network_volume(picked);
    probe.same_device = vault::same_device(current, picked);
    return probe;
}

}  // namespace kelo::library
