// save_settings with doubles for the hotkeys, the login item, the library
// slot and the windows: what is re-registered, written and announced, what
// is refused, and saves that arrive together.
#include <gtest/gtest.h>

#include <thread>

#include "app/settings/save_settings.h"
#include "core/util/ui_dispatch.h"
#include "support/command_fixture.h"
#include "support/recording_events.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;

// Runs posted jobs at once on the posting thread.
class InlineUi final : public UiDispatch {
public:
    bool post(Job job) override {
        job();
        return true;
    }
};

class FakeHotkeys final : public save::HotkeyRegistry {
public:
    std::expected<save::ChordSet, std::string> resolve(const Settings& s) override {
        return save::binding_plan(s);
    }
    save::ChordSet registered() const override { return registered_; }
    void set_registered(save::ChordSet c) override { registered_ = std::move(c); }
    std::expected<void, std::string> rebind(const save::ChordSet&, const save::ChordSet& next) override {
        rebinds.push_back(next);
        if (refuse) return std::unexpected(*refuse);
        return {};
    }
    save::ChordSet registered_;
    std::vector<save::ChordSet> rebinds;
    std::optional<std::string> refuse;
};

class SaveSettingsTest : public ::testing::Test {
protected:
    SaveSettingsTest() : a(true, dir.path() / "settings.json") {
        a.app->manage(std::shared_ptr<EventSink>(events));
        a.app->manage(std::shared_ptr<save::HotkeyRegistry>(hotkeys));
        a.app->manage(std::shared_ptr<UiDispatch>(ui));
        hotkeys->registered_ = save::binding_plan(a.settings->snapshot());
    }
    std::expected<void, std::string> save(Settings next) {
        return save::save_settings(a.app, std::move(next), *a.settings, *controls(), *a.vault, *a.login,
                                   std::chrono::milliseconds(200));
    }
    std::shared_ptr<audio::CaptureControls> controls() { return a.app->try_state<audio::CaptureControls>(); }
    fs::path file() const { return dir.path() / "settings.json"; }

    ScratchDir dir;
    CommandApp a;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    std::shared_ptr<FakeHotkeys> hotkeys = std::make_shared<FakeHotkeys>();
    std::shared_ptr<UiDispatch> ui = std::make_shared<InlineUi>();
};

TEST_F(SaveSettingsTest, AnIdenticalDocumentIsWrittenAndReappliedWithoutRebinding) {
    Settings same = a.settings->snapshot();
    same.always_on_microphone = false;
    controls()->set_always_on_microphone(true);  // the running capture drifted
    ASSERT_TRUE(save(same));
    EXPECT_TRUE(hotkeys->rebinds.empty());
    EXPECT_EQ(a.login->writes, std::vector<bool>{false});
    EXPECT_FALSE(controls()->always_on_microphone());
    EXPECT_EQ(a.vault->enabled_calls, std::vector<bool>{true});
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(events->names(), std::vector<std::string>{"settings-changed"});
}

TEST_F(SaveSettingsTest, ARetentionChangeIsRefusedAndNothingHappens) {
    Settings next = a.settings->snapshot();
    next.vault.retention.audio_coupled_to_text.captures = true;
    next.launch_at_login = true;
    EXPECT_EQ(save(next).error(), save::kRetentionRefusal);
    EXPECT_TRUE(a.login->writes.empty());
    EXPECT_TRUE(events->names().empty());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(a.settings->snapshot(), Settings::defaults());
}

TEST_F(SaveSettingsTest, ALoginItemFailureKeepsTheSettingsButTheNewChordsStay) {
    Settings next = a.settings->snapshot();
    next.profiles[0].hotkey = "Ctrl+Alt+P";
    next.launch_at_login = true;
    a.login->failure = "could not write the autostart entry";
    EXPECT_EQ(save(next).error(), "could not write the autostart entry");
    ASSERT_EQ(hotkeys->rebinds.size(), 1u);
    EXPECT_EQ(hotkeys->registered_.profiles,
              (std::vector<std::pair<std::string, std::string>>{{"default", "Ctrl+Alt+P"}}));
    EXPECT_EQ(a.settings->snapshot(), Settings::defaults());
    EXPECT_TRUE(events->names().empty());
}

TEST_F(SaveSettingsTest, AProfileModelChangeAnnouncesTheModelOnceAndKeepsOwnedFields) {
    Settings next = a.settings->snapshot();
    next.profiles[0].model = "parakeet-tdt-0.6b-v3-q8_0";
    next.interface_zoom = 150;
    next.setup_finished = !next.setup_finished;
    next.default_mode = DictationMode::PushToTalk;
    ASSERT_TRUE(save(next));
    EXPECT_EQ(events->names(), (std::vector<std::string>{"model-changed", "settings-changed"}));
    const Settings stored = a.settings->snapshot();
    EXPECT_EQ(stored.model, "parakeet-tdt-0.6b-v3-q8_0");
    EXPECT_EQ(stored.interface_zoom, 100);
    EXPECT_EQ(stored.setup_finished, Settings::defaults().setup_finished);
    EXPECT_EQ(stored.default_mode, DictationMode::PushToTalk);
    EXPECT_TRUE(hotkeys->rebinds.empty());  // the mode is not a chord
    EXPECT_EQ(settings::load_settings_file(dir.path()).settings, stored);
}

TEST_F(SaveSettingsTest, RebindFailuresAndASilentMainThreadAnswerTheirTexts) {
    Settings next = a.settings->snapshot();
    next.hotkey_toggle = "Ctrl+Alt+T";
    hotkeys->refuse =
        "the system would not register this shortcut (Ctrl+Alt+T) — another app may already use it";
    EXPECT_EQ(save(next).error(), *hotkeys->refuse);
    EXPECT_EQ(hotkeys->registered_.toggle, Settings::defaults().hotkey_toggle);

    // A main thread that never runs the job: the save gives up after its limit.
    CommandApp stuck(true);
    stuck.app->manage(std::shared_ptr<save::HotkeyRegistry>(hotkeys));
    auto queued = std::make_shared<QueuedUiDispatch>();
    stuck.app->manage(std::shared_ptr<UiDispatch>(queued));
    auto out =
        save::save_settings(stuck.app, next, *stuck.settings, *stuck.app->try_state<audio::CaptureControls>(),
                            *stuck.vault, *stuck.login, std::chrono::milliseconds(20));
    EXPECT_EQ(out.error(), "the hotkey manager did not respond");

    next.hotkey_toggle = "Ctrl+Nonsense";
    EXPECT_NE(save(next).error().find("shortcut"), std::string::npos);
}

TEST_F(SaveSettingsTest, WithoutASettingsFolderTheChangeIsLiveForThisRun) {
    CommandApp session(true);
    session.app->manage(std::shared_ptr<EventSink>(events));
    Settings next = session.settings->snapshot();
    next.theme = Theme::Dark;
    auto out = save::save_settings(session.app, next, *session.settings,
                                   *session.app->try_state<audio::CaptureControls>(), *session.vault,
                                   *session.login);
    EXPECT_EQ(out.error(),
              "kelo has no writable settings directory; the change applies to this session only");
    EXPECT_EQ(session.settings->snapshot().theme, Theme::Dark);
    EXPECT_EQ(events->names(), std::vector<std::string>{"settings-changed"});
}

// Starts tasks on threads of their own, the later ones first.
class ReversedThreads final : public commands::TaskRunner {
public:
    std::expected<void, std::string> spawn(Task& task) override {
        held.push_back(std::move(task));
        return {};
    }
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
    for (bool login : {true, false, true, false}) {
        Settings s = Settings::defaults();
        s.launch_at_login = login;
        s.theme = login ? Theme::Dark : Theme::Light;
        docs.push_back(nlohmann::json::parse(settings_json::to_json(s).dump()));
    }
    auto answers = std::make_shared<Answers>();
    for (const auto& doc : docs) {
        commands::CommandCall c{"save_settings", nlohmann::json{{"settings", doc}}, a.app,
                                commands::Responder([answers](bool ok, std::string json) {
                                    std::lock_guard lock(answers->mu);
                                    answers->got.emplace_back(ok, std::move(json));
                                })};
        ASSERT_TRUE(d.invoke(c));
    }
    threads->run_reversed();
    EXPECT_EQ(a.login->writes, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(a.settings->snapshot().theme, Theme::Light);
    EXPECT_EQ(answers->count(), 4u);
}

}  // namespace
}  // namespace kelo::testing
