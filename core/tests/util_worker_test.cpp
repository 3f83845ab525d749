// The worker thread over its command channel: order, answers, a hung worker
// left behind for a fresh one, and shutdown that does not wait forever. The
// time limits are short; nothing waits on them to pass except where a worker
// is hung on purpose.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <variant>

#include "core/util/worker.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

struct Note {
    int value;
};
// Answered with the number of notes seen so far, or dropped unanswered when
// `drop` is set.
struct Count {
    OneShot<int>::Sender reply;
    bool drop = false;
};
// Blocks the worker until the test lets it go.
struct Hang {};
struct Stop {};
using Command = std::variant<Note, Count, Hang, Stop>;

// What the bodies share with the test; each body holds it, so a body left
// running after its test never touches freed memory.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> notes;
    std::vector<std::string> thread_names;
    bool released = false;
    int ended = 0;
    int stopped_by_command = 0;

    void release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
};

std::function<Worker<Command>::Body()> bodies(std::shared_ptr<Seen> seen) {
    return [seen] {
        return Worker<Command>::Body([seen](Channel<Command>& commands) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard lock(seen->mu);
                seen->thread_names.emplace_back(name);
            }
            while (auto command = commands.recv()) {
                if (auto* note = std::get_if<Note>(&*command)) {
                    std::lock_guard lock(seen->mu);
                    seen->notes.push_back(note->value);
                } else if (auto* count = std::get_if<Count>(&*command)) {
                    if (count->drop) continue;
                    std::lock_guard lock(seen->mu);
                    count->reply.send(static_cast<int>(seen->notes.size()));
                } else if (std::holds_alternative<Hang>(*command)) {
                    std::unique_lock lock(seen->mu);
                    seen->cv.wait(lock, [&] { return seen->released; });
                } else {
                    std::lock_guard lock(seen->mu);
                    ++seen->stopped_by_command;
                    break;
                }
            }
            std::lock_guard lock(seen->mu);
            ++seen->ended;
        });
    };
}

Command stop() {
    return Stop{};
}

auto count(bool drop = false) {
    return [drop](OneShot<int>::Sender reply) { return Command{Count{std::move(reply), drop}}; };
}

template <class Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

WorkerOptions options(std::chrono::milliseconds shutdown_limit = 5000ms) {
    return WorkerOptions{"kelo-test-worker", 0, shutdown_limit};
}

TEST(Worker, CommandsArriveInOrderOnTheNamedThread) {
    auto seen = std::make_shared<Seen>();
    Worker<Command> worker(options(), bodies(seen), stop);
    ASSERT_TRUE(worker.start().has_value());
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(worker.send(Note{i}).has_value());
    // The answer comes after every note sent before the question.
    EXPECT_EQ(worker.ask<int>(count(), 5s).value_or(-1), 200);
    ASSERT_TRUE(worker.start().has_value());  // a running worker is kept
    EXPECT_EQ(worker.ask<int>(count(), 5s).value_or(-1), 200);

    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->notes.size(), 200u);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(seen->notes[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(seen->thread_names, std::vector<std::string>{"kelo-test-worke"});  // 15 bytes kept
}

TEST(Worker, FailuresSayWhetherTheWorkerWasNeverStartedHasEndedOrDroppedTheQuestion) {
    auto seen = std::make_shared<Seen>();
    Worker<Command> worker(options(), bodies(seen), stop);
    EXPECT_EQ(worker.send(Note{1}).error(), Error(ErrorKind::unavailable, "worker not started"));
    EXPECT_EQ(worker.ask<int>(count(), 5s).error(), Error(ErrorKind::unavailable, "worker not started"));

    ASSERT_TRUE(worker.start().has_value());
    EXPECT_EQ(worker.ask<int>(count(true), 5s).error().kind(), ErrorKind::cancelled);

    // A body that ends closes its channel.
    ASSERT_TRUE(worker.send(Stop{}).has_value());
    ASSERT_TRUE(eventually([&] { return !worker.send(Note{2}).has_value(); }));
    EXPECT_EQ(worker.send(Note{3}).error(), Error(ErrorKind::unavailable, "worker is gone"));
    EXPECT_EQ(worker.ask<int>(count(), 5s).error(), Error(ErrorKind::unavailable, "worker is gone"));

    // The next start joins it and begins afresh.
    ASSERT_TRUE(worker.start().has_value());
    EXPECT_EQ(worker.ask<int>(count(), 5s).value_or(-1), 0);
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->thread_names.size(), 2u);
}

TEST(Worker, HungWorkerIsLeftBehindAndAFreshOneAnswers) {
    auto seen = std::make_shared<Seen>();
    Worker<Command> worker(options(), bodies(seen), stop);
    ASSERT_TRUE(worker.start().has_value());
    ASSERT_TRUE(worker.send(Hang{}).has_value());
    EXPECT_EQ(worker.ask<int>(count(), 20ms).error().kind(), ErrorKind::timeout);
    EXPECT_EQ(worker.abandoned(), 1u);
    EXPECT_EQ(worker.send(Note{1}).error().context(), "worker not started") << "no one answers until a start";

    ASSERT_TRUE(worker.start().has_value());
    ASSERT_TRUE(worker.send(Note{7}).has_value());
    EXPECT_EQ(worker.ask<int>(count(), 5s).value_or(-1), 1) << "the fresh worker answers";
    EXPECT_EQ(worker.abandoned(), 1u) << "still hung";

    // Let go, the abandoned worker serves its queue, meets the stop it was
    // sent and ends; a later start joins it.
    seen->release();
    ASSERT_TRUE(eventually([&] {
        EXPECT_TRUE(worker.start().has_value());
        return worker.abandoned() == 0;
    }));
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->stopped_by_command, 1);
    EXPECT_EQ(seen->ended, 1);
}

TEST(Worker, ShutdownWaitsForWorkersThatEndAndLeavesAHungOneBehind) {
    auto seen = std::make_shared<Seen>();
    {
        // Told to stop by its command, or by the closed channel when it has none.
        Worker<Command> with_stop(options(), bodies(seen), stop);
        Worker<Command> without_stop(options(), bodies(seen));
        ASSERT_TRUE(with_stop.start().has_value());
        ASSERT_TRUE(without_stop.start().has_value());
        EXPECT_EQ(with_stop.shutdown(), 0u);
        EXPECT_EQ(without_stop.shutdown(), 0u);
        std::lock_guard lock(seen->mu);
        EXPECT_EQ(seen->ended, 2) << "shutdown returns once the bodies have ended";
        EXPECT_EQ(seen->stopped_by_command, 1);
    }

    Worker<Command> hung(options(20ms), bodies(seen), stop);
    ASSERT_TRUE(hung.start().has_value());
    ASSERT_TRUE(hung.send(Hang{}).has_value());
    EXPECT_EQ(hung.shutdown(), 1u);
    EXPECT_EQ(hung.send(Note{1}).error().context(), "worker not started");
    // The worker left behind ends on its own once let go.
    seen->release();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mu);
        return seen->ended == 3;
    }));
}

}  // namespace
}  // namespace kelo
