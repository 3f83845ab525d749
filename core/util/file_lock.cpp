// File locks over flock(2).
#include "core/util/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kelo {
namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The running program's id in the file, for the message of a second one.
void note_pid(int fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter id would leave digits of a longer one behind it. Failures are
    // ignored: the flock is the lock, the id only informs.
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
}

std::string holder_of(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Also the answer when the read fails or the holder has not written its id yet.
    return text.empty() ? std::string("unknown") : text;
}

}  // namespace

FileLock::~FileLock() {
    // Closing releases the flock, unless a duplicate of the descriptor, as after a fork, is still
    // open.
    if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so only one object closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Result<FileLock> try_lock_file(const std::filesystem::path& path) {
    // No O_TRUNC: the file may hold the id of the process that has the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int error = errno;
        return fail(error == ENOENT ? ErrorKind::not_found : ErrorKind::io, "open " + path.string(),
                    errno_text(error));
    }
    // Owns the descriptor from here on, so each failure return below closes it.
    FileLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK) return fail(ErrorKind::busy, "held by process " + holder_of(fd));
        return fail(ErrorKind::io, "lock " + path.string(), errno_text(error));
    }
    // Only once the lock is held, so that a refused caller does not overwrite the holder's id.
    note_pid(fd);
    return lock;
}

}  // namespace kelo
