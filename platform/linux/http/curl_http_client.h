// The HTTP client over libcurl: https only (redirects too), certificate and
// host verification always on, redirects followed, a connection time limit
// and a stall limit but no overall one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/http_client.h"

namespace kelo::platform {

struct CurlClientOptions {
    // Trust only the certificates in this file instead of the system's
    // (tests serve with a certificate made for the run; the program never
    // sets it).
    std::optional<std::filesystem::path> ca_file;
    // Never go through a proxy from the environment (tests talk to 127.0.0.1).
    bool no_proxy = false;
    long connect_timeout_s = 30;
    // Below 1 byte/s for this long ends the transfer.
    long stall_timeout_s = 60;
};

std::shared_ptr<HttpClient> make_curl_client(CurlClientOptions options = {});

}  // namespace kelo::platform
