#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/util/channel.h"
#include "core/util/paths.h"
#include "core/util/thread.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAcrossThreadsAndDrainsAfterClose) {
    Channel<int> ch;
    auto t = spawn_named_thread("kelo-test-producer", [&] {
        for (int i = 0; i < 1000; ++i) ch.send(i);
        ch.close();
    });
    ASSERT_TRUE(t.has_value()) << t.error();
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
    EXPECT_EQ(ch.recv_for(1ms, out), RecvStatus::closed);
}

TEST(OneShot, DroppedSenderIsClosedNotTimeout) {
    OneShot<int> reply;
    { auto s = reply.sender(); }
    int out = 0;
    EXPECT_EQ(reply.wait_for(1s, out), RecvStatus::closed);

    // A sender overwritten by another is dropped too.
    OneShot<int> replaced;
    OneShot<int> other;
    auto overwritten = replaced.sender();
    overwritten = other.sender();
    EXPECT_EQ(replaced.wait_for(1s, out), RecvStatus::closed);

    OneShot<int> answered;
    auto t = spawn_named_thread("kelo-test-reply", [s = answered.sender()]() mutable { s.send(42); });
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(answered.wait_for(5s, out), RecvStatus::ok);
    EXPECT_EQ(out, 42);
}

TEST(NamedThread, CarriesItsNameAndStack) {
    char name[32] = {};
    auto t = spawn_named_thread("kelo-transcription-jobs", [&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
    }, 8u << 20);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->name(), "kelo-transcription-jobs");
    t->join();
    EXPECT_STREQ(name, "kelo-transcript");  // cut to 15 bytes
}

TEST(NamedThread, ImpossibleStackIsReportedWithTheName) {
    auto t = spawn_named_thread("kelo-socket", [] {}, 1);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().rfind("spawn kelo-socket thread: ", 0), 0u) << t.error();
}

TEST(Paths, FollowXdgVariablesAndIgnoreRelativeOnes) {
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(paths::data_dir(), "/tmp/xdg-data/com.fernwick.kelo");
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(paths::data_dir(), "/home/someone/.local/share/com.fernwick.kelo");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(paths::logs_dir(), "/home/someone/.local/state/com.fernwick.kelo/logs");
    unsetenv("XDG_DATA_HOME");
}

TEST(Paths, AppDataDirFollowsTheSameRules) {
    setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(paths::app_data_dir().value(), "/tmp/xdg-data/com.fernwick.kelo");
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(paths::app_data_dir().value(), "/home/someone/.local/share/com.fernwick.kelo");
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kelo
