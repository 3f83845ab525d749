// The updater's transfers: one GET through the platform's HTTP client, its
// body read in pieces into a string or a file, never past the size bound.
#include "app/updater/http.h"

#include <cstdio>
#include <functional>
#include <span>
#include <vector>

namespace kelo::updater {
namespace {

constexpr std::size_t kPiece = 65'536;

// Hands every piece of the body of `url` to `sink`, which says why when it
// could not take it.
using Sink = std::function<Result<void>(std::span<const char>)>;

Result<void> transfer(const std::string& url, const HttpOptions& options, const Sink& sink) {
    if (!options.client) return fail(ErrorKind::unavailable, "could not download " + url, "no HTTP client");
    auto response = options.client->get(url, std::nullopt);
    if (!response) return fail(response.error().within("could not download " + url));
    if (response->status >= 400)
        return fail(platform::http_status_kind(response->status),
                    "the update server answered " + std::to_string(response->status) + " for " + url);
    std::vector<char> piece(kPiece);
    std::uint64_t received = 0;
    for (;;) {
        auto n = response->body->read(piece);
        if (!n) return fail(n.error().within("could not download " + url));
        if (*n == 0) return {};
        if (received + *n > options.max_bytes)
            return fail(ErrorKind::invalid_argument,
                        url + " is larger than " + std::to_string(options.max_bytes) + " bytes");
        received += *n;
        if (auto taken = sink(std::span<const char>(piece.data(), *n)); !taken) return taken;
    }
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, const HttpOptions& options) {
    std::string body;
    auto done = transfer(url, options, [&](std::span<const char> bytes) -> Result<void> {
        body.append(bytes.data(), bytes.size());
        return {};
    });
    if (!done) return fail(std::move(done).error());
    return body;
}

Result<void> fetch_file(const std::string& url, const std::filesystem::path& file,
                        const HttpOptions& options) {
    std::FILE* out = std::fopen(file.c_str(), "wbe");
    if (!out) return fail(ErrorKind::io, "could not create " + file.string());
    auto done = transfer(url, options, [&](std::span<const char> bytes) -> Result<void> {
        if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
            return fail(ErrorKind::io, "could not write " + file.string());
        return {};
    });
    if (std::fclose(out) != 0 && done) return fail(ErrorKind::io, "could not write " + file.string());
    return done;
}

}  // namespace kelo::updater
