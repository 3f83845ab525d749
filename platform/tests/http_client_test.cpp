// Reading response headers, and what the libcurl client refuses before any
// server answers: plain http and addresses nobody listens on. Transfers
// against a real server (ranges, redirects, certificates, stalls) are driven
// by the model download and updater tests in app/tests.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "platform/linux/http/curl_http_client.h"

namespace kelo::platform {
namespace {

TEST(ContentRange, FirstByteOfTheRange) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"bytes 1048576-3670015/3670016", 1048576},
        {"Bytes 0-9/10", 0},
        {"  bytes 5-9/*", 5},
        {"bytes */10", std::nullopt},
        {"bytes -5-9/10", std::nullopt},
        {"items 5-9/10", std::nullopt},
        {"bytes 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, start] : cases) EXPECT_EQ(content_range_start(text), start) << text;
}

TEST(HeaderValue, MatchesTheNameWithoutRegardToCase) {
    const struct {
        const char* line;
        const char* name;
        std::optional<std::string_view> value;
    } cases[] = {
        {"Content-Range: bytes 5-9/10\r\n", "content-range", "bytes 5-9/10"},
        {"content-range:bytes 5-9/10", "content-range", "bytes 5-9/10"},
        {"LOCATION: \t/ok/model.bin \r\n", "location", "/ok/model.bin"},
        {"Location:\r\n", "location", ""},
        {"Content-Range-Extra: x\r\n", "content-range", std::nullopt},
        {"Content-Length: 10\r\n", "content-range", std::nullopt},
        {"Content-Range\r\n", "content-range", std::nullopt},
        {"HTTP/1.1 302 Found\r\n", "location", std::nullopt},
        {"", "location", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(header_value(c.line, c.name), c.value) << c.line;
}

TEST(CurlClient, RefusesPlainHttpAndReportsUnreachableServers) {
    CurlClientOptions options;
    options.no_proxy = true;
    options.connect_timeout_s = 5;
    auto client = make_curl_client(options);
    // Port 1 on the loopback address: nothing listens there, so only the
    // refusal of the scheme can tell the two apart.
    auto plain = client->get("http://127.0.0.1:1/model.bin", std::nullopt);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), ErrorKind::network);
    EXPECT_NE(plain.error().message().find("\"http\""), std::string::npos) << plain.error();

    auto unreachable = client->get("https://127.0.0.1:1/model.bin", std::optional<std::uint64_t>(10));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), ErrorKind::network);
    EXPECT_FALSE(unreachable.error().message().empty());
    EXPECT_EQ(unreachable.error().message().find("\"http\""), std::string::npos) << unreachable.error();
}

}  // namespace
}  // namespace kelo::platform
