// HTTPS downloads for the updater over the platform's HTTP client:
// certificate and host checks, https only (redirects too) and the time
// limits are the client's, chosen in the composition; sizes are bounded here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/util/result.h"
#include "platform/http_client.h"

namespace kelo::updater {

struct HttpOptions {
    // The transfers' client; none: every download fails.
    std::shared_ptr<platform::HttpClient> client;
    std::uint64_t max_bytes = 1 << 20;
};

// The body of `url`; a status of 400 and above is a failure of the kind the
// status says (platform::http_status_kind), a body past `max_bytes` is
// invalid_argument.
Result<std::string> fetch_text(const std::string& url, const HttpOptions& options);
// Writes the body of `url` to `file` (created or replaced).
Result<void> fetch_file(const std::string& url, const std::filesystem::path& file,
                        const HttpOptions& options);

}  // namespace kelo::updater
