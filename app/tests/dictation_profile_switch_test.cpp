// Profile switching: now or queued until the take ends, the chord and tray
// paths, the switch flags, and a switch that could not be saved.
#include <gtest/gtest.h>

#include "app/dictation/apply_profile.h"
#include "app/dictation/profile_switch.h"
#include "support/dictation_fixture.h"

namespace kelo {
namespace {

using dictation::LaneMessage;
using dictation::SwitchAnswer;
using recorder::DictationCommand;
using recorder::SessionState;

// Extends the shared fixture with the pieces a switch touches: the command lane, the queued switch
// and the tray entries. The test keeps the lane's receiving end, so commands sent by the code pile
// up there and can be counted. Each block builds a fresh one, but the g_ flags are process-wide
// and carry over from block to block.
struct SwitchApp : testing::DictationApp {
    SwitchApp() {
        auto [tx, rx] = dictation::make_channel<LaneMessage>();
        lane = std::move(rx);
        app->manage(std::make_shared<dictation::DictationLane>(std::move(tx)));
        // The app and the test share this one object, so pending() reads what the code under test
        // wrote.
        app->manage(queue);
        app->manage(std::make_shared<dictation::TrayProfileEntries>(
            dictation::TrayProfileEntries{[this] { ++renders; }}));
    }
    // Queues 1600 samples for the capture to hand out, then toggles the idle recorder into a take.
    // The recorder's mutex is released on return, so the code under test can lock it. The ASSERT
    // ends only this helper, not the calling test.
    void start_recording() {
        std::lock_guard lock(rec().mutex);
        capture->takes.push_back(std::vector<float>(1600, 0.1f));
        ASSERT_TRUE(rec().recorder.handle(DictationCommand::Toggle{}).has_value());
    }
    // Nothing here delivers the finished take, so the session stays in transcribing for the rest
    // of the block.
    void start_transcribing() {
        start_recording();
        std::lock_guard lock(rec().mutex);
        ASSERT_TRUE(rec().recorder.finish_recording(false).has_value());
    }
    std::optional<std::string> pending() {
        std::lock_guard lock(queue->mutex);
        return queue->pending;
    }
    // Drains the lane while counting: messages of other kinds are dropped, and a second call sees
    // only what arrived since the first.
    std::size_t toggles() {
        std::size_t n = 0;
        while (auto m = lane.try_recv())
            if (auto* c = std::get_if<LaneMessage::Command>(&m->kind))
                n += std::holds_alternative<DictationCommand::Toggle>(c->command.kind);
        return n;
    }
    std::string active() { return settings->snapshot().active_profile_id; }

    dictation::Receiver<LaneMessage> lane;
    std::shared_ptr<dictation::QueuedProfileSwitch> queue =
        std::make_shared<dictation::QueuedProfileSwitch>();
    // Not atomic, so read it only when no other thread can be rendering.
    int renders = 0;
};

TEST(DictationProfileSwitch, RequestsAreAnsweredByTheSession) {
    {
        SwitchApp fx;  // idle
        // SwitchNow only tells the caller to do the switch itself; the request has changed nothing
        // in the queue.
        EXPECT_EQ(dictation::request_profile_switch(fx.app, "notes"), SwitchAnswer::SwitchNow);
        EXPECT_FALSE(fx.pending());
    }
    {
        SwitchApp fx;  // unknown profile
        // The answer follows from the idle session, not from the id. An unknown id is turned down
        // later, when the switch is applied.
        EXPECT_EQ(dictation::request_profile_switch(fx.app, "gone"), SwitchAnswer::SwitchNow);
    }
    {
        SwitchApp fx;  // recording
        fx.start_recording();
        EXPECT_EQ(dictation::request_profile_switch(fx.app, "notes"), SwitchAnswer::QueuedWhileRecording);
        EXPECT_EQ(fx.pending(), "notes");
        EXPECT_EQ(fx.renders, 1);
        const auto config = fx.events->named("pill-config");
        ASSERT_FALSE(config.empty());
        // The pill gets the display name "Notes", while the queue holds the id "notes".
        EXPECT_EQ(config.back().payload["queued_profile"], "Notes");
        // The active profile clears the queue.
        const std::string active = fx.active();
        // The answer is the same although nothing is pending afterwards, so QueuedWhileRecording
        // does not prove that a switch is waiting.
        EXPECT_EQ(dictation::request_profile_switch(fx.app, active), SwitchAnswer::QueuedWhileRecording);
        EXPECT_FALSE(fx.pending());
    }
    {
        SwitchApp fx;  // transcribing
        fx.start_transcribing();
        EXPECT_EQ(dictation::request_profile_switch(fx.app, "notes"), SwitchAnswer::Queued);
        EXPECT_EQ(fx.pending(), "notes");
        EXPECT_TRUE(fx.queue->take_in_flight);
    }
}

TEST(DictationProfileSwitch, ChordPaths) {
    {
        SwitchApp fx;  // the active profile's chord at idle starts a take
        dictation::profile_chord_pressed(fx.app, fx.active());
        EXPECT_EQ(fx.toggles(), 1u);
    }
    {
        SwitchApp fx;  // while recording: queued and the recording stops
        fx.start_recording();
        dictation::profile_chord_pressed(fx.app, "notes");
        EXPECT_EQ(fx.pending(), "notes");
        EXPECT_EQ(fx.toggles(), 1u);
    }
    {
        SwitchApp fx;  // while transcribing: queued only
        fx.start_transcribing();
        dictation::profile_chord_pressed(fx.app, "notes");
        EXPECT_EQ(fx.pending(), "notes");
        // The recording is already over, so there is nothing left for a toggle to stop.
        EXPECT_EQ(fx.toggles(), 0u);
    }
    {
        SwitchApp fx;  // at idle: switched on its own thread, then a take starts
        dictation::profile_chord_pressed(fx.app, "notes");
        testing::wait_until([&] { return fx.active() == "notes"; });
        // The flag must be down before the block ends: it outlives the fixture, and while it is up
        // the next switch is refused.
        testing::wait_until([&] { return !dictation::g_profile_switch_running.load(); });
        // Each poll drains the lane, so the wait ends on the poll that finds exactly one toggle.
        testing::wait_until([&] { return fx.toggles() == 1u; });
        EXPECT_FALSE(dictation::g_profile_switch_loading.load());
        // The model differs: the pill showed "loading".
        bool loading_shown = false;
        // "loading" is replaced by later states, so the whole history is searched rather than the
        // last event.
        for (const auto& e : fx.events->named("pill-state")) loading_shown |= e.payload == "loading";
        EXPECT_TRUE(loading_shown);
    }
    {
        SwitchApp fx;  // a second switch while one runs is refused
        // Raising the flag by hand stands for a running switch without needing a second thread. It
        // is lowered again below, or later tests would have their switches refused.
        dictation::g_profile_switch_running.store(true);
        dictation::profile_chord_pressed(fx.app, "notes");
        EXPECT_FALSE(dictation::switch_profile_from_tray(dictation::switch_parts(fx.app), "notes"));
        dictation::g_profile_switch_running.store(false);
        EXPECT_NE(fx.active(), "notes");
        EXPECT_EQ(fx.toggles(), 0u);
    }
}

TEST(DictationProfileSwitch, TrayPaths) {
    {
        SwitchApp fx;  // the active profile: no switch, the entries are rendered again
        // Called directly rather than through a tray click, so the results can be checked as soon
        // as it returns.
        dictation::tray_profile_switch_worker(dictation::switch_parts(fx.app), fx.active());
        EXPECT_EQ(fx.renders, 1);
        EXPECT_EQ(fx.toggles(), 0u);
    }
    {
        SwitchApp fx;  // during a take: refused
        fx.start_recording();
        // The tray call returns false here, where request_profile_switch queues in the same state.
        EXPECT_FALSE(dictation::switch_profile_from_tray(dictation::switch_parts(fx.app), "notes"));
    }
    {
        SwitchApp fx;  // idle: switched, no take starts, flags clear
        // Unlike the chord at idle, this returns after the switch is done, so no polling is
        // needed.
        EXPECT_TRUE(dictation::switch_profile_from_tray(dictation::switch_parts(fx.app), "notes"));
        EXPECT_EQ(fx.active(), "notes");
        EXPECT_EQ(fx.toggles(), 0u);
        EXPECT_FALSE(dictation::g_profile_switch_running.load());
        EXPECT_FALSE(dictation::g_profile_switch_loading.load());
        EXPECT_EQ(fx.events->named("pill-state").back().payload, "idle");
    }
    {
        SwitchApp fx;  // an unknown profile
        dictation::tray_profile_switch_worker(dictation::switch_parts(fx.app), "gone");
        // A failed switch still renders the entries once.
        EXPECT_EQ(fx.renders, 1);
        EXPECT_NE(fx.active(), "gone");
    }
}

TEST(DictationProfileSwitch, ASwitchThatCannotBeSavedIsLiveAndLeavesANotice) {
    SwitchApp fx;  // the fixture's settings have no file
    // True means the profile is live, not that it reached the disk: the save fails here and is
    // reported through the notice instead.
    EXPECT_TRUE(dictation::apply_profile_switch(dictation::switch_parts(fx.app), "notes"));
    EXPECT_EQ(fx.active(), "notes");
    EXPECT_EQ(fx.settings->snapshot().model, "other-model");
    {
        // The scope releases the notice before apply_profile_switch is called again below.
        std::lock_guard lock(fx.notice->mutex);
        EXPECT_EQ(
            fx.notice->text,
            "The profile is active now, but kelo could not save it (kelo has no writable settings directory; "
            "the change applies to this session only). It will go back to the previous profile the next time "
            "kelo starts.");
    }
    const auto names = fx.broadcasts->names();
    EXPECT_NE(std::find(names.begin(), names.end(), "settings-changed"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "model-changed"), names.end());
    EXPECT_FALSE(dictation::apply_profile_switch(dictation::switch_parts(fx.app), "gone"));
}

TEST(DictationProfileSwitch, ApplyingAProfileKeepsFieldsOtherCommandsOwn) {
    testing::DictationApp fx;
    const Settings before = fx.settings->snapshot();
    // Every field changed below differs from the stored settings, so the checks after the call
    // show which ones were taken from this copy and which were left alone.
    Settings next = before;
    next.active_profile_id = "notes";
    next.interface_zoom = 150;
    next.setup_finished = !before.setup_finished;
    next.vault.retention.transcripts.dictations = RetentionValue::never();
    next.profiles[1].audio_chain.clear();
    auto saved = apply_active_profile(dictation::switch_parts(fx.app).profile, next, before, *fx.settings);
    // The error is the failed save; the new profile and its model are in the live settings all the
    // same.
    EXPECT_FALSE(saved.has_value());
    const Settings after = fx.settings->snapshot();
    EXPECT_EQ(after.active_profile_id, "notes");
    EXPECT_EQ(after.model, "other-model");
    EXPECT_EQ(after.interface_zoom, before.interface_zoom);
    EXPECT_EQ(after.setup_finished, before.setup_finished);
    EXPECT_EQ(after.vault.retention, before.vault.retention);
    std::lock_guard lock(fx.rec().mutex);
    // The recorder received the chain emptied in next, so the edited profile is what gets applied.
    EXPECT_TRUE(fx.rec().recorder.audio_chain.empty());
}

}  // namespace
}  // namespace kelo
