/*
 * Exercises the small tools for threads and failures: channels and one-shot replies, named
 * threads, errors made from errno, the KELO_TRY macros, KELO_VERIFY and the folders taken from the
 * environment. The threading tests pass values from a spawned thread to the test's own and tell a
 * timeout from a closed end. The macro tests use helpers that count calls and record progress,
 * which shows where a function returned. The path tests set the environment variables they depend
 * on before asking for a folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "core/util/channel.h"
#include "core/util/paths.h"
#include "core/util/thread.h"
#include "core/util/try.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

// Values queued before close are still handed out; recv comes back empty only once the channel is
// both closed and drained, which ends the loop. The running counter checks the order as well as
// the number.
TEST(Channel, DeliversInOrderAcrossThreadsAndDrainsAfterClose) {
    Channel<int> ch;
    auto t = spawn_named_thread("kelo-test-producer", [&] {
        for (int i = 0; i < 1000; ++i) ch.send(i);
        ch.close();
    });
    ASSERT_TRUE(t.has_value()) << t.error().message();
    int expected = 0;
    while (auto v = ch.recv()) EXPECT_EQ(*v, expected++);
    EXPECT_EQ(expected, 1000);
    EXPECT_FALSE(ch.send(5));
}

TEST(Channel, TimedReceiveReportsTimeoutAndClosed) {
    Channel<int> ch;
    int out = 0;
    EXPECT_EQ(ch.recv_for(1ms, out), RecvStatus::timeout);
    ch.send(7);
    ch.close();
    EXPECT_EQ(ch.recv_for(1ms, out), RecvStatus::ok);
    EXPECT_EQ(out, 7);
    // Closed is reported only now, after the value that was still queued has been taken.
    EXPECT_EQ(ch.recv_for(1ms, out), RecvStatus::closed);
}

TEST(OneShot, DroppedSenderIsClosedNotTimeout) {
    OneShot<int> reply;
    { auto s = reply.sender(); }
    int out = 0;
    // The sender went with its scope, so the wait reports closed instead of using up its second.
    EXPECT_EQ(reply.wait_for(1s, out), RecvStatus::closed);

    // A sender overwritten by another is dropped too.
    OneShot<int> replaced;
    OneShot<int> other;
    auto overwritten = replaced.sender();
    // The assignment drops the sender of replaced, the only one it had, so its waiter must learn
    // that no answer can come.
    overwritten = other.sender();
    EXPECT_EQ(replaced.wait_for(1s, out), RecvStatus::closed);

    OneShot<int> answered;
    auto t = spawn_named_thread("kelo-test-reply", [s = answered.sender()]() mutable { s.send(42); });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(answered.wait_for(5s, out), RecvStatus::ok);
    EXPECT_EQ(out, 42);
}

TEST(NamedThread, CarriesItsNameAndStack) {
    // The new thread writes its own name into this buffer, so it may be read only after the join.
    char name[32] = {};
    auto t = spawn_named_thread(
        "kelo-transcription-jobs", [&] { pthread_getname_np(pthread_self(), name, sizeof name); }, 8u << 20);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->name(), "kelo-transcription-jobs");
    t->join();
    // Linux keeps 16 bytes for a thread name with its terminator. The handle still gives the full
    // name.
    EXPECT_STREQ(name, "kelo-transcript");  // cut to 15 bytes
}

TEST(NamedThread, ImpossibleStackIsReportedWithTheName) {
    // A stack of 1 byte is below the system's minimum, so the thread is refused before its
    // function can run.
    auto t = spawn_named_thread(
        "kelo-socket", [] {}, 1);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(t.error().context(), "spawn kelo-socket thread");
    EXPECT_EQ(t.error().message(), "spawn kelo-socket thread: Invalid argument");
}

TEST(SystemFailure, KeepsTheCauseAndReadsAsTheSystemSaysIt) {
    errno = 0;
    ASSERT_LT(::open("/nonexistent/kelo/settings.json", O_RDONLY), 0);
    const Error e = Error::from_errno("open /nonexistent/kelo/settings.json", errno);
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    EXPECT_EQ(e.detail(), "No such file or directory");
    EXPECT_EQ(e.message(), "open /nonexistent/kelo/settings.json: No such file or directory");
    EXPECT_EQ(Error::from_errno("sync folder", EIO).message(), "sync folder: Input/output error");
}

// An error type of a higher layer that takes a lower layer's text.
struct LayerError {
    // Not marked explicit, so that a std::string error can turn into this type when it is
    // returned.
    LayerError(std::string t) : text("layer: " + std::move(t)) {}
    std::string text;
};

// The count goes up before the check, so failed calls are counted too.
std::expected<int, std::string> parse_digit(char c, int& calls) {
    ++calls;
    if (c < '0' || c > '9') return std::unexpected(std::string("not a digit: ") + c);
    return c - '0';
}

// Two digits into a number; `reached` tells how far the function got.
std::expected<int, LayerError> two_digits(const char* text, int& calls, int& reached) {
    reached = 0;
    KELO_TRY_ASSIGN(const int tens, parse_digit(text[0], calls));
    reached = 1;
    int ones = 0;
    KELO_TRY_ASSIGN(ones, parse_digit(text[1], calls));  // into an existing variable
    reached = 2;
    // For a two-character text, text[2] is the terminator and '0' takes its place, so the check
    // passes and still counts as a call. A third character is checked but does not change the
    // number.
    KELO_TRY(parse_digit(text[2] ? text[2] : '0', calls));  // a check whose value is not needed
    reached = 3;
    return tens * 10 + ones;
}

TEST(Try, ReturnsTheFirstErrorConvertedAndEvaluatesEachExpressionOnce) {
    struct Case {
        const char* text;
        std::expected<int, std::string> want;  // the value, or the error's text
        int calls;
        int reached;
    };
    // "4y" makes two calls and fails in the second, so reached stays at 1; "42z" passes both
    // digits and fails in the third call, at 2.
    const Case cases[] = {
        {"42", 42, 3, 3},
        {"x2", std::unexpected("layer: not a digit: x"), 1, 0},
        {"4y", std::unexpected("layer: not a digit: y"), 2, 1},
        {"42z", std::unexpected("layer: not a digit: z"), 3, 2},
    };
    for (const Case& c : cases) {
        int calls = 0;
        // two_digits never sets -1, so this value would show that it had not run.
        int reached = -1;
        auto r = two_digits(c.text, calls, reached);
        if (c.want) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text;
            EXPECT_EQ(*r, *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text, c.want.error()) << c.text;
        }
        EXPECT_EQ(calls, c.calls) << c.text;
        EXPECT_EQ(reached, c.reached) << c.text;
    }
}

TEST(Try, MovesValuesAndErrorsThatCannotBeCopied) {
    using Owned = std::expected<std::unique_ptr<int>, std::unique_ptr<std::string>>;
    // Neither side of Owned can be copied, so this compiles only if the macro moves both the value
    // and the error.
    auto pass = [](Owned in) -> Owned {
        KELO_TRY_ASSIGN(auto p, std::move(in));
        *p += 1;
        return p;
    };
    auto ok = pass(std::make_unique<int>(41));
    ASSERT_TRUE(ok);
    EXPECT_EQ(**ok, 42);
    auto bad = pass(std::unexpected(std::make_unique<std::string>("gone")));
    ASSERT_FALSE(bad);
    EXPECT_EQ(*bad.error(), "gone");

    // KELO_TRY on a named result moves only the error out, and only on the way out.
    auto check = [](Owned& in) -> std::expected<void, std::unique_ptr<std::string>> {
        KELO_TRY(in);
        return {};
    };
    // After a successful check the pointer must still be here with its 7; a macro that moved the
    // whole result would leave it null.
    Owned kept = std::make_unique<int>(7);
    EXPECT_TRUE(check(kept));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, 7);
}

TEST(VerifyDeathTest, BrokenInvariantStopsWithFileLineAndReason) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // death statement, instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int checked = 0;
    // A second evaluation of the condition would raise checked to 2, which the next line would
    // notice.
    KELO_VERIFY(++checked == 1, "evaluated once and passes");
    EXPECT_EQ(checked, 1);
    // The line number is matched as any digits, so edits above do not break the test. The text
    // must hold both the reason and the condition as written.
    EXPECT_DEATH(KELO_VERIFY(checked == 2, "a take has one owner"),
                 "util_test\\.cpp:[0-9]+: invariant broken: a take has one owner \\(checked == 2\\)");
}

TEST(Paths, FollowXdgVariablesAndIgnoreRelativeOnes) {
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(paths::data_dir(), "/tmp/xdg-data/com.fernwick.kelo");
    // A relative value is treated as if it were unset, so the folder falls back to the default
    // below HOME.
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(paths::data_dir(), "/home/someone/.local/share/com.fernwick.kelo");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(paths::logs_dir(), "/home/someone/.local/state/com.fernwick.kelo/logs");
    unsetenv("XDG_DATA_HOME");
}

TEST(Paths, AppDataDirFollowsTheSameRules) {
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    // This variant returns a wrapped result, and value() would throw if it held no folder.
    EXPECT_EQ(paths::app_data_dir().value(), "/tmp/xdg-data/com.fernwick.kelo");
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(paths::app_data_dir().value(), "/home/someone/.local/share/com.fernwick.kelo");
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kelo
