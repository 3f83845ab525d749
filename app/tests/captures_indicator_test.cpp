// The indicator's elapsed-time text and ticks, the live meter's pacing and
// peak-hold, and the tray's capture entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/captures/indicator.h"
#include "app/captures/start.h"
#include "support/capture_fixture.h"

namespace kelo {
namespace {

using nlohmann::json;

// Seconds are cut, not rounded: 7,999 ms reads 0:07. The hours field first appears at 3,600,000
// ms, and hours never roll over into days. The largest 32-bit value still fits: 4,294,967,295 ms
// is 4,294,967 whole seconds, or 1193 h, 2 min and 47 s.
TEST(CaptureIndicatorTest, ElapsedTimeText) {
    struct Case {
        std::uint32_t ms;
        std::string text;
    };
    for (const Case& c : {Case{0, "0:00"}, Case{7'999, "0:07"}, Case{61'000, "1:01"},
                          Case{3'599'999, "59:59"}, Case{3'600'000, "1:00:00"}, Case{3'725'000, "1:02:05"},
                          Case{97'200'000, "27:00:00"}, Case{4'294'967'295u, "1193:02:47"}})
        EXPECT_EQ(captures::format_elapsed(c.ms), c.text) << c.ms;
}

// A tick returns true only while a capture runs and the flag it is given is still set. The three
// false results below each take away one of these conditions.
TEST(CaptureIndicatorTest, ATickShowsTheTimeAndSendsTheStatusUntilTheCaptureStops) {
    auto clock = std::make_shared<ManualClock>(10'000'000);
    auto profile = testing::capture_profile("p", {testing::mic_source()});
    testing::CaptureApp a({profile}, std::nullopt, clock);
    std::atomic<bool> flag{true};
    EXPECT_FALSE(captures::indicator_tick(a.app, flag));  // nothing records

    auto started = captures::begin_capture(a.app, true, std::nullopt, profile);
    ASSERT_TRUE(started) << started.error();
    // The capture's own indicator thread ticks at once and then each second:
    // its first tick (after the start's status) is let through before the
    // clock moves, so later ticks of either kind read the moved clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline uses the real steady clock, because the capture's thread runs in real time
    // while the manual clock stands still. Two statuses are awaited: one from the start and one
    // from the thread's first tick.
    while (a.named("capture-status").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(a.named("capture-status").size(), 2u);
    // 61,500 ms shows as 1:01 in the title, while the status payload keeps the full millisecond
    // count.
    clock->advance(std::chrono::milliseconds(61'500));
    // Statuses sent before the advance carry the earlier time and would fail the payload
    // comparison below.
    a.events->clear();
    ASSERT_TRUE(captures::indicator_tick(a.app, flag));
    EXPECT_EQ(a.tray->menu().title, "● 1:01");
    EXPECT_EQ(a.tray->menu().entries.front().label, "Stop recording");
    // A second-later tick of the thread reports the same stopped clock.
    const auto sent = a.named("capture-status");
    // A lower bound, since the thread may add a tick of its own after the clear.
    ASSERT_GE(sent.size(), 1u);
    for (const auto& status : sent)
        EXPECT_EQ(status.payload, (captures::CaptureStatus{*started->id, 61'500, std::nullopt}).json());

    // The capture still records here, so the cleared flag alone makes the tick return false.
    std::atomic<bool> cleared{false};
    EXPECT_FALSE(captures::indicator_tick(a.app, cleared));

    // The stop ends the thread and the title is back before it returns.
    ASSERT_TRUE(captures::end_capture(a.app));
    EXPECT_EQ(a.tray->menu().title, std::nullopt);
    EXPECT_EQ(a.tray->menu().entries.front().label, "Start recording");
    // The flag is still true; the ended capture is what makes this tick return false.
    EXPECT_FALSE(captures::indicator_tick(a.app, flag));
}

class LiveMeterTest : public ::testing::Test {
protected:
    LiveMeterTest() : events(testing::MeterWindows::install(app)) {}
    captures::LevelFrame frame(float v) {
        captures::LevelFrame f;
        f.fill(v);
        return f;
    }
    // The frame numbers (from 1) after which an event went out.
    std::vector<int> feed(int frames, std::chrono::milliseconds every) {
        std::vector<int> after;
        for (int i = 1; i <= frames; ++i) {
            // The clock moves before the frame, so on a fresh fixture the first frame arrives one
            // interval after the meter was built.
            clock->advance(every);
            // Sends are found by comparing the event count around the call, so a frame is listed
            // once however many events it caused.
            const std::size_t before = events->named("main-live-meter").size();
            meter.on_frame(frame(0.5f));
            if (events->named("main-live-meter").size() > before) after.push_back(i);
        }
        return after;
    }

    // Members are built in declaration order: the app must exist before the constructor installs
    // the windows in it, and the meter comes last because it takes both the app and the clock.
    AppHandle app = std::make_shared<AppStates>();
    std::shared_ptr<testing::MeterWindows> events;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    captures::LiveMeter meter{app, clock};
};

// The expected frames fit a fixed 16 ms grid: 16, 32, 48, 64 and 80 ms are first reached by the
// frames at 20, 40, 50, 70 and 80 ms. Restarting the wait at each send would give frames 2, 4, 6
// and 8 instead.
TEST_F(LiveMeterTest, FramesEveryTenMillisecondsSendAfterTheSecondFourthAndFifth) {
    EXPECT_EQ(feed(8, std::chrono::milliseconds(10)), (std::vector<int>{2, 4, 5, 7, 8}));
    const auto sent = events->named("main-live-meter");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].window, "main");
    EXPECT_EQ(sent[0].payload["kind"], "capture");
    ASSERT_EQ(sent[0].payload["samples"].size(), 101u);
    EXPECT_FLOAT_EQ(sent[0].payload["samples"][50].get<float>(), 0.5f);
}

TEST_F(LiveMeterTest, FramesEveryFortyMillisecondsSendEachTime) {
    EXPECT_EQ(feed(4, std::chrono::milliseconds(40)), (std::vector<int>{1, 2, 3, 4}));
}

// Two frames are folded into one event, slot by slot. NaN is tried in both orders: before a real
// level in slot 2 and after one in slot 3, and the real level must win both times.
TEST_F(LiveMeterTest, SlotsHoldTheLoudestClampedLevelOfEverySource) {
    auto f = frame(0.0f);
    f[0] = -0.2f;
    f[1] = 1.7f;
    f[2] = std::nanf("");
    f[3] = 0.3f;
    clock->advance(std::chrono::milliseconds(5));
    meter.on_frame(f);
    auto other = frame(0.1f);  // a second source's frame
    other[2] = 0.4f;
    other[3] = std::nanf("");
    // 5 ms was too early to send; at 17 ms the event is due and carries the peaks of both frames.
    clock->advance(std::chrono::milliseconds(12));
    meter.on_frame(other);
    const auto sent = events->named("main-live-meter");
    ASSERT_EQ(sent.size(), 1u);
    const json& s = sent[0].payload["samples"];
    EXPECT_FLOAT_EQ(s[0].get<float>(), 0.1f);
    EXPECT_FLOAT_EQ(s[1].get<float>(), 1.0f);
    EXPECT_FLOAT_EQ(s[2].get<float>(), 0.4f);  // the NaN changed nothing
    EXPECT_FLOAT_EQ(s[3].get<float>(), 0.3f);
    EXPECT_FLOAT_EQ(s[100].get<float>(), 0.1f);

    // After an event the slots start from zero again.
    clock->advance(std::chrono::milliseconds(16));
    // A silent frame exposes leftovers: if the held peak survived the send, slot 1 would still
    // read 1.0.
    meter.on_frame(frame(0.0f));
    EXPECT_FLOAT_EQ(events->named("main-live-meter").back().payload["samples"][1].get<float>(), 0.0f);
}

TEST_F(LiveMeterTest, NothingGoesOutWhileTheMainWindowIsClosed) {
    events->main_open = false;
    EXPECT_TRUE(feed(6, std::chrono::milliseconds(20)).empty());
    events->main_open = true;
    // The state kept folding and resetting: the next frame alone decides.
    EXPECT_EQ(feed(1, std::chrono::milliseconds(20)), std::vector<int>{1});
}

TEST(LiveMeterSendTest, AFrameGoesOutOnlyWithBothTheWindowHostAndTheSink) {
    auto ports = std::make_shared<testing::MeterWindows>();
    captures::LevelFrame f;
    f.fill(0.25f);
    // Either pointer may be null, and the call then sends nothing. One test object fills both
    // roles, so an event sent through either would show up in its list.
    captures::emit_main_live_meter(nullptr, ports.get(), "capture", f);
    captures::emit_main_live_meter(ports.get(), nullptr, "capture", f);
    EXPECT_TRUE(ports->named("main-live-meter").empty());
    captures::emit_main_live_meter(ports.get(), ports.get(), "capture", f);
    const auto sent = ports->named("main-live-meter");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, dictation::kMainWindow);
    EXPECT_EQ(sent[0].payload["kind"], "capture");
    ASSERT_EQ(sent[0].payload["samples"].size(), captures::kMeterSlots);
    EXPECT_FLOAT_EQ(sent[0].payload["samples"][100].get<float>(), 0.25f);
}

TEST(CaptureTrayTest, EntriesFollowTheCaptureAndTheOfferBlockRemovesOnlyItsOwnRows) {
    testing::CaptureApp a;
    auto labels = [&] {
        std::vector<std::string> out;
        // Rows without an id become a dash, so the comparison at the end also covers where they
        // stand.
        for (const auto& e : a.tray->menu().entries) out.push_back(e.id.empty() ? "—" : e.id);
        return out;
    };
    const auto fixed = labels();
    tray::set_chosen_profile(a.tray.get(), std::string("Team call"));
    auto menu = a.tray->menu();
    EXPECT_EQ(menu.entries[0].label, "Start recording with Team call");
    EXPECT_TRUE(menu.entries[1].enabled);

    // A title text stands for a running capture: the first entry turns into the stop command even
    // though a profile is chosen, and the second is disabled. Passing no text below means idle.
    tray::refresh_capture_entries(a.tray.get(), std::string("● 0:03"));
    menu = a.tray->menu();
    EXPECT_EQ(menu.title, "● 0:03");
    EXPECT_EQ(menu.entries[0].label, "Stop recording");
    EXPECT_FALSE(menu.entries[1].enabled);

    // A prompt's offer: three rows after the separator, the title mark while idle.
    auto record = a.tray->record_state();
    // The number 7 and the app id both go into the ids of the accept and decline rows, which ties
    // a click to this one offer.
    record.detected = {tray::DetectedState::Kind::Prompt, "org.zoom", "Zoom", "Calls", 7, true};
    a.tray->set_record_state(record);
    tray::refresh_capture_entries(a.tray.get(), std::nullopt);
    menu = a.tray->menu();
    EXPECT_EQ(menu.title, "◌");
    EXPECT_EQ(menu.entries.size(), fixed.size() + 4);
    EXPECT_EQ(menu.entries[3].label, "Zoom is playing audio");
    EXPECT_EQ(menu.entries[4].id, "accept-detected-capture:7:org.zoom");
    EXPECT_EQ(menu.entries[4].label, "Record Zoom with Calls");
    EXPECT_EQ(menu.entries[5].id, "decline-detected-capture:7:org.zoom");

    // A later playing offer replaces the actions; its absence removes the block.
    record.detected = {tray::DetectedState::Kind::Playing, "org.meet", "Meet", "Calls", 0, false};
    a.tray->set_record_state(record);
    tray::refresh_capture_entries(a.tray.get(), std::nullopt);
    menu = a.tray->menu();
    EXPECT_EQ(menu.title, std::nullopt);
    // One row fewer than for the prompt: a single record action replaces accept and decline, and
    // its id carries the app id without a number.
    EXPECT_EQ(menu.entries.size(), fixed.size() + 3);
    EXPECT_EQ(menu.entries[4].id, "record-playing-capture:org.meet");
    record.detected = {};
    a.tray->set_record_state(record);
    tray::refresh_capture_entries(a.tray.get(), std::nullopt);
    EXPECT_EQ(labels(), fixed);
    // The fake tray is compared only after the queued UI work has run.
    a.ui->drain();
    EXPECT_EQ(a.fake_tray->menu(), a.tray->menu());
}

}  // namespace
}  // namespace kelo
