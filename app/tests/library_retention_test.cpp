// The retention sweep and its daily worker: no sweep while storing is off or
// the library is moving or moved, the summary's counts, and a worker whose
// day passes on a clock the test moves and whose shutdown ends its wait.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelo
