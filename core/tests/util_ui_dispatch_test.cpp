// The test queue behind UiDispatch: jobs wait for drain(), run in order on
// the draining thread, and a closed queue drops them unrun.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/util/channel.h"
#include "core/util/ui_dispatch.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

TEST(QueuedUiDispatch, JobsRunOnlyWhenDrainedInOrderOnTheDrainingThread) {
    QueuedUiDispatch ui;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(ui.post([&, i] {
                ran.push_back("job " + std::to_string(i));
                threads.push_back(std::this_thread::get_id());
            }));
    });
    poster.join();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(ui.pending(), 3u);

    // A job that posts another: the second runs in the same drain, after it.
    ui.post([&] {
        ran.push_back("outer");
        ui.post([&] { ran.push_back("inner"); });
    });
    EXPECT_EQ(ui.drain(), 5u);
    EXPECT_EQ(ran, (std::vector<std::string>{"job 0", "job 1", "job 2", "outer", "inner"}));
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(ui.drain(), 0u);
}

TEST(QueuedUiDispatch, ClosedQueueDropsItsJobsAndTheirRepliesClose) {
    QueuedUiDispatch ui;
    OneShot<int> answered, dropped;
    ui.post([reply = answered.sender()]() mutable { reply.send(1); });
    ui.drain();
    int out = 0;
    EXPECT_EQ(answered.wait_for(1s, out), RecvStatus::ok);
    EXPECT_EQ(out, 1);

    bool ran = false;
    ui.post([&ran, reply = dropped.sender()]() mutable {
        ran = true;
        reply.send(2);
    });
    ui.close();
    EXPECT_EQ(ui.pending(), 0u);
    EXPECT_EQ(dropped.wait_for(1s, out), RecvStatus::closed) << "the waiter learns that no answer will come";
    EXPECT_FALSE(ui.post([&ran] { ran = true; }));
    EXPECT_EQ(ui.drain(), 0u);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelo
