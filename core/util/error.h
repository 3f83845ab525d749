// Error: the one error value of the utilities, the platform interfaces and the
// application. A kind says what sort of failure it is (callers and tests branch
// on it), the context says what failed in this layer's words ("could not open
// /x"), and the optional detail gives the cause (a strerror text, a lower
// layer's message). message() is the display text: the context, then ": " and
// the detail when there is one.
//
// Expected<T, E> is std::expected that may not be dropped: every function that
// returns one warns (and in this build fails) when its result is ignored.
// Result<T> is Expected<T, Error>.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace kelo {

enum class ErrorKind {
    // No kind applies: a failure known only by its text, such as a peer's
    // answer that carries no kind.
    unspecified,
    // The caller's request or input is not acceptable.
    invalid_argument,
    // A named thing (file, row, device, model) does not exist.
    not_found,
    // The thing to create is already there.
    already_exists,
    // The operating system or a peer refused access.
    permission_denied,
    // A read, write or system call failed.
    io,
    // Stored or received data fails a check (a damaged file or database).
    corrupt,
    // The request is understood but this system or build cannot do it.
    unsupported,
    // A service, device or peer needed for the request is not there now.
    unavailable,
    // The thing is in a state that does not allow the request now.
    busy,
    // A wait ran out of time.
    timeout,
    // The request was stopped before it finished.
    cancelled,
    // A peer broke the protocol (a malformed reply or message).
    protocol,
    // A network transfer failed.
    network,
    // A broken assumption inside the program, reported instead of stopping.
    internal,
};

// The kind's stable snake_case name, for log lines and answers that carry it.
std::string_view kind_name(ErrorKind kind);

class Error {
public:
    Error(ErrorKind kind, std::string context, std::string detail = {})
        : kind_(kind), context_(std::move(context)), detail_(std::move(detail)) {}

    // An error from an errno value: the kind follows the number and the
    // detail is its strerror text.
    static Error from_errno(std::string context, int errnum);

    ErrorKind kind() const { return kind_; }
    const std::string& context() const { return context_; }
    const std::string& detail() const { return detail_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }

    // The display text: context, or "context: detail".
    std::string message() const;

    // The same failure seen from an outer layer: `outer` becomes the context
    // and this error's message its detail; the kind stays.
    Error within(std::string outer) const&;
    Error within(std::string outer) &&;

    friend bool operator==(const Error& a, const Error& b) {
        return a.kind_ == b.kind_ && a.context_ == b.context_ && a.detail_ == b.detail_;
    }

private:
    ErrorKind kind_;
    std::string context_;
    std::string detail_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
    using Base = std::expected<T, E>;

public:
    using Base::Base;
    Expected() = default;
    Expected(const Base& other) : Base(other) {}
    Expected(Base&& other) : Base(std::move(other)) {}

    friend bool operator==(const Expected& a, const Expected& b) {
        return static_cast<const Base&>(a) == static_cast<const Base&>(b);
    }
};

template <class T>
using Result = Expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string context, std::string detail = {}) {
    return std::unexpected<Error>(Error(kind, std::move(context), std::move(detail)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace kelo
