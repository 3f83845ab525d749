// Resolving the settings' shortcuts into chords and installing them with the
// in-memory shortcut service: fallbacks, skipped entries, refused chords,
// and the console level meter.
#include <gtest/gtest.h>

#include "app/hotkeys/bindings.h"
#include "app/hotkeys/install.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "support/hotkey_profiles.h"

namespace kelo::shortcuts {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using kelo::testing::hotkey_profile;

// The default chords: Cmd+Shift+Space and Cmd+Ctrl+V with Alt added for stash.
ChordSet default_set() {
    // The values go in as toggle, push-to-talk, toggle stash, push-to-talk stash, then the profile
    // chords. chords() uses another order, with each stash chord right after its base chord.
    return {"SHIFT+SUPER+SPACE", "CTRL+SUPER+V", "ALT+SHIFT+SUPER+SPACE", "ALT+CTRL+SUPER+V", {}};
}

// Counts matches that do not overlap, since the search resumes behind each match: "aa" is found
// once in "aaa". The part must not be empty, or the search would stay at the same position and
// never end.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(HotkeyResolve, AcceleratorsBecomeChordsOrNameTheirText) {
    // Spaces and letter case are dropped, Cmd becomes SUPER, and the modifiers come before the key
    // in a fixed order, so one chord has one spelling to compare.
    EXPECT_EQ(*parse_accelerator(" shift + cmd + space "), "SHIFT+SUPER+SPACE");
    EXPECT_EQ(parse_accelerator("Space").error().kind(), ErrorKind::invalid_argument);
    EXPECT_EQ(parse_accelerator("Space").error().message(),
              "“Space” is not a valid shortcut (it needs at least one modifier (Super, Ctrl, Alt or Shift))");

    auto set = resolve_bindings(Settings::defaults(), true);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, default_set());
    EXPECT_EQ(set->chords(), (std::vector<Chord>{"SHIFT+SUPER+SPACE", "ALT+SHIFT+SUPER+SPACE", "CTRL+SUPER+V",
                                                 "ALT+CTRL+SUPER+V"}));
}

TEST(HotkeyResolve, BadEntriesAreSkippedWhenLenientAndRefusedWhenStrict) {
    struct Case {
        std::string what;
        std::function<void(Settings&)> change;
        std::string strict_error;  // lenient gives the set without the entry
    };
    // The two entries fail at different points: "Cmd+" leaves nothing after its sign, while
    // "Alt+Alt" has only modifiers and so no main key.
    const Case cases[] = {
        {"profile", [](Settings& s) { s.profiles.push_back(hotkey_profile("notes", "Notes", "Cmd+")); },
         "the “Notes” profile shortcut “Cmd+” is not a valid shortcut (it has an empty key between “+” signs)"},
        {"stash", [](Settings& s) { s.hotkey_toggle_stash = StashHotkey::custom("Alt+Alt"); },
         "the Stop & stash shortcut “Alt+Alt” is not a valid shortcut (it has no main key)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = Settings::defaults();
        // A valid neighbour of the bad entry: the lenient set must still hold it, which shows that
        // only the bad one was dropped.
        s.profiles.push_back(hotkey_profile("mail", "Mail", "Ctrl+Alt+M"));
        c.change(s);

        EXPECT_EQ(resolve_bindings(s, false).error().message(), c.strict_error);
        CaptureStderr();
        auto lenient = resolve_bindings(s, true);
        const std::string logged = GetCapturedStderr();
        ASSERT_TRUE(lenient);
        // The same text serves both modes: strict returns it as the error, lenient logs it once
        // with a prefix and a suffix and carries on.
        EXPECT_EQ(count(logged, "hotkey: " + c.strict_error + "; it is left unbound"), 1u) << logged;
        // Everything else of the settings is still there.
        EXPECT_EQ(lenient->toggle, "SHIFT+SUPER+SPACE");
        EXPECT_EQ(lenient->profile_chords,
                  (std::vector<std::pair<std::string, Chord>>{{"mail", "ALT+CTRL+M"}}));
    }

    // A bad base chord fails both ways.
    Settings s = Settings::defaults();
    // V and W are both main keys. Unlike a profile or stash entry, a base chord cannot be left
    // unbound, so even the lenient mode returns an error.
    s.hotkey_push_to_talk = "Cmd+V+W";
    for (bool lenient : {true, false})
        EXPECT_EQ(resolve_bindings(s, lenient).error().message(),
                  "“Cmd+V+W” is not a valid shortcut (it has more than one main key)");
}

class HotkeyInstall : public ::testing::Test {
protected:
    // Installs and answers what was logged.
    std::string install(const Settings& settings) {
        // The capture must end before the next one begins, so it opens and closes within this
        // call. Each call also replaces the state that installed() reads.
        CaptureStderr();
        hotkeys_ = install_hotkeys(*service_, settings);
        return GetCapturedStderr();
    }
    // Needs an earlier install(), because the pointer is null until then.
    ChordSet installed() const { return hotkeys_->get(); }

    std::shared_ptr<HotkeyState> hotkeys_;
    std::shared_ptr<platform::FakeGlobalShortcuts> service_ =
        std::make_shared<platform::FakeGlobalShortcuts>();
};

TEST_F(HotkeyInstall, ABadToggleChordInstallsTheDefaultsOnly) {
    Settings s = Settings::defaults();
    // A modifier alone makes the toggle invalid, which fails the lenient resolution as a whole.
    // The cleared stash and the valid mail profile below are then lost with it, as the defaults
    // replace the full set and not just the toggle.
    s.hotkey_toggle = "Shift";
    s.hotkey_toggle_stash = StashHotkey::cleared();
    s.profiles.push_back(hotkey_profile("mail", "Mail", "Ctrl+Alt+M"));

    const std::string logged = install(s);
    EXPECT_EQ(
        count(logged,
              "hotkey: “Shift” is not a valid shortcut (it has no main key); falling back to the default "
              "bindings"),
        1u)
        << logged;
    // Not the user's profile chord, and the default stash chords again.
    EXPECT_EQ(service_->history(), (std::vector<std::string>{"+SHIFT+SUPER+SPACE", "+ALT+SHIFT+SUPER+SPACE",
                                                             "+CTRL+SUPER+V", "+ALT+CTRL+SUPER+V"}));
    EXPECT_EQ(installed(), default_set());
}

TEST_F(HotkeyInstall, ProfileChordsFollowTheBaseChordsAndABadOneIsLeftOut) {
    Settings s = Settings::defaults();
    s.profiles.push_back(hotkey_profile("mail", "Mail", "Ctrl+Alt+M"));
    s.profiles.push_back(hotkey_profile("broken", "Broken", "Ctrl+"));
    s.profiles.push_back(hotkey_profile("code", "Code", "Ctrl+Alt+C"));

    const std::string logged = install(s);
    // The history lists registrations in call order: each base chord with its stash, then the
    // profiles in the order of the settings. The broken one leaves no entry and does not stop the
    // code profile behind it.
    EXPECT_EQ(service_->history(),
              (std::vector<std::string>{"+SHIFT+SUPER+SPACE", "+ALT+SHIFT+SUPER+SPACE", "+CTRL+SUPER+V",
                                        "+ALT+CTRL+SUPER+V", "+ALT+CTRL+M", "+ALT+CTRL+C"}));
    const auto mail = logged.find("hotkey: registered profile 'mail'");
    const auto code = logged.find("hotkey: registered profile 'code'");
    ASSERT_NE(mail, std::string::npos) << logged;
    ASSERT_NE(code, std::string::npos) << logged;
    EXPECT_LT(mail, code);
    // A missing line would fail here too, because npos is larger than any position found.
    EXPECT_LT(logged.find("hotkey: registered push-to-talk (release stashes)"), mail);
    EXPECT_EQ(count(logged,
                    "hotkey: the “Broken” profile shortcut “Ctrl+” is not a valid shortcut (it has an "
                    "empty key between “+” signs); it is left unbound"),
              1u);
    ChordSet expected = default_set();
    expected.profile_chords = {{"mail", "ALT+CTRL+M"}, {"code", "ALT+CTRL+C"}};
    EXPECT_EQ(installed(), expected);
}

TEST_F(HotkeyInstall, ARefusedChordIsLoggedAndStaysInTheInstalledSet) {
    // The refusal has to be in place before install(), which tries each chord during the call.
    service_->refuse("CTRL+SUPER+V", Error(ErrorKind::busy, "another program holds it"));
    Settings s = Settings::defaults();
    s.profiles.push_back(hotkey_profile("mail", "Mail", "Ctrl+Alt+M"));

    const std::string logged = install(s);
    EXPECT_EQ(
        count(logged, "hotkey: failed to register push-to-talk (release delivers): another program holds it"),
        1u)
        << logged;
    // Installation went on past it.
    EXPECT_EQ(service_->registered(),
              (std::vector<std::string>{"ALT+CTRL+M", "ALT+CTRL+SUPER+V", "ALT+SHIFT+SUPER+SPACE",
                                        "SHIFT+SUPER+SPACE"}));
    // The stored set tells what the settings ask for, not what the service granted: the chord is
    // absent from the list above and still present here.
    EXPECT_EQ(installed().push_to_talk, "CTRL+SUPER+V");
}

TEST_F(HotkeyInstall, ATakenStashChordIsNeitherRegisteredNorKept) {
    Settings s = Settings::defaults();
    // The toggle's derived stash chord is the push-to-talk chord itself.
    s.hotkey_push_to_talk = "Cmd+Shift+Alt+Space";
    // With this stash cleared, the toggle's stash is the only one left that can collide. The
    // toggle Cmd+Shift+Space plus Alt gives Cmd+Shift+Alt+Space, which push-to-talk already uses,
    // and the base chord wins.
    s.hotkey_push_to_talk_stash = StashHotkey::cleared();

    const std::string logged = install(s);
    EXPECT_EQ(logged.find("toggle (stop & stash)"), std::string::npos) << logged;
    // The second entry is the push-to-talk chord. It is spelled just like the dropped stash chord,
    // so the history alone could not tell them apart; the log check above does.
    EXPECT_EQ(service_->history(),
              (std::vector<std::string>{"+SHIFT+SUPER+SPACE", "+ALT+SHIFT+SUPER+SPACE"}));
    EXPECT_EQ(installed().toggle_stash, std::nullopt);
    EXPECT_EQ(installed().push_to_talk, "ALT+SHIFT+SUPER+SPACE");
}

TEST_F(HotkeyInstall, TheWorkersStartBeforeAnyChordAndTheirFailureStopsInstallation) {
    // The optional tells a callback that never ran from one that ran and saw no chords.
    std::optional<std::vector<std::string>> seen_at_start;
    auto installed_ok = install_dictation(*service_, Settings::defaults(), [&]() -> Result<void> {
        seen_at_start = service_->registered();
        return {};
    });
    ASSERT_TRUE(installed_ok);
    ASSERT_TRUE(seen_at_start.has_value());
    EXPECT_TRUE(seen_at_start->empty());
    // The four default chords follow only once the callback has returned success.
    EXPECT_EQ(service_->registered().size(), 4u);
    ASSERT_NE(*installed_ok, nullptr);
    EXPECT_EQ((*installed_ok)->get(), default_set());

    // A fresh service, since the first one already has the chords of the successful installation
    // in its history.
    auto service = std::make_shared<platform::FakeGlobalShortcuts>();
    auto failed = install_dictation(*service, Settings::defaults(), []() -> Result<void> {
        return fail(ErrorKind::busy, "spawn kelo-dictation worker thread",
                    "Resource temporarily unavailable");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "spawn kelo-dictation worker thread: Resource temporarily unavailable");
    // The history is stricter than registered(): a chord that was taken and then given back would
    // still show up in it.
    EXPECT_TRUE(service->history().empty());
}

}  // namespace
}  // namespace kelo::shortcuts
