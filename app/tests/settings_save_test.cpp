// save_settings with the hotkeys installed over the in-memory shortcut
// service and doubles for the login item, the library slot and the windows: what is re-registered, written
// and announced, what is refused, and saves that arrive together.
#include <gtest/gtest.h>

#include <thread>

#include "app/hotkeys/install.h"
#include "app/settings/save_settings.h"
#include "core/util/ui_dispatch.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "support/command_fixture.h"
#include "support/recording_events.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

// Runs posted jobs at once on the posting thread.
class InlineUi final : public UiDispatch {
public:
    // The job has finished before post() returns, so a save that waits for the main thread finds
    // its answer ready and cannot reach its time limit here.
    bool post(Job job) override {
        job();
        return true;
    }
};

// The installed hotkeys over the in-memory shortcut service, as start-up
// leaves them.
struct InstalledHotkeys {
    // The service has to be managed and the hotkeys installed before the history is measured: the
    // length noted at the end marks where the test's own moves begin.
    explicit InstalledHotkeys(const AppHandle& app) : app(app) {
        app->manage(std::shared_ptr<platform::GlobalShortcuts>(service));
        ::testing::internal::CaptureStderr();
        app->manage(shortcuts::install_hotkeys(*service, app->state<SettingsState>().snapshot()));
        ::testing::internal::GetCapturedStderr();
        installed = service->history().size();
    }
    // The registrations and unregistrations since installation ("+CHORD", "-CHORD").
    std::vector<std::string> moves() const {
        // Taken once, so that both iterators below belong to the same list.
        const auto all = service->history();
        // With 4 entries at installation and 6 now, this returns the last 2.
        return {all.begin() + static_cast<std::ptrdiff_t>(installed), all.end()};
    }
    shortcuts::ChordSet chords() const { return app->state<shortcuts::HotkeyState>().get(); }

    AppHandle app;
    // Created by its member initialiser, so it exists before the constructor's body hands it to
    // the app.
    std::shared_ptr<platform::FakeGlobalShortcuts> service =
        std::make_shared<platform::FakeGlobalShortcuts>();
    std::size_t installed = 0;
};

// Member order matters: dir comes before a, which needs its path, and hotkeys comes last because
// it installs on a.app. The constructor's body runs after all of them, so the event sink and the
// UI dispatch are added when the hotkeys are already in place.
class SaveSettingsTest : public ::testing::Test {
protected:
    SaveSettingsTest() : a(true, dir.path() / "settings.json") {
        a.app->manage(std::shared_ptr<EventSink>(events));
        a.app->manage(std::shared_ptr<UiDispatch>(ui));
    }
    // The limit of 200 ms covers the wait for the main thread, which InlineUi answers at once.
    Result<void> save(Settings next) {
        return save::save_settings(a.app, std::move(next), *a.settings, *controls(), *a.vault, *a.login,
                                   std::chrono::milliseconds(200));
    }
    std::shared_ptr<audio::CaptureControls> controls() {
        auto mic = a.app->try_state<MicCaptureState>();
        // Points at the controls but shares ownership of the whole capture state, so the controls
        // cannot outlive the object they are part of.
        return std::shared_ptr<audio::CaptureControls>(mic, &mic->controls);
    }
    fs::path file() const { return dir.path() / "settings.json"; }

    ScratchDir dir;
    CommandApp a;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<UiDispatch> ui = std::make_shared<InlineUi>();
    InstalledHotkeys hotkeys{a.app};
};

TEST_F(SaveSettingsTest, AnIdenticalDocumentIsWrittenAndReappliedWithoutRebinding) {
    Settings same = a.settings->snapshot();
    // The document says off while the line below switches the running capture on, so the final
    // check shows that a save applies the setting even when the document itself has not changed.
    same.always_on_microphone = false;
    controls()->set_always_on_microphone(true);  // the running capture drifted
    ASSERT_TRUE(save(same));
    EXPECT_TRUE(hotkeys.moves().empty());
    // The login item is written once although its value is the same as before.
    EXPECT_EQ(a.login->writes, std::vector<bool>{false});
    EXPECT_FALSE(controls()->always_on_microphone());
    EXPECT_EQ(a.vault->enabled_calls, std::vector<bool>{true});
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(events->names(), std::vector<std::string>{"settings-changed"});
}

TEST_F(SaveSettingsTest, ARetentionChangeIsRefusedAndNothingHappens) {
    Settings next = a.settings->snapshot();
    next.vault.retention.audio_coupled_to_text.captures = true;
    // A second, permitted change in the same document. The login item's empty list of writes shows
    // that the refusal comes before any part of the document is applied.
    next.launch_at_login = true;
    const auto refused = save(next);
    EXPECT_EQ(refused.error().message(), save::kRetentionRefusal);
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_argument);
    EXPECT_TRUE(a.login->writes.empty());
    EXPECT_TRUE(events->names().empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(a.settings->snapshot(), Settings::defaults());
}

TEST_F(SaveSettingsTest, ALoginItemFailureKeepsTheSettingsButTheNewChordsStay) {
    Settings next = a.settings->snapshot();
    // The service and the installed set use a normalised spelling with the modifiers in a fixed
    // order, so this chord shows up below as ALT+CTRL+P.
    next.profiles[0].hotkey = "Ctrl+Alt+P";
    next.launch_at_login = true;
    a.login->failure = "could not write the autostart entry";
    EXPECT_EQ(save(next).error().message(), "could not write the autostart entry");
    EXPECT_EQ(hotkeys.moves().back(), "+ALT+CTRL+P");
    // Hotkeys are bound before the login item is written. When that later step fails, the new
    // chord is left registered while the settings, and so the next start, keep the old state.
    EXPECT_TRUE(hotkeys.service->is_registered("ALT+CTRL+P"));
    EXPECT_EQ(hotkeys.chords().profile_chords,
              (std::vector<std::pair<std::string, std::string>>{{"default", "ALT+CTRL+P"}}));
    EXPECT_EQ(a.settings->snapshot(), Settings::defaults());
    EXPECT_TRUE(events->names().empty());
}

TEST_F(SaveSettingsTest, AProfileModelChangeAnnouncesTheModelOnceAndKeepsOwnedFields) {
    Settings next = a.settings->snapshot();
    next.profiles[0].model = "parakeet-tdt-0.6b-v3-q8_0";
    // This and the next two fields are not the save's to change. The stored values below stay at
    // the current ones: the zoom at 100 and not 150, for example.
    next.interface_zoom = 150;
    next.setup_finished = !next.setup_finished;
    next.vault.location.chosen = "/media/old-drive/kelo";
    next.default_mode = DictationMode::PushToTalk;
    ASSERT_TRUE(save(next));
    // The model's event comes first, and it comes once although both the profile's model and the
    // top-level model change.
    EXPECT_EQ(events->names(), (std::vector<std::string>{"model-changed", "settings-changed"}));
    const Settings stored = a.settings->snapshot();
    EXPECT_EQ(stored.model, "parakeet-tdt-0.6b-v3-q8_0");
    EXPECT_EQ(stored.interface_zoom, 100);
    EXPECT_EQ(stored.setup_finished, Settings::defaults().setup_finished);
    EXPECT_EQ(stored.vault.location, Settings::defaults().vault.location);
    EXPECT_EQ(stored.default_mode, DictationMode::PushToTalk);
    EXPECT_TRUE(hotkeys.moves().empty());  // the mode is not a chord
    EXPECT_EQ(settings::load_settings_file(dir.path()).settings, stored);
}

TEST_F(SaveSettingsTest, RebindFailuresAndASilentMainThreadAnswerTheirTexts) {
    Settings next = a.settings->snapshot();
    next.hotkey_toggle = "Ctrl+Alt+T";
    // The refusal is keyed by the normalised chord, the form in which the service is asked for it.
    hotkeys.service->refuse("ALT+CTRL+T", Error(ErrorKind::busy, "another program holds it"));
    EXPECT_EQ(
        save(next).error().message(),
        "the system would not register this shortcut (another program holds it) — another app may already use "
        "it");
    EXPECT_EQ(hotkeys.chords().toggle, "SHIFT+SUPER+SPACE");
    // The old chord works again after the failed attempt, so a refused shortcut does not leave the
    // user without a toggle.
    EXPECT_TRUE(hotkeys.service->is_registered("SHIFT+SUPER+SPACE"));
    EXPECT_EQ(a.settings->snapshot(), Settings::defaults());
    // Binding comes before the login item, so its failure ends the save before that step.
    EXPECT_TRUE(a.login->writes.empty());

    // A main thread that never runs the job: the save gives up after its
    // limit, and the job it left behind does nothing when it runs at last.
    CommandApp stuck(true);
    InstalledHotkeys stuck_hotkeys(stuck.app);
    // Keeps posted jobs until drain() is called, which stands for a main thread that is busy.
    auto queued = std::make_shared<QueuedUiDispatch>();
    stuck.app->manage(std::shared_ptr<UiDispatch>(queued));
    auto out =
        save::save_settings(stuck.app, next, *stuck.settings, stuck.app->state<MicCaptureState>().controls,
                            *stuck.vault, *stuck.login, std::chrono::milliseconds(20));
    EXPECT_EQ(out.error().message(), "the hotkey manager did not respond");
    // One job was waiting and has now run. The checks below show that it changed neither the
    // registrations nor the installed set, so a save already reported as failed cannot take effect
    // later.
    EXPECT_EQ(queued->drain(), 1u);
    EXPECT_TRUE(stuck_hotkeys.moves().empty());
    EXPECT_EQ(stuck_hotkeys.chords().toggle, "SHIFT+SUPER+SPACE");

    // A chord without a main key never reaches the shortcut service.
    next.hotkey_toggle = "Ctrl+";
    auto invalid = save(next);
    ASSERT_FALSE(invalid);
    // Checks only that the message quotes the chord as the user typed it.
    EXPECT_NE(invalid.error().message().find("shortcut “Ctrl+”"), std::string::npos) << invalid.error();
    EXPECT_EQ(hotkeys.chords().toggle, "SHIFT+SUPER+SPACE");
}

TEST_F(SaveSettingsTest, NewChordsReplaceTheInstalledOnesInOrder) {
    Settings next = a.settings->snapshot();
    next.hotkey_toggle = "Ctrl+Alt+T";
    // A cleared stash hotkey means no chord at all, which is why four chords are released below
    // and only three registered.
    next.hotkey_toggle_stash = StashHotkey::cleared();
    ASSERT_TRUE(save(next));
    // The whole old set is released before any new chord is registered, including CTRL+SUPER+V and
    // ALT+CTRL+SUPER+V, which do not change. That way a chord can pass from one action to another
    // without clashing with its old registration.
    EXPECT_EQ(hotkeys.moves(), (std::vector<std::string>{"-SHIFT+SUPER+SPACE", "-ALT+SHIFT+SUPER+SPACE",
                                                         "-CTRL+SUPER+V", "-ALT+CTRL+SUPER+V", "+ALT+CTRL+T",
                                                         "+CTRL+SUPER+V", "+ALT+CTRL+SUPER+V"}));
    EXPECT_EQ(hotkeys.chords(), *shortcuts::resolve_bindings(next, false));
    EXPECT_EQ(a.settings->snapshot().hotkey_toggle, "Ctrl+Alt+T");
}

TEST_F(SaveSettingsTest, WithoutASettingsFolderTheChangeIsLiveForThisRun) {
    CommandApp session(true);
    session.app->manage(std::shared_ptr<EventSink>(events));
    Settings next = session.settings->snapshot();
    next.theme = Theme::Dark;
    // Returns an error although the change is live: settings and event are updated first, and the
    // error tells the user that nothing was written to disk.
    auto out =
        save::save_settings(session.app, next, *session.settings,
                            session.app->state<MicCaptureState>().controls, *session.vault, *session.login);
    EXPECT_EQ(out.error().message(),
              "kelo has no writable settings directory; the change applies to this session only");
    EXPECT_EQ(out.error().kind(), ErrorKind::unavailable);
    EXPECT_EQ(session.settings->snapshot().theme, Theme::Dark);
    EXPECT_EQ(events->names(), std::vector<std::string>{"settings-changed"});
}

// Starts tasks on threads of their own, the later ones first.
class ReversedThreads final : public commands::TaskRunner {
public:
    // Takes the task over and only stores it, so nothing runs until run_reversed() is called.
    Result<void> spawn(Task& task) override {
        held.push_back(std::move(task));
        return {};
    }
    // Moves the held tasks out, so it can be used once. The yield gives a later task a chance to
    // get ahead but guarantees nothing; the joins make sure that all of them have finished before
    // the test looks at the results.
    void run_reversed() {
        std::vector<std::thread> threads;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            threads.emplace_back(std::move(*it));
            std::this_thread::yield();
        }
        for (auto& t : threads) t.join();
    }
    std::vector<Task> held;
};

TEST_F(SaveSettingsTest, SavesThatArriveTogetherRunOneAtATimeInArrivalOrder) {
    auto threads = std::make_shared<ReversedThreads>();
    commands::Dispatcher d(threads);
    commands::install_commands(d);
    std::vector<nlohmann::json> docs;
    // The alternating values make the order visible: arrival order writes true, false, true, false
    // to the login item, and the reverse order would write false first.
    for (bool login : {true, false, true, false}) {
        Settings s = Settings::defaults();
        s.launch_at_login = login;
        s.theme = login ? Theme::Dark : Theme::Light;
        docs.push_back(nlohmann::json::parse(settings_json::to_json(s).dump()));
    }
    auto answers = std::make_shared<Answers>();
    for (const auto& doc : docs) {
        // The responders run on the threads of their tasks, so the shared list of answers is
        // changed under its lock.
        commands::CommandCall c{"save_settings", nlohmann::json{{"settings", doc}}, a.app,
                                commands::Responder([answers](bool ok, std::string json) {
                                    std::lock_guard lock(answers->mu);
                                    answers->got.emplace_back(ok, std::move(json));
                                })};
        // The order of these calls is the arrival order that the saves must keep, whichever thread
        // starts first.
        ASSERT_TRUE(d.invoke(c));
    }
    threads->run_reversed();
    EXPECT_EQ(a.login->writes, (std::vector<bool>{true, false, true, false}));
    // The fourth document has login off and so the light theme; the last save to arrive is the one
    // that stays.
    EXPECT_EQ(a.settings->snapshot().theme, Theme::Light);
    EXPECT_EQ(answers->count(), 4u);
}

}  // namespace
}  // namespace kelo::testing
