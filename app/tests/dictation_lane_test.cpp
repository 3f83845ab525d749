// Command dispatch: which chord becomes which command, how commands reach the
// lane or (mid-transcription) the recorder, and the Esc chord's life per take.
#include <gtest/gtest.h>

#include "app/dictation/lane.h"
#include "support/dictation_fixture.h"

namespace kelo {
namespace {

using dictation::LaneMessage;
using platform::ShortcutEvent;
using recorder::DictationCommand;
using recorder::SessionState;
using testing::DictationApp;

// The application with a lane the test reads instead of a worker.
struct LaneApp : DictationApp {
    // The sending end goes to the managed lane and the receiving end stays in the fixture, so a
    // message waits there until the test reads it. The chords set here must match the strings the
    // tests pass to `on_shortcut`.
    LaneApp() {
        auto [tx, rx] = dictation::make_channel<LaneMessage>();
        lane = std::move(rx);
        app->manage(std::make_shared<dictation::DictationLane>(std::move(tx)));
        app->manage(take);
        app->manage(std::make_shared<dictation::QueuedProfileSwitch>());
        dictation::ChordSet set;
        set.toggle = "SHIFT+SUPER+SPACE";
        set.toggle_stash = "ALT+SHIFT+SUPER+SPACE";
        set.push_to_talk = "CTRL+SUPER+V";
        set.push_to_talk_stash = "CTRL+SHIFT+SUPER+V";
        set.profile_chords = {{"notes", "ALT+CTRL+N"}};
        app->manage(std::make_shared<dictation::HotkeyState>(set));
    }

    // The labels of the commands on the lane, in order ("idle-reconcile" for that message).
    std::vector<std::string> drained() {
        // Empties the lane without blocking, so a second call lists only what arrived since the
        // first. A message of a kind not tested for here would leave no label.
        std::vector<std::string> out;
        while (auto m = lane.try_recv()) {
            if (auto* c = std::get_if<LaneMessage::Command>(&m->kind)) {
                std::string name(dictation::command_name(c->command));
                // Only the release carries the stash choice. Both push-to-talk chords therefore
                // give the same press label and differ when the key comes up.
                if (auto* r = std::get_if<DictationCommand::PushToTalkRelease>(&c->command.kind))
                    name += r->stash ? " (stash)" : " (deliver)";
                out.push_back(name);
            } else if (std::holds_alternative<LaneMessage::IdleReconcile>(m->kind)) {
                out.push_back("idle-reconcile");
            } else if (std::holds_alternative<LaneMessage::AutoStop>(m->kind)) {
                out.push_back("auto-stop");
            }
        }
        return out;
    }

    // Puts the recorder into `state` the way a take gets there.
    void bring_to(SessionState state) {
        // The recorder is driven directly under its mutex, past the dispatch code, so nothing
        // lands on the lane. Idle does nothing, Recording stops after the toggle, and another
        // state goes on to a finished recording that waits for its transcription.
        std::lock_guard lock(rec().mutex);
        auto& r = rec().recorder;
        if (state == SessionState::Idle) return;
        // The fake capture needs a take queued before the toggle starts recording: 1600 samples of
        // a constant level.
        capture->takes.push_back(std::vector<float>(1600, 0.1f));
        ASSERT_TRUE(r.handle(DictationCommand::Toggle{}).has_value());
        if (state == SessionState::Recording) return;
        auto finished = r.finish_recording(false);
        ASSERT_TRUE(finished &&
                    std::holds_alternative<recorder::FinishedRecording::ReadyToTranscribe>(finished->kind));
        // Kept so that a test can see whether a dispatch aborted this very take. It is filled only
        // on the way to Transcribing, so don't read it after stopping at Idle or Recording.
        cancel = std::get<recorder::FinishedRecording::ReadyToTranscribe>(finished->kind).cancel;
    }

    dictation::Receiver<LaneMessage> lane;
    // The same handle is managed by the app, so its `flag` shows the test what the dispatch code
    // sees.
    std::shared_ptr<dictation::TakeHandle> take = std::make_shared<dictation::TakeHandle>();
    recorder::CancelFlag cancel;
};

TEST(DictationLane, ChordsBecomeCommands) {
    struct Row {
        const char* chord;
        ShortcutEvent event;
        std::vector<std::string> lane;
    };
    // Toggle chords and Esc act on the press alone, while push-to-talk acts on both edges. The
    // last two rows give nothing: the release of a profile chord, and a chord that is in no set.
    const std::vector<Row> rows = {
        {"SHIFT+SUPER+SPACE", ShortcutEvent::pressed, {"toggle"}},
        {"SHIFT+SUPER+SPACE", ShortcutEvent::released, {}},
        {"ALT+SHIFT+SUPER+SPACE", ShortcutEvent::pressed, {"toggle-stash"}},
        {"ALT+SHIFT+SUPER+SPACE", ShortcutEvent::released, {}},
        {"CTRL+SUPER+V", ShortcutEvent::pressed, {"push-to-talk press"}},
        {"CTRL+SUPER+V", ShortcutEvent::released, {"push-to-talk release (deliver)"}},
        {"CTRL+SHIFT+SUPER+V", ShortcutEvent::pressed, {"push-to-talk press"}},
        {"CTRL+SHIFT+SUPER+V", ShortcutEvent::released, {"push-to-talk release (stash)"}},
        {"ESCAPE", ShortcutEvent::pressed, {"cancel"}},
        {"ESCAPE", ShortcutEvent::released, {}},
        {"ALT+CTRL+N", ShortcutEvent::released, {}},
        {"CTRL+F12", ShortcutEvent::pressed, {}},
    };
    for (const auto& row : rows) {
        // A new application for each row, so that neither a message nor a session state carries
        // over to the next chord.
        LaneApp fx;
        dictation::on_shortcut(fx.app, row.chord, row.event);
        EXPECT_EQ(fx.drained(), row.lane)
            << row.chord << (row.event == ShortcutEvent::pressed ? " pressed" : " released");
    }
}

// The lane is managed here but no `HotkeyState` is, so there is no chord set to look the chord up
// in and nothing may be sent.
TEST(DictationLane, ChordsBeforeInstallationAreIgnored) {
    DictationApp fx;
    auto [tx, rx] = dictation::make_channel<LaneMessage>();
    fx.app->manage(std::make_shared<dictation::DictationLane>(std::move(tx)));
    dictation::on_shortcut(fx.app, "SHIFT+SUPER+SPACE", ShortcutEvent::pressed);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(DictationLane, CancelWhileRecordingHidesThePillBeforeTheWorkerActs) {
    LaneApp fx;
    fx.bring_to(SessionState::Recording);
    // Drops the events from setting up the take, so the first pill word found below comes from the
    // cancel.
    fx.events->clear();
    dictation::dispatch_command(fx.app, DictationCommand::Cancel{});
    EXPECT_EQ(fx.drained(), std::vector<std::string>{"cancel"});
    const auto words = fx.events->named("pill-state");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front().payload, "idle");
    EXPECT_EQ(fx.state(), SessionState::Recording);  // the worker has not acted yet
}

// The lane's worker would be busy with the transcription, so a cancel left on the lane would wait
// behind it. The dispatch therefore acts on the recorder at once and sends the lane an
// `idle-reconcile` in place of the cancel.
TEST(DictationLane, CancelWhileTranscribingReachesTheRecorderItself) {
    LaneApp fx;
    fx.bring_to(SessionState::Transcribing);
    dictation::set_take_active(fx.ui, fx.shortcuts, fx.take->flag, true);
    // Registering the chord is queued for the UI thread. Until the queue is drained,
    // `is_registered` does not show the change.
    fx.ui->drain();
    ASSERT_TRUE(fx.shortcuts->is_registered("ESCAPE"));
    fx.events->clear();

    dictation::dispatch_command(fx.app, DictationCommand::Cancel{});
    EXPECT_EQ(fx.state(), SessionState::Idle);
    // The recorder's state and the take's flag must both change: Idle frees the session, and the
    // set flag is what a running decode can see.
    EXPECT_TRUE(fx.cancel->load());
    EXPECT_EQ(fx.drained(), std::vector<std::string>{"idle-reconcile"});
    ASSERT_FALSE(fx.events->named("pill-state").empty());
    EXPECT_EQ(fx.events->named("pill-state").back().payload, "idle");
    // Disarming Esc goes through the same UI queue, so it too shows only after a drain.
    fx.ui->drain();
    EXPECT_FALSE(fx.shortcuts->is_registered("ESCAPE"));
}

// A toggle in this state neither cancels the running take nor queues a new one: state, lane and
// cancel flag all stay as they were.
TEST(DictationLane, ToggleWhileTranscribingChangesNothing) {
    LaneApp fx;
    fx.bring_to(SessionState::Transcribing);
    dictation::dispatch_command(fx.app, DictationCommand::Toggle{});
    EXPECT_EQ(fx.state(), SessionState::Transcribing);
    EXPECT_TRUE(fx.drained().empty());
    EXPECT_FALSE(fx.cancel->load());
}

TEST(DictationLane, CommandsAtIdleAreDroppedWhileASwitchLoadsAModel) {
    LaneApp fx;
    // This flag is global, not part of the fixture. It has to be lowered again before the test
    // ends, or later tests in the same process would lose their commands at idle.
    dictation::g_profile_switch_loading.store(true);
    for (DictationCommand c :
         {DictationCommand(DictationCommand::Toggle{}), DictationCommand(DictationCommand::ToggleStash{}),
          DictationCommand(DictationCommand::PushToTalkPress{}),
          DictationCommand(DictationCommand::PushToTalkRelease{true}),
          DictationCommand(DictationCommand::Cancel{})})
        dictation::dispatch_command(fx.app, c);
    dictation::g_profile_switch_loading.store(false);
    EXPECT_TRUE(fx.drained().empty());
    // The same command goes through once the flag is down, which shows that the flag dropped the
    // earlier ones and not something else in the setup.
    dictation::dispatch_command(fx.app, DictationCommand::Toggle{});
    EXPECT_EQ(fx.drained(), std::vector<std::string>{"toggle"});
}

// With no `TakeHandle` managed, the dispatch still has to deliver. The two messages must also come
// out in the order they were sent.
TEST(DictationLane, WithoutATakeHandleCommandsGoStraightToTheLane) {
    DictationApp fx;
    auto [tx, rx] = dictation::make_channel<LaneMessage>();
    fx.app->manage(std::make_shared<dictation::DictationLane>(std::move(tx)));
    dictation::dispatch_command(fx.app, DictationCommand::PushToTalkPress{});
    dictation::on_auto_stop(fx.app->try_state<dictation::DictationLane>().get());
    auto first = rx.try_recv();
    ASSERT_TRUE(first && std::holds_alternative<LaneMessage::Command>(first->kind));
    auto second = rx.try_recv();
    EXPECT_TRUE(second && std::holds_alternative<LaneMessage::AutoStop>(second->kind));
}

TEST(DictationLane, AGoneWorkerOrAMissingLaneDropsTheMessage) {
    DictationApp fx;
    dictation::send_to_dictation_worker(nullptr, LaneMessage{LaneMessage::AutoStop{}}, "auto-stop");
    auto [tx, rx] = dictation::make_channel<LaneMessage>();
    // The sender is copied, not moved as in the other tests, because the test itself sends on it
    // below.
    auto lane = std::make_shared<dictation::DictationLane>(tx);
    { auto gone = std::move(rx); }
    // Destroying the receiver closes the channel, and `send` reports that by returning false. The
    // call after it must take the same refusal quietly, just as the null lane above is accepted.
    EXPECT_FALSE(tx.send(LaneMessage{LaneMessage::AutoStop{}}));
    dictation::send_to_dictation_worker(lane.get(), LaneMessage{LaneMessage::AutoStop{}}, "auto-stop");
}

// Each call is doubled on purpose: only a change of the take's flag may touch the shortcut. The
// eight calls of the two rounds leave four entries in the history.
TEST(DictationLane, EscIsArmedAndDisarmedOncePerTake) {
    LaneApp fx;
    for (int take = 0; take < 2; ++take) {
        dictation::set_take_active(fx.ui, fx.shortcuts, fx.take->flag, true);
        dictation::set_take_active(fx.ui, fx.shortcuts, fx.take->flag, true);
        fx.ui->drain();
        EXPECT_TRUE(fx.shortcuts->is_registered("ESCAPE"));
        dictation::set_take_active(fx.ui, fx.shortcuts, fx.take->flag, false);
        dictation::set_take_active(fx.ui, fx.shortcuts, fx.take->flag, false);
        fx.ui->drain();
        EXPECT_FALSE(fx.shortcuts->is_registered("ESCAPE"));
    }
    EXPECT_EQ(fx.shortcuts->history(),
              (std::vector<std::string>{"+ESCAPE", "-ESCAPE", "+ESCAPE", "-ESCAPE"}));
}

TEST(DictationLane, ARefusedEscLeavesTheTakeRunning) {
    LaneApp fx;
    fx.shortcuts->refuse("ESCAPE");
    dictation::set_take_active(fx.ui, fx.shortcuts, fx.take->flag, true);
    fx.ui->drain();
    EXPECT_FALSE(fx.shortcuts->is_registered("ESCAPE"));
    // Esc is a convenience: when the chord cannot be registered, the take's flag stays set and the
    // take goes on without it.
    EXPECT_TRUE(fx.take->flag->load());
}

TEST(DictationLane, ThePillFollowsTheSession) {
    LaneApp fx;
    fx.bring_to(SessionState::Transcribing);
    // Clears the setup's events, since the count below must cover this one sync alone.
    fx.events->clear();
    dictation::sync_pill_to_session(&fx.rec(), fx.pill.get());
    ASSERT_EQ(fx.events->named("pill-state").size(), 2u);  // to the pill, mirrored to the open main window
    EXPECT_EQ(fx.events->named("pill-state").front().payload, "transcribing");
}

}  // namespace
}  // namespace kelo
