#include "core/util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/util/try.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// The file that `path` finally names after following its symbolic links.
Result<fs::path> resolve_links(fs::path path) {
    const fs::path given = path;
    // The kernel's own limit on links followed in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        const fs::path next = fs::read_symlink(path, ec);
        if (ec) return fail(Error::from_errno("follow link " + path.string(), ec.value()));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return fail(Error::from_errno("follow link " + given.string(), ELOOP));
}

bool write_all(int fd, std::string_view contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Result<PendingFile> prepare_file_replacement(const fs::path& path, std::string_view contents,
                                             fs::perms new_file_mode) {
    KELO_TRY_ASSIGN(fs::path target, resolve_links(path));
    // Beside the target, so that the rename stays within one folder and file system.
    std::string temp = (folder_of(target) / (target.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        const int err = errno;
        return fail(Error::from_errno("create a temporary file for " + target.string(), err));
    }

    // A replacement keeps the permissions it replaces; a new file gets the
    // caller's mode (mkstemp's own is 0600).
    struct stat old {};
    const mode_t mode =
        ::stat(target.c_str(), &old) == 0 ? old.st_mode & 07777 : static_cast<mode_t>(new_file_mode) & 07777;
    auto failed = [&](const char* operation) {
        const int err = errno;
        Error e = Error::from_errno(std::string(operation) + " " + temp, err);
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(e));
    };
    if (::fchmod(fd, mode) != 0) return failed("set the mode of");
    if (!write_all(fd, contents)) return failed("write");
    if (::fsync(fd) != 0) return failed("sync");
    if (::close(fd) != 0) {
        const int err = errno;
        Error e = Error::from_errno("close " + temp, err);
        ::unlink(temp.c_str());
        return fail(std::move(e));
    }
    return PendingFile{fs::path(temp), std::move(target)};
}

Result<void> commit_file_replacement(const PendingFile& pending) {
    if (::rename(pending.temp.c_str(), pending.target.c_str()) != 0) {
        const int err = errno;
        Error e =
            Error::from_errno("rename " + pending.temp.string() + " to " + pending.target.string(), err);
        ::unlink(pending.temp.c_str());
        return fail(std::move(e));
    }
    // Make the rename itself durable. The new content is in place whatever
    // happens here, so a folder that cannot be flushed is not a failure.
    if (const int dir = ::open(folder_of(pending.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<void> replace_file(const fs::path& path, std::string_view contents, fs::perms new_file_mode) {
    KELO_TRY_ASSIGN(PendingFile pending, prepare_file_replacement(path, contents, new_file_mode));
    return commit_file_replacement(pending);
}

}  // namespace kelo
