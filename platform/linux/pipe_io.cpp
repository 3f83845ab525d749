/*
 * Moves bytes through a descriptor by retrying partial and interrupted transfers, with poll
 * bounding each wait for the other end.
 */
#include "platform/linux/pipe_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelo::platform {
namespace {

// A deadline already past gives 0, since a negative timeout would make poll wait forever.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Writes first and polls only when there is no room, so `patience` bounds the wait only if the
// descriptor is non-blocking.
bool write_all(int fd, std::string_view data, std::chrono::milliseconds patience) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
    }
    return true;
}

std::optional<std::string> read_all(int fd, std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds patience, std::size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        // With 200 ms left and a patience of 500 ms this waits 200 ms; it is worked out again on
        // each pass.
        const int wait = std::min(remaining_ms(deadline), static_cast<int>(patience.count()));
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        // Checked before appending: with a limit of 10, 8 bytes held and 3 more read give none,
        // while exactly 10 are accepted.
        if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace kelo::platform
