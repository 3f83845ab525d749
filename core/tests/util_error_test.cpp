/*
 * Checks how an Error is built, wrapped, printed and compared, and how a Result hands one up
 * through a function that returns early. The Error tests work on values made in place. The Result
 * test goes through two small helpers, where sum_of calls parse_digit for each character and
 * passes on its first failure unchanged. The tests share no state, so their order does not matter.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "core/util/error.h"
#include "core/util/log.h"
#include "core/util/try.h"

namespace kelo {
namespace {

TEST(Error, MessageIsTheContextThenTheDetail) {
    struct Case {
        const char* context;
        const char* detail;
        const char* message;
    };
    const Case cases[] = {
        {"could not open /x", "", "could not open /x"},
        {"could not open /x", "No such file or directory", "could not open /x: No such file or directory"},
        {"", "a lower error", "a lower error"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const Error e(ErrorKind::io, c.context, c.detail);
        EXPECT_EQ(e.message(), c.message) << c.context << " / " << c.detail;
        EXPECT_EQ(fmt::format("{}", e), c.message);
    }
}

// The old context and detail are joined into the new detail, so each wrapping adds one more outer
// part to a single chain, while the kind stays that of the first cause.
TEST(Error, WithinAddsTheOuterWordsOnceAndKeepsTheKind) {
    const Error inner(ErrorKind::not_found, "model load failed", "no file at /m.gguf");
    const Error outer = inner.within("inference failed");
    EXPECT_EQ(outer.kind(), ErrorKind::not_found);
    EXPECT_EQ(outer.context(), "inference failed");
    EXPECT_EQ(outer.detail(), "model load failed: no file at /m.gguf");
    EXPECT_EQ(outer.message(), "inference failed: model load failed: no file at /m.gguf");
    // The moved-from form gives the same value.
    EXPECT_EQ(Error(inner).within("inference failed"), outer);
    // Errors differ by kind even when their texts agree.
    EXPECT_NE(Error(ErrorKind::io, "x"), Error(ErrorKind::busy, "x"));
}

TEST(Error, FromErrnoTakesItsKindFromTheNumber) {
    struct Case {
        int errnum;
        ErrorKind kind;
    };
    const Case cases[] = {
        {ENOENT, ErrorKind::not_found},
        {EEXIST, ErrorKind::already_exists},
        {EACCES, ErrorKind::permission_denied},
        {EPERM, ErrorKind::permission_denied},
        {ENOSPC, ErrorKind::io},
        {EIO, ErrorKind::io},
        {EBUSY, ErrorKind::busy},
        {ETIMEDOUT, ErrorKind::timeout},
        {ECONNREFUSED, ErrorKind::unavailable},
        {EINVAL, ErrorKind::invalid_argument},
    };
    for (const Case& c : cases) {
        const Error e = Error::from_errno("rename /a", c.errnum);
        EXPECT_EQ(e.kind(), c.kind) << c.errnum;
        // The expected text comes from strerror itself, so the test does not depend on how the C
        // library words an errno.
        EXPECT_EQ(e.message(), std::string("rename /a: ") + std::strerror(c.errnum));
    }
}

TEST(Error, EveryKindHasItsOwnSnakeCaseName) {
    std::set<std::string_view> seen;
    // The walk relies on internal being the last enumerator and on the values running from 0
    // without gaps; a kind placed after internal would not be visited.
    for (int k = 0; k <= static_cast<int>(ErrorKind::internal); ++k) {
        const std::string_view name = kind_name(static_cast<ErrorKind>(k));
        ASSERT_FALSE(name.empty());
        for (char ch : name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_') << name;
        EXPECT_TRUE(seen.insert(name).second) << "repeated name " << name;
    }
    EXPECT_EQ(kind_name(ErrorKind::not_found), "not_found");
    EXPECT_EQ(kind_name(ErrorKind::permission_denied), "permission_denied");
}

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(ErrorKind::invalid_argument, std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_of(const char* digits) {
    int sum = 0;
    for (const char* p = digits; *p; ++p) {
        // On failure this returns from sum_of at once, so in "1x3" the 3 is never parsed and the
        // sum so far is lost.
        KELO_TRY_ASSIGN(const int d, parse_digit(*p));
        sum += d;
    }
    return sum;
}

TEST(Result, AnEarlyReturnCarriesTheKindUp) {
    const Result<int> ok = sum_of("123");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 6);
    const Result<int> bad = sum_of("1x3");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(bad.error().message(), "not a digit: x");
    // Two Results that hold values compare by value (1 + 2 against 3), and a value never equals an
    // error.
    EXPECT_EQ(sum_of("12"), sum_of("3"));
    EXPECT_NE(sum_of("12"), sum_of("x"));
}

}  // namespace
}  // namespace kelo
