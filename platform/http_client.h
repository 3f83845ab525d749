// HTTPS downloads: a GET, optionally from a byte offset, whose body is read in
// pieces, so a caller bounds what it keeps. Redirects, certificate checks and
// time limits are the client's business. On Linux libcurl serves it
// (platform/linux/http); tests aim the real client at a local server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo::platform {

// The kind of failure a final status of 400 or above is, for callers that
// report it as an Error: a missing resource (404, 410), a refusal (401, 403),
// a wait that ran out (408, 504), a server that cannot serve now (429, 503),
// else a network failure.
ErrorKind http_status_kind(long status);

// The body of a response, read front to back on one thread.
class HttpBody {
public:
    virtual ~HttpBody() = default;
    // Up to into.size() bytes; 0 at the end of the body; the error text when
    // the transfer broke off.
    virtual Result<std::size_t> read(std::span<char> into) = 0;
};

struct HttpResponse {
    long status = 0;
    // The "Content-Range" header of the final response, when it had one.
    std::optional<std::string> content_range;
    std::unique_ptr<HttpBody> body;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // GET `url`; with `range_from` the request carries "Range: bytes=<n>-".
    // Returns once the final response's status and headers have arrived,
    // whatever the status: one of 400 or above is the caller's to judge (its
    // body is the server's page). Fails, kind network, when the transfer got
    // no answer; the context says why.
    virtual Result<HttpResponse> get(const std::string& url, std::optional<std::uint64_t> range_from) = 0;
};

// The first byte offset of a "Content-Range: bytes <first>-<last>/<total>"
// value; none when it is not of that form.
std::optional<std::uint64_t> content_range_start(std::string_view value);

// The trimmed value of the header line "<name>: <value>" when it names
// `name` (lower case; the line's name is matched without regard to case).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);

}  // namespace kelo::platform
