#include "core/util/system_error.h"

#include <cerrno>
#include <cstring>

namespace kelo {

std::string SystemError::reason() const {
    char buf[256];
    // The GNU strerror_r: thread-safe, and gives either buf or a static text.
    return ::strerror_r(error_number, buf, sizeof buf);
}

std::string SystemError::display() const {
    std::string out = operation;
    if (!detail.empty()) out += " " + detail;
    return out + ": " + reason();
}

SystemError SystemError::from_errno(std::string operation, std::string detail) {
    const int err = errno;
    return SystemError{std::move(operation), std::move(detail), err};
}

}  // namespace kelo
