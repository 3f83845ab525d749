// An in-memory HTTP client: answers each URL as the test scripted it (a body,
// a status of 400 or above, or a transfer that fails), honours a byte offset
// the way a server that supports ranges does, and records every request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace kelo::platform {

class FakeHttpClient final : public HttpClient {
public:
    Result<HttpResponse> get(const std::string& url, std::optional<std::uint64_t> range_from) override;

    // Scripting.
    // `url` answers 200 with `body` (206 with the rest of it for a request
    // from an offset).
    void serve(const std::string& url, std::string body);
    // `url` answers `status` (400 or above) with an empty body; a URL
    // nothing was scripted for answers 404.
    void refuse(const std::string& url, long status);
    // The transfer of `url` fails before any answer, for `reason`.
    void fail(const std::string& url, std::string reason);

    // Every request so far: the URL and its offset, in order.
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> requests() const;

private:
    struct Answer {
        std::string body;
        long status = 200;
        std::optional<std::string> failure;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;                                       // guarded by mutex_
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> requests_;  // guarded by mutex_
};

}  // namespace kelo::platform
