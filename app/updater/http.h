// HTTPS downloads for the updater over the platform's HTTP client:
// certificate and host checks always on, https only (redirects too), bounded
// sizes and a stall limit. A test may name a certificate to trust; nothing
// else can.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kelo::updater {

struct HttpOptions {
    // A certificate authority file trusted instead of the system's (tests
    // only: the program never sets it).
    std::optional<std::filesystem::path> extra_ca_file;
    std::uint64_t max_bytes = 1 << 20;
    long connect_timeout_s = 20;
    long stall_timeout_s = 30;  // below 1 byte/s for this long ends the transfer
};

// The body of `url`; a status of 400 and above is a failure.
std::expected<std::string, std::string> fetch_text(const std::string& url, const HttpOptions& options);
// Writes the body of `url` to `file` (created or replaced).
std::expected<void, std::string> fetch_file(const std::string& url, const std::filesystem::path& file,
                                            const HttpOptions& options);

}  // namespace kelo::updater
