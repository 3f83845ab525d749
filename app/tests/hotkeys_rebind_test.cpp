// Rebinding the shortcuts when settings are saved: when the job runs, the
// order it moves chords in, the exact rollback on a refusal, and a wait that
// ends when the main thread is the one waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/hotkeys/install.h"
#include "app/hotkeys/rebind.h"
#include "core/util/ui_dispatch.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "support/hotkey_profiles.h"

namespace kelo::shortcuts {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using kelo::testing::hotkey_profile;

// A save compares the plans of the old and new settings, resolves the new ones strictly, then
// posts a job to the UI queue and waits for it to move the chords. The fixture installs the
// default chords first, so tests that look at moves compare the service's history with what it
// held before the save. The job needs some thread to drain the queue: save_with_main_loop supplies
// one, while the failure tests leave it out, close the queue or expect no job at all.
TEST(BindingPlan, OnlyTheShortcutTextsCount) {
    Settings a = Settings::defaults();
    a.profiles.push_back(hotkey_profile("mail", "Mail", std::nullopt));

    Settings renamed = a;
    renamed.profiles.back().name = "Letters";
    renamed.profiles.back().model = "other-model";
    renamed.paste_at_cursor = false;
    EXPECT_EQ(binding_plan(a), binding_plan(renamed));

    Settings with_hotkey = a;
    with_hotkey.profiles.back().hotkey = "Ctrl+Alt+M";
    EXPECT_NE(binding_plan(a), binding_plan(with_hotkey));
    EXPECT_EQ(binding_plan(with_hotkey).profile_hotkeys,
              (std::vector<std::pair<std::string, std::string>>{{"mail", "Ctrl+Alt+M"}}));

    // The same keys written otherwise are another plan: the texts are compared.
    Settings respelled = a;
    // Both spellings resolve to SHIFT+SUPER+SPACE, yet the plans differ, so a mere respelling
    // counts as a change.
    respelled.hotkey_toggle = "Shift+Cmd+Space";
    EXPECT_NE(binding_plan(a), binding_plan(respelled));

    // A taken stash accelerator is not part of the plan: both derived stash
    // chords are the push-to-talk chord here.
    Settings taken = a;
    // The toggle Cmd+Shift+Space plus Alt gives this very chord, and push-to-talk already contains
    // Alt, so adding it changes nothing. Both stash entries therefore collide with push-to-talk
    // and drop out.
    taken.hotkey_push_to_talk = "Cmd+Shift+Alt+Space";
    const BindingPlan plan = binding_plan(taken);
    EXPECT_EQ(plan.toggle_stash, std::nullopt);
    EXPECT_EQ(plan.push_to_talk_stash, std::nullopt);
    // The plan keeps accelerator text, not chords: Alt is inserted before the main key of
    // Cmd+Shift+Space.
    EXPECT_EQ(binding_plan(a).toggle_stash, "Cmd+Shift+Alt+Space");
}

class HotkeyRebind : public ::testing::Test {
protected:
    // parts_.hotkeys is null until this runs. The capture only keeps the installation's log out of
    // the test output.
    void SetUp() override {
        CaptureStderr();
        parts_.hotkeys = install_hotkeys(*service_, current_);
        GetCapturedStderr();
    }

    // Saves `next` while another thread plays the main loop.
    Result<void> save_with_main_loop(const Settings& next, std::string* logged = nullptr) {
        std::atomic<bool> done{false};
        std::thread main_loop([&] {
            while (!done) {
                ui_->drain();
                std::this_thread::sleep_for(1ms);
            }
        });
        CaptureStderr();
        auto result = rebind_for_save(parts_, current_, next);
        // The job writes its log on the other thread, but the capture covers the whole process,
        // and the save returns only after the job has finished or been given up.
        const std::string text = GetCapturedStderr();
        if (logged) *logged = text;
        // Set only after the save has returned; a loop stopped earlier could leave the job unrun
        // and the save waiting.
        done = true;
        main_loop.join();
        return result;
    }

    ChordSet installed() const { return parts_.hotkeys->get(); }

    Settings current_ = Settings::defaults();
    std::shared_ptr<platform::FakeGlobalShortcuts> service_ =
        std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<QueuedUiDispatch> ui_ = std::make_shared<QueuedUiDispatch>();
    // Copies ui_ and service_, so it must stay declared after them: members are initialised in the
    // order of declaration.
    RebindParts parts_{nullptr, ui_, service_};
    // Kept in chords() order, the order in which they are registered.
    const std::vector<std::string> old_chords_{"SHIFT+SUPER+SPACE", "ALT+SHIFT+SUPER+SPACE", "CTRL+SUPER+V",
                                               "ALT+CTRL+SUPER+V"};
};

TEST_F(HotkeyRebind, EqualPlansPostNoJob) {
    Settings next = current_;
    next.profiles.front().name = "Everyday";
    // No thread drains the queue here, so a posted job would run into the short wait and fail the
    // save.
    EXPECT_TRUE(rebind_for_save(parts_, current_, next, 10ms));
    EXPECT_EQ(ui_->pending(), 0u);
}

TEST_F(HotkeyRebind, ANewSetReplacesTheOldOneAndIsStored) {
    // The history already holds the four registrations from SetUp; only what follows them belongs
    // to this save.
    const auto before = service_->history().size();
    Settings next = current_;
    next.hotkey_toggle_stash = StashHotkey::cleared();
    next.profiles.front().hotkey = "Ctrl+Alt+D";

    std::string logged;
    ASSERT_TRUE(save_with_main_loop(next, &logged));
    const auto history = service_->history();
    std::vector<std::string> moves(history.begin() + static_cast<std::ptrdiff_t>(before), history.end());
    // All old chords are released before the first new one is taken. A chord found in both sets,
    // such as SHIFT+SUPER+SPACE, is thus released and registered again.
    EXPECT_EQ(moves, (std::vector<std::string>{"-SHIFT+SUPER+SPACE", "-ALT+SHIFT+SUPER+SPACE",
                                               "-CTRL+SUPER+V", "-ALT+CTRL+SUPER+V", "+SHIFT+SUPER+SPACE",
                                               "+CTRL+SUPER+V", "+ALT+CTRL+SUPER+V", "+ALT+CTRL+D"}));
    EXPECT_EQ(installed(), *resolve_bindings(next, false));
    // The log shows the accelerators as the settings spell them, with "none" for the cleared
    // stash.
    EXPECT_NE(logged.find("hotkey: rebound toggle → Cmd+Shift+Space (stash none), push-to-talk → Cmd+Ctrl+V "
                          "(stash Cmd+Ctrl+Alt+V) (1 profile chord(s))"),
              std::string::npos)
        << logged;
}

TEST_F(HotkeyRebind, ARefusalOnTheThirdChordRestoresTheOldSetExactly) {
    Settings next = current_;
    next.hotkey_toggle = "Ctrl+Alt+T";
    next.hotkey_push_to_talk = "Ctrl+Alt+P";
    next.hotkey_toggle_stash = StashHotkey::custom("Ctrl+Alt+S");
    next.hotkey_push_to_talk_stash = StashHotkey::custom("Ctrl+Alt+Q");
    // chords(): toggle, toggle stash, push-to-talk (refused), push-to-talk stash
    service_->refuse("ALT+CTRL+P", Error(ErrorKind::busy, "another program holds it"));
    const ChordSet old_set = installed();
    const auto before = service_->history().size();

    auto saved = save_with_main_loop(next);
    ASSERT_FALSE(saved);
    EXPECT_EQ(
        saved.error().message(),
        "the system would not register this shortcut (another program holds it) — another app may already use "
        "it");
    const auto history = service_->history();
    std::vector<std::string> moves(history.begin() + static_cast<std::ptrdiff_t>(before), history.end());
    // The four old chords go, T and S are taken, and P is refused, which leaves no entry; Q is
    // never tried. The rollback then releases T and S in the order they were taken and registers
    // the four old chords in their first order.
    EXPECT_EQ(moves, (std::vector<std::string>{
                         "-SHIFT+SUPER+SPACE", "-ALT+SHIFT+SUPER+SPACE", "-CTRL+SUPER+V", "-ALT+CTRL+SUPER+V",
                         "+ALT+CTRL+T", "+ALT+CTRL+S", "-ALT+CTRL+T", "-ALT+CTRL+S", "+SHIFT+SUPER+SPACE",
                         "+ALT+SHIFT+SUPER+SPACE", "+CTRL+SUPER+V", "+ALT+CTRL+SUPER+V"}));
    auto registered = service_->registered();
    auto expected = old_chords_;
    // registered() answers in sorted order, so the expected list is sorted to match.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(registered, expected);
    EXPECT_EQ(installed(), old_set);
}

// Keys kelo holds under another name of the same key are not blamed on another app.
TEST_F(HotkeyRebind, ARefusalOfKeysKeloItselfHoldsSaysSo) {
    Settings next = current_;
    next.hotkey_toggle = "Ctrl+Alt+T";
    service_->refuse("ALT+CTRL+T", Error(ErrorKind::already_exists,
                                         "the chord ALT+CTRL+T is already registered as ALT+CTRL+U"));
    auto saved = save_with_main_loop(next);
    ASSERT_FALSE(saved);
    // The kind of the error decides the ending: busy adds the hint about another app,
    // already_exists does not.
    EXPECT_EQ(saved.error().message(),
              "the system would not register this shortcut (the chord ALT+CTRL+T is already registered as "
              "ALT+CTRL+U)");
}

TEST_F(HotkeyRebind, AStrictResolutionErrorFailsTheSaveBeforeAnyJob) {
    Settings next = current_;
    // A profile entry that a lenient installation would skip is an error here, because a save
    // resolves strictly.
    next.profiles.front().hotkey = "Alt";
    EXPECT_EQ(rebind_for_save(parts_, current_, next).error().message(),
              "the “Default” profile shortcut “Alt” is not a valid shortcut (it has no main key)");
    EXPECT_EQ(ui_->pending(), 0u);
}

TEST_F(HotkeyRebind, AMissingPartFailsTheSaveBeforeAnyJob) {
    Settings next = current_;
    // The plan has to change, or the save would succeed at once without looking at the parts.
    next.hotkey_toggle = "Ctrl+Alt+T";
    struct Case {
        std::string what;
        RebindParts parts;
        std::string error;
    };
    const Case cases[] = {
        {"no installed set",
         {nullptr, ui_, service_},
         "could not reach the hotkey manager: the shortcuts are not installed"},
        {"no shortcut service",
         {parts_.hotkeys, ui_, nullptr},
         "could not reach the hotkey manager: the shortcuts are not installed"},
        {"no main loop",
         {parts_.hotkeys, nullptr, service_},
         "could not reach the hotkey manager: there is no main loop"},
    };
    // The whole history is kept, so even a chord released and taken back would show as a
    // difference.
    const auto before = service_->history();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto saved = rebind_for_save(c.parts, current_, next, 10ms);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message(), c.error);
        EXPECT_EQ(saved.error().kind(), ErrorKind::unavailable);
    }
    EXPECT_EQ(ui_->pending(), 0u);
    EXPECT_EQ(service_->history(), before);
    EXPECT_EQ(installed().toggle, "SHIFT+SUPER+SPACE");
}

TEST_F(HotkeyRebind, AWaitOnTheMainThreadEndsAndTheJobNeverActsLater) {
    Settings next = current_;
    next.hotkey_toggle = "Ctrl+Alt+T";
    const auto before = service_->history();

    // This thread is the main loop: the job cannot run while it waits.
    auto saved = rebind_for_save(parts_, current_, next, 50ms);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "the hotkey manager did not respond");
    EXPECT_EQ(saved.error().kind(), ErrorKind::timeout);
    // The job is still queued after the timeout and runs now, but it finds the save given up and
    // moves nothing. Otherwise chords could change for settings whose save was reported as failed.
    EXPECT_EQ(ui_->drain(), 1u);
    EXPECT_EQ(service_->history(), before);
    EXPECT_EQ(installed().toggle, "SHIFT+SUPER+SPACE");
}

TEST_F(HotkeyRebind, AMainLoopThatIsGoneOrDropsTheJobFailsTheSave) {
    Settings next = current_;
    next.hotkey_toggle = "Ctrl+Alt+T";

    // Dropped unrun after it was posted.
    std::thread main_loop([&] {
        while (ui_->pending() == 0) std::this_thread::sleep_for(1ms);
        // Closed only once a job is pending. Closing earlier would make the posting itself fail,
        // which is the second case below.
        ui_->close();
    });
    auto dropped = rebind_for_save(parts_, current_, next);
    // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the program.
    main_loop.join();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(), "the hotkey manager did not respond");

    // Refused at posting.
    auto refused = rebind_for_save(parts_, current_, next);
    ASSERT_FALSE(refused);
    // The queue stays closed from the first case, so this save cannot post its job and fails with
    // another message and kind.
    EXPECT_EQ(refused.error().message(), "could not reach the hotkey manager: the main loop has ended");
    EXPECT_EQ(refused.error().kind(), ErrorKind::unavailable);
    EXPECT_EQ(installed().toggle, "SHIFT+SUPER+SPACE");
}

}  // namespace
}  // namespace kelo::shortcuts
