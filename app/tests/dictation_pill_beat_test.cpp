// The end of a passing word in the pill: the timer acts only when the hold
// counter still holds the value it captured, moves it on by one, and shows
// the session's state (hidden for idle, the session's word otherwise).
#include <gtest/gtest.h>

#include "app/dictation/results.h"
#include "support/dictation_fixture.h"

namespace kelo {
namespace {

using recorder::SessionState;

TEST(PillBeat, TheCounterDecidesWhetherTheStateIsSentAgain) {
    struct Case {
        const char* what;
        std::uint64_t counter;  // when the timer wakes
        std::uint64_t captured;
        bool take_running;
        std::uint64_t after;
        std::optional<std::string> word;  // the last "pill-state" to the pill
    };
    const Case cases[] = {
        {"matching, idle", 1, 1, false, 2, "idle"},
        {"matching, a take under way", 5, 5, true, 6, "armed"},
        {"a newer word shown since", 3, 1, false, 3, std::nullopt},
        {"a state moved an odd value on", 2, 1, false, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::DictationApp fx;
        fx.windows->windows["pill"].visible = true;
        if (c.take_running) {
            std::lock_guard lock(fx.rec().mutex);
            ASSERT_TRUE(fx.rec().recorder.toggle(false));
        }
        fx.loading->value = c.counter;
        fx.events->clear();
        int slept = 0;
        fx.clock->on_sleep = [&](Clock::Duration) { ++slept; };
        dictation::resend_state_after(fx.flash_parts(), std::chrono::milliseconds(1200), c.captured);
        EXPECT_EQ(slept, 1);
        EXPECT_EQ(fx.loading->value.load(), c.after);
        std::vector<testing::SentEvent> sent;
        for (const auto& e : fx.events->named("pill-state"))
            if (e.window == "pill") sent.push_back(e);
        if (!c.word) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().payload, *c.word);
        fx.ui->drain();
        EXPECT_EQ(fx.windows->visible("pill"), c.take_running);
    }
}

TEST(PillBeat, AZeroDurationActsAtOnceAndAMissingCounterChangesNothing) {
    testing::DictationApp fx;
    int slept = 0;
    fx.clock->on_sleep = [&](Clock::Duration) { ++slept; };
    fx.loading->value = 7;
    dictation::resend_state_after(fx.flash_parts(), std::chrono::nanoseconds::zero(), 7);
    EXPECT_EQ(slept, 0);
    EXPECT_EQ(fx.loading->value.load(), 8u);

    // The pill is there to show the state, but no counter says it may.
    fx.events->clear();
    dictation::FlashParts no_counter = fx.flash_parts();
    no_counter.loading = nullptr;
    dictation::resend_state_after(no_counter, std::chrono::nanoseconds::zero(), 1);
    EXPECT_TRUE(fx.events->sent().empty());
}

}  // namespace
}  // namespace kelo
