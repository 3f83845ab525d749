// libcurl transfers for the updater.
#include "app/updater/http.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

namespace kelo::updater {
namespace {

struct Sink {
    std::string* text = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool too_big = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink->written + n > sink->limit) {
        sink->too_big = true;
        return 0;  // ends the transfer
    }
    sink->written += n;
    if (sink->text) {
        sink->text->append(data, n);
        return n;
    }
    return std::fwrite(data, 1, n, sink->file);
}

std::expected<void, std::string> transfer(const std::string& url, Sink& sink, const HttpOptions& options) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(std::string("could not start an HTTP transfer"));
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kelo-updater");
    if (options.extra_ca_file) {
        // In place of the system's authorities: a test's own server.
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.extra_ca_file->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (sink.too_big)
        return std::unexpected(url + " is larger than " + std::to_string(sink.limit) + " bytes");
    if (rc != CURLE_OK)
        return std::unexpected("could not download " + url + ": " +
                               (error[0] ? error : curl_easy_strerror(rc)));
    if (status >= 400)
        return std::unexpected("the update server answered " + std::to_string(status) + " for " + url);
    return {};
}

}  // namespace

std::expected<std::string, std::string> fetch_text(const std::string& url, const HttpOptions& options) {
    std::string body;
    Sink sink;
    sink.text = &body;
    sink.limit = options.max_bytes;
    if (auto done = transfer(url, sink, options); !done) return std::unexpected(done.error());
    return body;
}

std::expected<void, std::string> fetch_file(const std::string& url, const std::filesystem::path& file,
                                            const HttpOptions& options) {
    std::FILE* out = std::fopen(file.c_str(), "wbe");
    if (!out) return std::unexpected("could not create " + file.string());
    Sink sink;
    sink.file = out;
    sink.limit = options.max_bytes;
    auto done = transfer(url, sink, options);
    if (std::fclose(out) != 0 && done) return std::unexpected("could not write " + file.string());
    return done;
}

}  // namespace kelo::updater
