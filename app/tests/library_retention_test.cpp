// The retention sweep and its daily worker: no sweep while storing is off or
// the library is moving or moved, the summary's counts, a worker whose day
// passes on a clock the test moves and whose shutdown ends its wait, and
// passes on a wall clock that jumps ahead or falls behind.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/library/held_retention.h"
#include "app/library/retention.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"

namespace kelo {
namespace {

RetentionPolicy drop_everything() {
    RetentionPolicy p;
    p.transcripts.dictations = RetentionValue::never();
    p.audio.dictations = RetentionValue::never();
    return p;
}

TEST(LibraryRetention, NoSweepUnlessStoringIsOnAndNothingMoves) {
    enum class State { Off, Moving, Moved, Ready };
    for (State state : {State::Off, State::Moving, State::Moved, State::Ready}) {
        testing::LibraryApp a;
        a.add_dictation(160, "words");
        a.slot->set_retention(drop_everything());
        if (state == State::Off) a.slot->open(false);
        if (state == State::Moving) a.slot->mark_relocating();
        if (state == State::Moved) a.slot->mark_relocated(a.dir.root / "new");
        retention::sweep_if_ready(*a.slot);
        const auto left = a.vault->list_recordings({}, 10, false).value();
        EXPECT_EQ(left.empty(), state == State::Ready) << static_cast<int>(state);
    }
}

TEST(LibraryRetention, TheSummaryCountsWholeItemsTranscriptsAndAudio) {
    const std::vector<PurgeItem> plan = {{"a", PurgeKind::Item},        {"b", PurgeKind::Audio},
                                         {"c", PurgeKind::Transcripts}, {"d", PurgeKind::Audio},
                                         {"e", PurgeKind::Item},        {"f", PurgeKind::Audio}};
    EXPECT_EQ(library::retention_summary(plan),
              "vault retention purged 2 recording(s), dropped 1 transcript(s), and dropped the audio of 3");
    testing::LibraryApp a;
    a.add_dictation(160, "words");
    testing::LogCapture logs;
    library::run_retention(*a.vault, RetentionPolicy{});  // nothing due: nothing logged
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("vault retention"), std::string::npos) << m;
    library::run_retention(*a.vault, drop_everything());
    bool logged = false;
    for (const auto& m : logs.messages()) logged |= m.starts_with("vault retention purged ");
    EXPECT_TRUE(logged);
}

TEST(LibraryRetention, TheWorkerSweepsOnceADayAndEndsAtShutdown) {
    testing::LibraryApp a;
    a.add_dictation(160, "words");
    a.slot->set_retention(drop_everything());
    auto clock = std::make_shared<ManualClock>();
    retention::RetentionWorker worker(a.slot, clock);
    ASSERT_TRUE(worker.start());
    clock->advance(std::chrono::hours(23));
    worker.nudge();
    a.add_dictation(160, "second");
    // A day has not passed: both are still there after the nudge is served.
    worker.nudge();
    EXPECT_EQ(a.vault->list_recordings({}, 10, false).value().size(), 2u);
    clock->advance(std::chrono::hours(1));
    worker.nudge();
    testing::wait_for([&] { return a.vault->list_recordings({}, 10, false).value().empty(); });
    worker.shutdown();  // returns at once: the day-long wait ends with the channel
}

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kMinute = 60'000;

std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool logged(const testing::LogCapture& logs, std::string_view start) {
    for (const auto& m : logs.messages())
        if (m.starts_with(start)) return true;
    return false;
}

// Dictations keep their text for 14 days and their audio for 3.
RetentionPolicy two_weeks_of_text_three_days_of_audio() {
    RetentionPolicy p;
    p.transcripts.dictations = RetentionValue::days(14);
    p.audio.dictations = RetentionValue::days(3);
    return p;
}

struct Kept {
    bool row;
    bool audio;
};
Kept kept(testing::LibraryApp& a, const std::string& id) {
    auto entry = a.vault->get_recording(id).value();
    if (!entry) return {false, false};
    return {true, a.vault->audio_exists(entry->recording.audio_filepath)};
}

TEST(LibraryRetention, AClockThatJumpedAheadRemovesNothingItAloneMadeDue) {
    testing::LibraryApp a;
    const RetentionPolicy policy = two_weeks_of_text_three_days_of_audio();
    const std::int64_t today = wall_now() + 2 * kDay;  // after the fixture's own opening pass
    const std::string one = a.add_dictation(160, "one", today - 1 * kDay);
    const std::string two = a.add_dictation(160, "two", today - 2 * kDay);
    const std::string eight = a.add_dictation(160, "eight", today - 8 * kDay);
    // Yesterday's pass, on a clock that was right: the eight-day-old take's
    // audio was due.
    library::run_retention(*a.vault, policy, today - kDay);
    EXPECT_FALSE(kept(a, eight).audio);

    {
        testing::LogCapture logs;
        library::run_retention(*a.vault, policy, today + 3 * kDay);  // started with the clock 3 days ahead
        EXPECT_TRUE(logged(logs, "vault retention held back 2 item(s)"));
        EXPECT_FALSE(logged(logs, "vault retention purged"));
    }
    for (const auto& id : {one, two}) {
        EXPECT_TRUE(kept(a, id).row);
        EXPECT_TRUE(kept(a, id).audio) << id;
    }
    EXPECT_TRUE(kept(a, eight).row);

    // The clock put right; a day later the pass removes exactly the plan.
    library::run_retention(*a.vault, policy, today + kHour);
    EXPECT_TRUE(kept(a, two).audio);
    const std::int64_t tomorrow = today + kDay + kHour;
    std::vector<PurgeItem> planned;
    {
        auto guard = a.vault->lock();
        planned = a.vault->plan_retention(guard, policy, tomorrow).value();
    }
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].id, two);
    library::run_retention(*a.vault, policy, tomorrow);
    EXPECT_FALSE(kept(a, two).audio);
    EXPECT_TRUE(kept(a, two).row);
    EXPECT_TRUE(kept(a, one).audio);
    EXPECT_TRUE(kept(a, eight).row);
}

TEST(LibraryRetention, TakesStampedByAClockThatWasBehindWaitForAConfirmedPreview) {
    testing::LibraryApp a;
    const RetentionPolicy policy = two_weeks_of_text_three_days_of_audio();
    const std::int64_t today = wall_now();
    const std::string before = a.add_dictation(160, "before", today - kDay);
    library::run_retention(*a.vault, policy, today);

    // The clock falls 20 days behind: no pass removes anything meanwhile.
    const std::int64_t behind = today - 20 * kDay;
    {
        testing::LogCapture logs;
        library::run_retention(*a.vault, policy, behind + kHour);
        EXPECT_TRUE(logged(logs, "vault retention paused: "));
    }
    const std::string first = a.add_dictation(160, "first", behind + 2 * kHour);
    const std::string second = a.add_dictation(160, "second", behind + 3 * kHour);
    library::run_retention(*a.vault, policy, behind + 4 * kHour);

    // The clock put right: the takes look 20 days old, but stay.
    {
        testing::LogCapture logs;
        library::run_retention(*a.vault, policy, today + kHour);
        EXPECT_TRUE(logged(logs, "vault retention held back 2 item(s)"));
    }
    for (const auto& id : {before, first, second}) {
        EXPECT_TRUE(kept(a, id).row) << id;
        EXPECT_TRUE(kept(a, id).audio) << id;
    }
    // They go once the user confirms the plan the preview showed.
    RetentionPreview preview;
    {
        auto guard = a.vault->lock();
        preview = retention::plan_summary(a.vault->plan_retention(guard, policy, wall_now()).value());
    }
    EXPECT_EQ(preview.items, 2u);
    auto applied = library::VaultSlot::apply_retention_plan(preview.plan_id, policy, *a.vault);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_FALSE(kept(a, first).row);
    EXPECT_FALSE(kept(a, second).row);
    EXPECT_TRUE(kept(a, before).audio);
}

// A library whose last trusted pass was nine days ago, with one take whose
// audio only those nine days made due and one a day old; the slot tells
// what it holds back into `told`.
struct JumpedClock {
    testing::LibraryApp a;
    const RetentionPolicy policy = two_weeks_of_text_three_days_of_audio();
    const std::int64_t now = wall_now();
    std::vector<library::HeldRetention> told;
    std::string old_take, fresh_take;

    JumpedClock() {
        a.slot->set_retention(policy);
        a.slot->set_retention_teller([this](const library::HeldRetention& h) { told.push_back(h); });
        old_take = a.add_dictation(160, "old", now - 9 * kDay);
        library::run_retention(*a.vault, policy, now - 9 * kDay + kHour);
        fresh_take = a.add_dictation(160, "fresh", now - kDay);
    }
    void pass(std::int64_t at) { a.slot->note_retention(library::run_retention(*a.vault, policy, at)); }
    nlohmann::json held() { return nlohmann::json::parse(library::held_retention(*a.slot).value()); }
};

TEST(LibraryRetention, WhatTheClockAloneMadeDueIsToldOnceAndKeptWhenTheUserDeclines) {
    JumpedClock c;
    c.pass(c.now);
    c.pass(c.now + kMinute);  // the same held set again: not told twice
    ASSERT_EQ(c.told.size(), 1u);
    EXPECT_EQ(c.told[0].held, 1u);
    EXPECT_EQ(c.told[0].preview.audio, 1u);
    EXPECT_NEAR(double(c.told[0].moved_ms) / kDay, 9.0, 0.1);
    EXPECT_TRUE(kept(c.a, c.old_take).audio);
    const auto shown = c.held();
    ASSERT_TRUE(shown.is_object()) << shown;
    EXPECT_EQ(shown["preview"]["audio"], 1);
    EXPECT_EQ(shown["held"], 1);

    // A plan id other than the one shown keeps nothing and says what changed.
    const auto stale = nlohmann::json::parse(library::keep_held_retention(*c.a.slot, "1:x:a").value());
    EXPECT_EQ(stale["kind"], "changed");
    EXPECT_EQ(stale["preview"]["plan_id"], shown["preview"]["plan_id"]);
    const auto kept_all = nlohmann::json::parse(
        library::keep_held_retention(*c.a.slot, shown["preview"]["plan_id"].get<std::string>()).value());
    EXPECT_EQ(kept_all["kind"], "kept");
    EXPECT_TRUE(c.held().is_null());

    // Later passes, a day apart on a clock the library trusts again, neither
    // remove nor ask about what was kept, and remove exactly what falls due.
    c.pass(c.now + kHour);
    c.pass(c.now + 25 * kHour);
    EXPECT_TRUE(kept(c.a, c.old_take).audio);
    EXPECT_TRUE(kept(c.a, c.fresh_take).audio);
    c.pass(c.now + 2 * kDay + kHour);  // the day-old take's audio is three days old now
    EXPECT_FALSE(kept(c.a, c.fresh_take).audio);
    EXPECT_TRUE(kept(c.a, c.fresh_take).row);
    EXPECT_TRUE(kept(c.a, c.old_take).audio);
    EXPECT_EQ(c.told.size(), 1u);
}

TEST(LibraryRetention, WhatTheClockAloneMadeDueGoesOnlyWithTheConfirmedPlan) {
    JumpedClock c;
    c.pass(c.now);
    ASSERT_EQ(c.told.size(), 1u);
    const auto shown = c.held();
    ASSERT_TRUE(shown.is_object()) << shown;
    const auto stale = nlohmann::json::parse(library::confirm_held_retention(*c.a.slot, "").value());
    EXPECT_EQ(stale["kind"], "changed");
    EXPECT_TRUE(kept(c.a, c.old_take).audio);

    const auto applied = nlohmann::json::parse(
        library::confirm_held_retention(*c.a.slot, shown["preview"]["plan_id"].get<std::string>()).value());
    EXPECT_EQ(applied["kind"], "applied");
    EXPECT_FALSE(kept(c.a, c.old_take).audio);
    EXPECT_TRUE(kept(c.a, c.old_take).row);
    EXPECT_TRUE(kept(c.a, c.fresh_take).audio);
    EXPECT_TRUE(c.held().is_null());
    // The confirmed clock is trusted: the next pass holds nothing and asks nothing.
    c.pass(c.now + kHour);
    EXPECT_EQ(c.told.size(), 1u);
}

}  // namespace
}  // namespace kelo
