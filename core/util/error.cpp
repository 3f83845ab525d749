/*
 * Builds error values from errno numbers, wraps them and renders them as text. A number is mapped
 * to a kind through a fixed table, and the system's text for it becomes the detail. Wrapping folds
 * the whole message so far into the new detail, so an error keeps one context and one detail
 * however many layers it passes. The kind survives each wrapping, so outer callers can still
 * branch on it.
 */
#include "core/util/error.h"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace kelo {

std::string_view kind_name(ErrorKind kind) {
    // Without a default case a compiler can warn when a new kind has no name here; the return
    // after the switch covers values outside the enum.
    switch (kind) {
        case ErrorKind::unspecified:
            return "unspecified";
        case ErrorKind::invalid_argument:
            return "invalid_argument";
        case ErrorKind::not_found:
            return "not_found";
        case ErrorKind::already_exists:
            return "already_exists";
        case ErrorKind::permission_denied:
            return "permission_denied";
        case ErrorKind::io:
            return "io";
        case ErrorKind::corrupt:
            return "corrupt";
        case ErrorKind::unsupported:
            return "unsupported";
        case ErrorKind::unavailable:
            return "unavailable";
        case ErrorKind::busy:
            return "busy";
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::cancelled:
            return "cancelled";
        case ErrorKind::protocol:
            return "protocol";
        case ErrorKind::network:
            return "network";
        case ErrorKind::internal:
            return "internal";
    }
    return "unspecified";
}

namespace {

// Numbers not listed, such as ENOSPC, count as io. On Linux EWOULDBLOCK and EOPNOTSUPP equal
// EAGAIN and ENOTSUP, so adding them as cases would not compile.
ErrorKind kind_of_errno(int errnum) {
    switch (errnum) {
        case ENOENT:
        case ENOTDIR:
        case ESRCH:
        case ENXIO:
        case ENODEV:
            return ErrorKind::not_found;
        case EEXIST:
        case ENOTEMPTY:
            return ErrorKind::already_exists;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::permission_denied;
        case EINVAL:
        case ENAMETOOLONG:
        case ELOOP:
        case EISDIR:
            return ErrorKind::invalid_argument;
        case EBUSY:
        case EAGAIN:
        case ETXTBSY:
            return ErrorKind::busy;
        case ETIMEDOUT:
            return ErrorKind::timeout;
        case ECANCELED:
        case EINTR:
            return ErrorKind::cancelled;
        case ENOSYS:
        case ENOTSUP:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT:
            return ErrorKind::unsupported;
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case ENOTCONN:
        case EPIPE:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
            return ErrorKind::unavailable;
        case EPROTO:
        case EBADMSG:
            return ErrorKind::protocol;
        default:
            return ErrorKind::io;
    }
}

}  // namespace

Error Error::from_errno(std::string context, int errnum) {
    char buf[256];
    // The GNU strerror_r: thread-safe, and gives either buf or a static text.
    return Error(kind_of_errno(errnum), std::move(context), ::strerror_r(errnum, buf, sizeof buf));
}

std::string Error::message() const {
    // With one part empty the other stands alone, without a stray ": ".
    if (detail_.empty()) return context_;
    if (context_.empty()) return detail_;
    return context_ + ": " + detail_;
}

Error Error::within(std::string outer) const& {
    // "write /x" with detail "disk full", seen from "save", reads "save: write /x: disk full".
    return Error(kind_, std::move(outer), message());
}

Error Error::within(std::string outer) && {
    std::string inner = message();
    return Error(kind_, std::move(outer), std::move(inner));
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << error.message();
}

}  // namespace kelo
