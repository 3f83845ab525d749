// The program's own composition over the desktop doubles: every command finds
// the states and hooks it needs, every tray entry does what it says, a saved
// setting reaches the recorder before the next take, and a take runs through
// the composed pipeline from the chord to the pill, the result event and the
// clipboard. The program's main() composes the same way with the real
// services, so a state or hook missing here is missing in the program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/dictation/lane.h"
#include "app/dictation/persistence.h"
#include "app/dictation/pill.h"
#include "app/models/model_host.h"
#include "app/settings/settings_state.h"
#include "app/shell/command_table.h"
#include "app/startup/composition.h"
#include "app/startup/run.h"
#include "app/tray/tray.h"
#include "app/updater/updater.h"
#include "app/windows/windows.h"
#include "core/json/json.h"
#include "core/tests/support/recorder_doubles.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_command_runner.h"
#include "platform/fake/fake_delivery.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_notifications.h"
#include "platform/fake/fake_setup_services.h"
#include "platform/fake/fake_sound_server.h"
#include "platform/fake/fake_tray.h"
#include "platform/fake/fake_window_shell.h"

namespace kelo::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Home, data, state and config folders of the test's own.
class PrivateHome {
public:
    // Redirects the process's home and XDG folders. It has to run before the composition looks up
    // any path, which is why the fixture declares this object as its first member. The variables
    // are not restored; the next fixture in the process sets them again.
    PrivateHome() {
        // Short: the socket's path must fit a Unix socket address.
        root_ = fs::temp_directory_path() / ("kc-" + std::to_string(::getpid()));
        // The name holds only the process id, so all tests of one run share this path and each has
        // to start by emptying it.
        fs::remove_all(root_);
        for (const char* sub : {"home", "data", "state", "config", "cache", "runtime"})
            fs::create_directories(root_ / sub);
        // The XDG rules ask for a runtime directory that only its owner can enter.
        fs::permissions(root_ / "runtime", fs::perms::owner_all);
        fs::create_directories(root_ / "state" / "com.fernwick.kelo" / "logs");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
        // An override set in the developer's shell would otherwise change the settings these tests
        // start from.
        for (const char* name : {"KELO_VAULT_DIR", "KELO_MODEL_PATH", "KELO_ALWAYS_ON_MIC",
                                 "KELO_AUTO_STOP_MS", "KELO_MIC_KEEP_WARM_MS"})
            ::unsetenv(name);
    }
    // As the fixture's first member this is destroyed last, so the folders outlive the states and
    // doubles that may still use them.
    ~PrivateHome() { fs::remove_all(root_); }

private:
    fs::path root_;
};

// Speech in every chunk: a take goes to the engine whole.
Detector speech_everywhere() {
    auto vad = std::make_unique<testing::ScriptedVoiceActivity>();
    // The set holds 0 to 99999, far more chunks than the one second of audio pumped below can
    // fill.
    for (std::size_t i = 0; i < 100000; ++i) vad->speech.insert(i);
    Detector d;
    d.detector = std::move(vad);
    return d;
}

// Answers yes to each access check and turns the requests into no-ops, so delivery is never held
// up by a missing permission.
class FixedAccess final : public access::AccessProbe {
public:
    bool trusted() override { return true; }
    bool prompt_for_trust() override { return true; }
    bool may_post_events() override { return true; }
    void request_post_events() override {}
    Result<void> open_settings() override { return {}; }
};

// The program composed over doubles and started: the set-up hook has run.
class Composed : public ::testing::Test {
protected:
    // The microphone and the transcriber's answer are in place before compose() runs, and
    // run_app() then takes what compose() returned. A failed assertion leaves this function early,
    // with later steps undone; gtest then skips the test body.
    void SetUp() override {
        microphone = devices->add_device(
            platform::fake_microphone("Test Microphone", {48000, 1}, platform::fake_sine(440.0, {0.3f})));
        devices->set_default_input(microphone);
        transcriber->answer = std::string("hello from the composed program");
        auto composed = compose(app, doubles());
        ASSERT_TRUE(composed) << composed.error();
        ASSERT_EQ(run_app(app, std::move(*composed), std::nullopt), 0);
        // The tests read states straight from `app`, so the set-up hook must have run, and exactly
        // once.
        ASSERT_EQ(shell->setup_runs(), 1);
        // No update check leaves this machine.
        app->state<updater::UpdaterState>().config.endpoint = "https://127.0.0.1:9/latest.json";
        // Runs the jobs posted during the start, so that a test begins with its own work and not
        // with leftovers.
        shell->drain_posted();
    }

    // The desktop's services, every one a double.
    DesktopServices doubles() {
        // Doubles that a test inspects or steers are fixture members, and the rest are created on
        // the spot. The factories capture `this`, not the shared pointers, so they keep neither
        // the shell nor the devices alive, but they must not be called once the fixture is gone.
        DesktopServices services;
        services.shell = shell;
        services.dialogs = dialogs;
        services.devices = devices;
        services.sound_server = std::make_shared<platform::FakeSoundServer>();
        services.app_catalog = std::make_shared<platform::FakeAppCatalog>();
        services.command_runner = std::make_shared<platform::FakeCommandRunner>();
        services.file_chooser = std::make_shared<platform::FakeFileChooser>();
        services.desktop_settings = std::make_shared<platform::FakeDesktopSettings>();
        services.file_reveal = reveal;
        services.http = http;
        services.update_http = update_http;
        // The clock is a static instance that the shared pointer does not own, hence the deleter
        // that does nothing.
        services.clock = std::shared_ptr<Clock>(&SystemClock::instance(), [](Clock*) {});
        services.tray = [this] { return tray; };
        services.shortcuts = [this](std::shared_ptr<UiDispatch>) { return shortcuts; };
        services.input = [this] {
            DesktopInput in;
            auto injector = std::make_unique<platform::FakeTextInjector>();
            auto clipboard = std::make_unique<platform::FakeClipboard>();
            // The raw pointers are taken before ownership moves into the delivery parts. They are
            // null until this factory runs and valid only while the composed program keeps those
            // parts.
            pasted = injector.get();
            copied = clipboard.get();
            in.delivery.injector = std::move(injector);
            in.delivery.focus = std::make_unique<platform::FakeFocusProbe>();
            in.delivery.clipboard = std::move(clipboard);
            // A clipboard of its own, so that a copy made by the library cannot pass for a
            // delivered dictation in `copied`.
            in.library_clipboard = std::make_shared<platform::FakeClipboard>();
            in.access = std::make_shared<FixedAccess>();
            return in;
        };
        services.notifications = [] { return std::make_shared<platform::FakeNotifications>(); };
        services.make_detector = speech_everywhere;
        // Ignores the path and the language and hands out the fixture's transcriber, so no model
        // file is needed and the text of a take is known in advance.
        services.load_model = [this](const std::string&, const LanguageChoice&, std::optional<std::string>) {
            return models::LoadedModel{nullptr, transcriber, nullptr};
        };
        // Counts the request and reports success; a real restart would replace the test process.
        services.restart = [this](const fs::path&) -> Result<void> {
            ++restarts;
            return {};
        };
        services.exit_wait_limit = 5s;
        return services;
    }

    // Ends the program through its own exit event while the doubles are still alive, then runs
    // whatever that event posted.
    void TearDown() override {
        shell->fire_run_event(platform::RunEvent::exit);
        shell->drain_posted();
    }

    // A page's call through the composed dispatcher, answered within 20 s
    // while the main thread's jobs run; (ok, answer as JSON text).
    std::optional<std::pair<bool, std::string>> call(const std::string& command, const json& args) {
        // Both objects are shared with the callback because an answer may arrive after the
        // deadline, when this function has already returned and its locals are gone.
        auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
        auto mu = std::make_shared<std::mutex>();
        shell->fire_command("main", command, args.dump(), [answer, mu](platform::CommandResult r) {
            std::lock_guard lock(*mu);
            *answer = r ? std::pair{true, *r} : std::pair{false, r.error().message()};
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The shell double runs posted jobs and blocking tasks only when told to, so a command
            // that waits for either would never answer without these two calls.
            shell->drain_posted();
            shell->run_blocking_tasks();
            // Cancels questions until none is open; a command waiting for the user would otherwise
            // use up the whole 20 seconds.
            while (dialogs->answer(platform::DialogButton::cancel)) {
            }
            {
                // The inner scope releases the lock before the sleep, so a callback on another
                // thread is not kept waiting.
                std::lock_guard lock(*mu);
                if (*answer) return *answer;
            }
            std::this_thread::sleep_for(5ms);
        }
        // Empty means that no answer came at all, which is different from a pair with false, where
        // the command answered with an error.
        return std::nullopt;
    }

    // Polls `done` on the test's thread and drains posted jobs between checks. The condition is
    // tested before the deadline, so one that already holds succeeds whatever the limit. Unlike
    // call(), this runs no blocking tasks and answers no dialogs.
    template <class F>
    bool eventually(F done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            shell->drain_posted();
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Returns the whole history of pill states in the order they were emitted, not just the
    // current one; each payload is a JSON string.
    std::vector<std::string> pill_words() const {
        std::vector<std::string> words;
        for (const auto& e : shell->events())
            if (e.window == "pill" && e.name == "pill-state")
                words.push_back(json::parse(e.payload).get<std::string>());
        return words;
    }

    Settings settings() const { return app->state<SettingsState>().snapshot(); }

    // Must stay the first member: members are built in declaration order, and the environment has
    // to be set before the others exist.
    PrivateHome home;
    AppHandle app = std::make_shared<AppStates>();
    std::shared_ptr<platform::FakeWindowShell> shell = std::make_shared<platform::FakeWindowShell>();
    std::shared_ptr<platform::FakeMessageDialogs> dialogs = std::make_shared<platform::FakeMessageDialogs>();
    std::shared_ptr<platform::FakeAudioDevices> devices = std::make_shared<platform::FakeAudioDevices>();
    std::shared_ptr<platform::FakeTray> tray = std::make_shared<platform::FakeTray>();
    std::shared_ptr<platform::FakeFileReveal> reveal = std::make_shared<platform::FakeFileReveal>();
    std::shared_ptr<platform::FakeHttpClient> http = std::make_shared<platform::FakeHttpClient>();
    std::shared_ptr<platform::FakeHttpClient> update_http = std::make_shared<platform::FakeHttpClient>();
    std::shared_ptr<platform::FakeGlobalShortcuts> shortcuts =
        std::make_shared<platform::FakeGlobalShortcuts>();
    std::shared_ptr<testing::ScriptedTranscriber> transcriber =
        std::make_shared<testing::ScriptedTranscriber>();
    platform::AudioDeviceId microphone{};
    // Non-owning views into the delivery parts, filled in by the input factory in doubles().
    platform::FakeTextInjector* pasted = nullptr;
    platform::FakeClipboard* copied = nullptr;
    int restarts = 0;
};

// The ordered and the plain JSON type differ, so the value goes through text. Key order is lost,
// which does not matter for arguments looked up by key.
json plain(const nlohmann::ordered_json& v) {
    return json::parse(kelo::json::dump_compact(v));
}

// A well-formed value for each kind of argument.
json sample_argument(commands::ParamType type, const Settings& current) {
    using enum commands::ParamType;
    switch (type) {
        case Text:
            // Well-formed but names nothing, so a command that takes an id has no item to change.
            return "missing-id";
        case Bool:
            return false;
        case U32:
            return 0;
        case Texts:
        case ExportItems:
        case TextStagePreviews:
            return json::array();
        case OptText:
        case OptBool:
        case OptTexts:
            return nullptr;
        case SettingsDocument:
            // Sends back the settings already in force, so that saving them does not change what
            // the later commands run with.
            return plain(settings_json::to_json(current));
        case RetentionPolicy:
            return plain(settings_json::to_json(current.vault.retention));
        case BulkAction:
            return json{{"action", "star"}};
        case PrivacyPane:
            return "microphone";
        // A kind without a case gets null. The command may then refuse the argument, which the
        // caller tolerates.
        default:
            return nullptr;
    }
}

TEST_F(Composed, EveryCommandFindsItsStatesAndHooks) {
    // Walks the live table, so a new command is covered without a change here. State parameters
    // are left out of the arguments because a page does not send them.
    for (const commands::CommandRow& row : commands::command_table()) {
        json args = json::object();
        // The settings are read again for each argument, because an earlier command in the loop
        // may have changed them.
        for (const commands::Param& p : row.parameters())
            if (!commands::is_state(p.type)) args[std::string(p.key)] = sample_argument(p.type, settings());
        SCOPED_TRACE(std::string(row.name) + " " + args.dump());
        const auto answer = call(std::string(row.name), args);
        ASSERT_TRUE(answer.has_value()) << "no answer within 20 s";
        // Success is not required, since the sample arguments are often refused. An error fails
        // the test only if its text holds one of the phrases below, which point to a gap in the
        // wiring.
        if (answer->first) continue;
        for (const char* missing : {"state not managed", "not part of this build", "not found"})
            EXPECT_EQ(answer->second.find(missing), std::string::npos) << answer->second;
    }
}

// The downloads go through the clients the composition was handed.
TEST_F(Composed, ModelsAndUpdatesUseTheComposedClients) {
    // Comparing shared pointers compares identity, so an equal but separate client would not pass.
    EXPECT_EQ(app->state<models::ModelHost>().http, http);
    EXPECT_EQ(app->state<updater::UpdaterState>().config.http.client, update_http);
    // Were both members the same object, the two checks above would hold even with the clients
    // swapped.
    EXPECT_NE(http, update_http);
}

// A composition without a service it needs refuses to start, names the
// service, and registers nothing.
class Uncomposed : public Composed {
protected:
    // The empty overrides keep the fixture's members and private home but compose nothing, so a
    // test can choose when, or whether, to start the program.
    void SetUp() override {}
    void TearDown() override {}
};

TEST_F(Uncomposed, AMissingServiceStopsTheCompositionAndIsNamed) {
    // Each name is both the trace label and the text expected between the backticks of the error.
    const std::vector<std::pair<std::string, std::function<void(DesktopServices&)>>> cases = {
        {"shell", [](DesktopServices& s) { s.shell = nullptr; }},
        {"http", [](DesktopServices& s) { s.http = nullptr; }},
        {"update_http", [](DesktopServices& s) { s.update_http = nullptr; }},
        {"input", [](DesktopServices& s) { s.input = nullptr; }},
        {"notifications", [](DesktopServices& s) { s.notifications = nullptr; }},
        {"make_detector", [](DesktopServices& s) { s.make_detector = nullptr; }},
        {"load_model", [](DesktopServices& s) { s.load_model = nullptr; }},
        {"restart", [](DesktopServices& s) { s.restart = nullptr; }},
    };
    for (const auto& [name, leave_out] : cases) {
        SCOPED_TRACE(name);
        // A new set of states for each case, so nothing registered in one can show up in the next.
        AppHandle fresh = std::make_shared<AppStates>();
        DesktopServices services = doubles();
        // Starts from a complete set and removes one service, so the error can only be about that
        // one.
        leave_out(services);
        auto composed = compose(fresh, std::move(services));
        ASSERT_FALSE(composed);
        EXPECT_EQ(composed.error(),
                  Error(ErrorKind::internal, "the desktop service `" + name + "` is missing"));
        // Two states stand in for the rest: with the composition refused, neither may have been
        // registered.
        EXPECT_FALSE(fresh->try_state<Clock>());
        EXPECT_FALSE(fresh->try_state<updater::UpdaterState>());
    }
}

// Once the program has ended and its last owners let go, nothing keeps the
// shell or the states: the shell's hooks hold neither, not even through
// what the run's parts keep.
TEST_F(Uncomposed, AnEndedProgramLetsGoOfTheShellAndItsStates) {
    // Called by hand because this fixture's own SetUp does nothing; the program has to run and end
    // within the test body.
    Composed::SetUp();
    // A failed assertion inside SetUp returns only from SetUp, so the test has to stop itself
    // here.
    ASSERT_FALSE(HasFatalFailure());
    // One full command goes through first, so anything a call leaves behind is part of what must
    // be let go.
    ASSERT_TRUE(call("get_settings", json::object()).has_value());
    Composed::TearDown();
    // Weak pointers watch without owning. After the resets below they expire only if the fixture
    // held the last strong reference; a hook that captured the shell or the states would keep them
    // alive.
    std::weak_ptr<platform::FakeWindowShell> kept_shell = shell;
    std::weak_ptr<AppStates> kept_app = app;
    std::weak_ptr<platform::FakeAudioDevices> kept_devices = devices;
    app.reset();
    shell.reset();
    devices.reset();
    EXPECT_TRUE(kept_app.expired());
    EXPECT_TRUE(kept_shell.expired());
    EXPECT_TRUE(kept_devices.expired());
}

TEST_F(Composed, EveryTrayEntryDoesWhatItSays) {
    // Searches from the newest event back, because earlier picks leave their own navigate events
    // in the list. Without one it returns null, which fails the comparison.
    auto navigated = [&] {
        const auto events = shell->events();
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "navigate") return json::parse(it->payload);
        return json();
    };
    ASSERT_TRUE(tray->pick("open"));
    // The entry's work may be posted to the main thread, so the queue is drained before looking at
    // the result.
    shell->drain_posted();
    EXPECT_TRUE(shell->window("main")->visible);
    EXPECT_EQ(navigated()["view"], "captures");
    ASSERT_TRUE(tray->pick("settings"));
    shell->drain_posted();
    EXPECT_EQ(navigated(), (json{{"view", "settings"}, {"section", "general"}, {"focus", nullptr}}));
    ASSERT_TRUE(tray->pick("check-updates"));
    shell->drain_posted();
    EXPECT_EQ(navigated(), (json{{"view", "settings"}, {"section", "about"}, {"focus", "updates"}}));
    ASSERT_TRUE(tray->pick("logs"));
    // The reveal may not be finished when pick() returns, so it is polled for.
    EXPECT_TRUE(eventually([&] { return !reveal->revealed().empty(); }));

    // A second profile, saved from the page, shows in the tray; picking it switches.
    Settings next = settings();
    // Copying an existing profile keeps the remaining fields valid; the id, name and hotkey change
    // so that the two do not collide.
    Profile notes = next.profiles.front();
    notes.id = "notes";
    notes.name = "Notes";
    notes.hotkey = "Ctrl+Alt+N";
    next.profiles.push_back(notes);
    const auto saved = call("save_settings", {{"settings", plain(settings_json::to_json(next))}});
    ASSERT_TRUE(saved && saved->first) << (saved ? saved->second : "no answer");
    // Lets the posted follow-up work of the save run before the new entry is picked; its id is
    // `dictation-profile:` plus the profile's id.
    shell->drain_posted();
    ASSERT_TRUE(tray->pick("dictation-profile:notes"));
    EXPECT_TRUE(eventually([&] { return settings().active_profile_id == "notes"; }));

    // No take is held in memory here, so quitting goes through without a question.
    ASSERT_TRUE(tray->pick("quit"));
    shell->drain_posted();
    EXPECT_TRUE(shell->quit_requested());
}

// The application menu's Quit is kelo's own, as the tray's is: it asks first
// while a take is held only in memory.
TEST_F(Composed, TheApplicationMenusQuitAsksWhileATakeIsHeldOnlyInMemory) {
    // Clears questions left from the start, so that the OK below answers the quit question and not
    // an older one.
    while (dialogs->answer(platform::DialogButton::cancel)) {
    }
    // shown() also counts dialogs already answered, so the check compares with this number rather
    // than with zero.
    const std::size_t shown = dialogs->shown().size();
    app->state<dictation::UnsavedTakes>().set({dictation::UnsavedTake{"take-1", 0, 1000, ""}},
                                              "The disk is full.");
    shell->fire_menu(windows::kAppQuit);
    shell->drain_posted();
    ASSERT_EQ(dialogs->shown().size(), shown + 1);
    EXPECT_EQ(dialogs->shown().back().title, "A dictation isn't saved");
    // Showing the question must not quit yet; only the OK below may lead to that.
    EXPECT_FALSE(shell->quit_requested());
    ASSERT_TRUE(dialogs->answer(platform::DialogButton::ok));
    shell->drain_posted();
    EXPECT_TRUE(shell->quit_requested());
}

TEST_F(Composed, ASavedSettingReachesTheRecorderAndATakeRunsThroughThePipeline) {
    Settings next = settings();
    // With pasting off, the finished text has to end up on the clipboard, which the end of the
    // test checks.
    next.paste_at_cursor = false;
    const auto saved = call("save_settings", {{"settings", plain(settings_json::to_json(next))}});
    ASSERT_TRUE(saved && saved->first) << (saved ? saved->second : "no answer");
    {
        // Other threads use the recorder too, so it is read under its mutex. The block ends the
        // lock before the take starts, which needs the same mutex.
        auto& recorder = app->state<dictation::RecorderState>();
        std::lock_guard lock(recorder.mutex);
        EXPECT_FALSE(recorder.recorder.paste_at_cursor);
    }

    // The default toggle, "Cmd+Shift+Space", as the shortcut service names it.
    ASSERT_EQ(settings().hotkey_toggle, "Cmd+Shift+Space");
    // The service's spelling is upper case, with Cmd as SUPER and Shift in front, so the settings
    // text cannot be used for the lookup.
    const std::string toggle = "SHIFT+SUPER+SPACE";
    const std::vector<std::string> chords = shortcuts->registered();
    ASSERT_NE(std::find(chords.begin(), chords.end(), toggle), chords.end())
        << ::testing::PrintToString(chords);
    // Locks for one read only, so polling it does not hold up the take.
    auto state = [&] {
        auto& recorder = app->state<dictation::RecorderState>();
        std::lock_guard lock(recorder.mutex);
        return recorder.recorder.state();
    };
    ASSERT_TRUE(shortcuts->fire(toggle, platform::ShortcutEvent::pressed));
    // Releasing at once must not end the take: in toggle mode it runs until the second press.
    shortcuts->fire(toggle, platform::ShortcutEvent::released);
    // Audio pumped before the stream is open would reach no one, so the test waits for it first.
    ASSERT_TRUE(eventually([&] { return devices->open_streams(microphone) > 0; }))
        << "the take never started";
    // 100 chunks of 480 frames make 48000 frames, which is one second at the microphone's 48000
    // Hz.
    for (int i = 0; i < 100; ++i) devices->pump(microphone, 480);  // one second
    // The second press must meet a take that is recording; sent earlier, it could reach one that
    // is still starting.
    ASSERT_TRUE(eventually([&] { return state() == recorder::SessionState::Recording; }));
    ASSERT_TRUE(shortcuts->fire(toggle, platform::ShortcutEvent::pressed));
    shortcuts->fire(toggle, platform::ShortcutEvent::released);

    ASSERT_TRUE(eventually([&] {
        for (const auto& e : shell->events())
            if (e.name == "dictation-result") return true;
        return false;
    })) << "no dictation-result";
    // The result event may come before the recorder has settled, so Idle is polled for.
    EXPECT_TRUE(eventually([&] { return state() == recorder::SessionState::Idle; }));
    // Paste at cursor off: the text is copied, never pasted.
    EXPECT_EQ(copied->contents(), "hello from the composed program");
    EXPECT_TRUE(pasted->pasted().empty());

    // The pill: armed, recording, transcribing, the "copied" flash, then idle.
    std::vector<std::string> words;
    // Looks for "idle" only after "transcribing", since an idle from before the take would
    // otherwise match. It refreshes `words` on each try, so the checks below and the failure
    // message use the last history read.
    auto idle_after_transcribing = [&] {
        words = pill_words();
        auto transcribing = std::find(words.begin(), words.end(), "transcribing");
        return transcribing != words.end() && std::find(transcribing, words.end(), "idle") != words.end();
    };
    EXPECT_TRUE(eventually(idle_after_transcribing)) << ::testing::PrintToString(words);
    // Only the presence of these two is checked, not their place in the sequence.
    EXPECT_NE(std::find(words.begin(), words.end(), "armed"), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), "copied"), words.end());
}

}  // namespace
}  // namespace kelo::startup
