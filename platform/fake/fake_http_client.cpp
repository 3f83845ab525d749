// The scripted HTTP client's answers.
#include "platform/fake/fake_http_client.h"

#include <algorithm>
#include <cstring>

namespace kelo::platform {
namespace {

// A body handed out from memory.
class StringBody final : public HttpBody {
public:
    explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<char> into) override {
        // at_ never passes the end, so the subtraction cannot wrap. A 10-byte body read through a
        // 4-byte buffer gives 4, 4, 2 and then 0, which marks the end.
        const std::size_t n = std::min(into.size(), bytes_.size() - at_);
        std::memcpy(into.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

}  // namespace

Result<HttpResponse> FakeHttpClient::get(const std::string& url, std::optional<std::uint64_t> range_from) {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(url, range_from);
    const auto it = answers_.find(url);
    // A named local, because the reference below may bind to it and must stay valid until the
    // function returns.
    const Answer unscripted{{}, 404, std::nullopt};
    const Answer& answer = it == answers_.end() ? unscripted : it->second;
    // Tested before the status, since fail() stores 200 there. The kelo:: prefix is needed because
    // the member fail hides the namespace's function.
    if (answer.failure) return kelo::fail(ErrorKind::network, *answer.failure);
    HttpResponse response;
    if (answer.status >= 400) {
        response.status = answer.status;
        response.body = std::make_unique<StringBody>(std::string());
        return response;
    }
    // Only an offset strictly inside the body gives a partial answer. Offset 0, or one at or past
    // the end, gets 200 with the full body, so a caller has to look at the status before
    // appending.
    if (range_from && *range_from > 0 && *range_from < answer.body.size()) {
        const std::uint64_t total = answer.body.size();
        response.status = 206;
        // The last position is inclusive, hence total - 1: a 10-byte body asked for from 4 gives
        // "bytes 4-9/10" and 6 bytes.
        response.content_range = "bytes " + std::to_string(*range_from) + "-" + std::to_string(total - 1) +
                                 "/" + std::to_string(total);
        response.body = std::make_unique<StringBody>(answer.body.substr(*range_from));
    } else {
        response.status = 200;
        response.body = std::make_unique<StringBody>(answer.body);
    }
    return response;
}

void FakeHttpClient::serve(const std::string& url, std::string body) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was scripted for the URL, as refuse() and fail() also do, so a test can
    // fail a transfer first and serve it afterwards.
    answers_[url] = Answer{std::move(body), 200, std::nullopt};
}

void FakeHttpClient::refuse(const std::string& url, long status) {
    std::lock_guard lock(mutex_);
    answers_[url] = Answer{{}, status, std::nullopt};
}

void FakeHttpClient::fail(const std::string& url, std::string reason) {
    std::lock_guard lock(mutex_);
    answers_[url] = Answer{{}, 200, std::move(reason)};
}

std::vector<std::pair<std::string, std::optional<std::uint64_t>>> FakeHttpClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace kelo::platform
