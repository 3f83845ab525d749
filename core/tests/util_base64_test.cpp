// Base64: the RFC 4648 test vectors, both padding lengths, and the two
// characters where the standard alphabet differs from the URL-safe one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/base64.h"

namespace kelo {
namespace {

std::string encode(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return base64_encode({p, text.size()});
}

TEST(Base64, RfcVectorsAndPadding) {
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}})
        EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST(Base64, StandardAlphabetAndBinaryBytes) {
    // 0xfb 0xff 0xbf encodes to the two characters the alphabets disagree on.
    const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(high), "+/+/");
    const std::vector<std::uint8_t> zeros = {0, 0, 0, 0};
    EXPECT_EQ(base64_encode(zeros), "AAAAAA==");
    // Every byte value: length is 4 per started group of 3.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string text = base64_encode(all);
    EXPECT_EQ(text.size(), 344u);
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(text.substr(336), "/P3+/w==");
}

}  // namespace
}  // namespace kelo
