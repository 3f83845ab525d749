// The HTTP client over libcurl's multi interface, so that a response body can
// be pulled in pieces by its reader: the transfer is driven only
// while the reader waits for bytes, and it is paused while a buffer's worth is
// waiting to be read, so memory stays bounded whatever the server sends.
#include "platform/linux/http/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelo::platform {
namespace {

// Unread bytes at which on_body stops taking more. The test comes before a chunk is added, so
// 65,535 unread bytes still admit one whole chunk.
constexpr std::size_t kHighWater = 65'536;
constexpr long kBufferSize = 65'536;
constexpr int kPollMs = 500;

void init_curl_once() {
    // curl_global_init must finish before handles are made on other threads; call_once makes
    // concurrent first callers wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer: its handles, what the callbacks collected, and how far it got.
// Lives on the thread that called get() and then reads the body.
class Transfer {
public:
    Transfer() : multi_(curl_multi_init()), easy_(curl_easy_init()) { errbuf_[0] = '\0'; }
    ~Transfer() {
        // The easy handle leaves the multi handle before either is freed, the order libcurl asks
        // for. `added_` covers a start that failed before the two were joined.
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (multi_) curl_multi_cleanup(multi_);
    }
    // libcurl holds pointers to this object and to `errbuf_`, so it must stay at one address;
    // handing over the unique_ptr in get does not move it.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Returns once the final response's headers are in or the transfer has ended. A failure after
    // the headers is not reported here; read returns it after the bytes that came first.
    Result<void> start(const std::string& url, std::optional<std::uint64_t> range_from,
                       const CurlClientOptions& options) {
        if (!multi_ || !easy_) return fail(ErrorKind::network, "could not set up an HTTP transfer");
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        // Everything kelo downloads travels over HTTPS only, redirects included.
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options.ca_file) {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, options.ca_file->c_str());
            // Without this, the library's default certificate directory could still be consulted
            // beside the given file.
            curl_easy_setopt(easy_, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        }
        if (options.no_proxy) curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
        // No overall limit (a large file on a slow line takes long); a
        // connection that cannot be made, or a stalled transfer, ends.
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "kelo");
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kBufferSize);
        if (range_from) {
            // An open-ended range: 1000 becomes "1000-", from byte 1000 to the end.
            range_ = std::to_string(*range_from) + "-";
            curl_easy_setopt(easy_, CURLOPT_RANGE, range_.c_str());
        }
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
            return fail(ErrorKind::network, "could not start an HTTP transfer");
        added_ = true;

        while (!headers_done_ && !done_) step();
        if (!headers_done_) {
            if (result_ != CURLE_OK) return fail(ErrorKind::network, failure_text());
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
        }
        return {};
    }

    Result<std::size_t> read(std::span<char> into) {
        while (pending_.size() == read_pos_ && !done_) {
            if (paused_) {
                // Cleared before the call, since on_body can run inside it and set the flag again.
                paused_ = false;
                // May hand over the held bytes at once, through on_body.
                curl_easy_pause(easy_, CURLPAUSE_CONT);
                // Bytes have arrived, so a step, which may wait up to 500 ms on the network, is
                // not needed.
                if (pending_.size() != read_pos_) break;
            }
            step();
        }
        const std::size_t n = std::min(into.size(), pending_.size() - read_pos_);
        if (n > 0) {
            std::memcpy(into.data(), pending_.data() + read_pos_, n);
            read_pos_ += n;
            // With 10,000 bytes buffered and 4,096 asked for each time, three reads return 4,096,
            // 4,096 and 1,808; the last empties the buffer and the position restarts at 0. The
            // transfer advances only while nothing is unread, so the buffer does not grow behind
            // the reader.
            if (read_pos_ == pending_.size()) {
                pending_.clear();
                read_pos_ = 0;
            }
            return n;
        }
        // For a non-empty `into`, this is reached once everything received has been handed over,
        // so an error follows the bytes that came before it, and 0 marks the end of the body.
        if (result_ != CURLE_OK) return fail(ErrorKind::network, failure_text());
        return 0;
    }

    long status() const { return status_; }
    const std::optional<std::string>& content_range() const { return content_range_; }

private:
    void step() {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
            finish(CURLE_FAILED_INIT, curl_multi_strerror(mc));
            return;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE) finish(msg->data.result, nullptr);
        }
        // No wait once the transfer is done, nor while it is paused after the headers: the buffer
        // then holds bytes for the caller, and waiting would only delay them.
        if (!done_ && !(paused_ && headers_done_)) curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }

    void finish(CURLcode result, const char* why) {
        done_ = true;
        result_ = result;
        if (why && errbuf_[0] == '\0') std::snprintf(errbuf_, sizeof errbuf_, "%s", why);
    }

    std::string failure_text() const {
        return errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        const std::string_view line(data, size * count);
        // A status line opens each response, so what an earlier one left is forgotten: after a 302
        // with a Location, a 206 starts with neither value set.
        if (line.starts_with("HTTP/")) {
            self->content_range_.reset();
            self->location_ = false;
        } else if (auto range = header_value(line, "content-range")) {
            self->content_range_ = std::string(*range);
        } else if (header_value(line, "location")) {
            self->location_ = true;
        } else if (line == "\r\n" || line == "\n") {
            // The end of one response's headers: interim responses and
            // redirects (which are followed) are passed over.
            long code = 0;
            curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
            const bool interim = code >= 100 && code < 200;
            // A 3xx without a Location cannot be followed, so a 304 without one counts as the
            // final response.
            const bool redirected = code >= 300 && code < 400 && self->location_;
            if (!interim && !redirected) {
                self->status_ = code;
                self->headers_done_ = true;
            }
        }
        // Any other number would make libcurl abort the transfer.
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Transfer*>(self_ptr);
        if (self->pending_.size() - self->read_pos_ >= kHighWater) {
            self->paused_ = true;
            // None of this chunk is taken; libcurl keeps it and delivers it again after read
            // unpauses.
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending_.insert(self->pending_.end(), data, data + size * count);
        return size * count;
    }

    CURLM* multi_;
    CURL* easy_;
    bool added_ = false;
    char errbuf_[CURL_ERROR_SIZE];
    std::string range_;
    bool headers_done_ = false;
    bool location_ = false;  // the current response names a new location
    bool done_ = false;
    bool paused_ = false;
    CURLcode result_ = CURLE_OK;
    long status_ = 0;
    std::optional<std::string> content_range_;
    std::vector<char> pending_;
    std::size_t read_pos_ = 0;
};

// Owns the transfer, so the body can be read after get has returned; destroying it early gives up
// the rest.
class CurlBody final : public HttpBody {
public:
    explicit CurlBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    Result<std::size_t> read(std::span<char> into) override { return transfer_->read(into); }

private:
    std::unique_ptr<Transfer> transfer_;
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(CurlClientOptions options) : options_(std::move(options)) { init_curl_once(); }

    // Waits for the headers, not the body. Each call has its own Transfer and reads `options_`
    // without changing it, so calls share no transfer state. An HTTP status such as 404 is
    // returned as a response, not as an error.
    Result<HttpResponse> get(const std::string& url, std::optional<std::uint64_t> range_from) override {
        auto transfer = std::make_unique<Transfer>();
        if (auto started = transfer->start(url, range_from, options_); !started)
            return std::unexpected(started.error());
        HttpResponse response;
        response.status = transfer->status();
        response.content_range = transfer->content_range();
        response.body = std::make_unique<CurlBody>(std::move(transfer));
        return response;
    }

private:
    CurlClientOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_client(CurlClientOptions options) {
    return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace kelo::platform
