// The windows over the in-memory shell: zoom steps and their menu entries,
// the main window's show, hide-on-close and navigation, and the pill's place
// over the shell.
#include "app/windows/windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/dictation/dialogs.h"
#include "app/dictation/lane.h"
#include "app/dictation/pill.h"
#include "app/settings/settings_state.h"
#include "app/shell/shared_states.h"
#include "app/startup/main_window.h"
#include "app/startup/shell_ports.h"
#include "core/tests/support/recorder_doubles.h"
#include "core/util/ui_dispatch.h"
#include "platform/fake/fake_window_shell.h"
#include "support/log_capture.h"

namespace kelo::windows {
namespace {

namespace fs = std::filesystem;
using platform::FakeWindowShell;
using platform::MenuEntry;
using platform::MonitorArea;

// Runs the window code against FakeWindowShell, which records windows, calls and events so that
// the tests can read back what happened and in what order. App holds that shell and the parts
// built over it; it starts with no windows, so a test first creates those it needs with window(),
// then sends menu picks, window events or show calls. The zoom tests go from the bare step to a
// menu pick to the settings file, and the pill tests check positions worked out from monitor size
// and scale.
struct App {
    std::shared_ptr<FakeWindowShell> shell = std::make_shared<FakeWindowShell>();
    // Built from shell, so shell has to be declared first.
    DictationMirror mirror{nullptr, nullptr, std::make_shared<ShellEvents>(shell)};
    std::shared_ptr<SettingsState> settings;

    // Hands out raw pointers as they are now: set settings before calling this, and keep App alive
    // while the result is used.
    MenuParts menu() const {
        return {shell.get(), settings.get(), [] {}};
    }
    void window(const std::string& label, bool visible) {
        platform::WindowDefinition d;
        d.label = label;
        d.visible = visible;
        ASSERT_TRUE(shell->create_window(d));
    }
};

TEST(Zoom, StepsUpDownAndActual) {
    struct Case {
        std::uint16_t from;
        ZoomChange change;
        std::uint16_t to;
    };
    // The asked direction is not reversed at the ends. 180 lies above the top step 175, so zooming
    // in leaves it at 180 and zooming out goes to 175; 60 lies below the bottom step 75 and
    // behaves the other way round. A value between steps, such as 80, goes out to the next lower
    // one.
    const Case cases[] = {
        {100, ZoomChange::in, 115},  {150, ZoomChange::in, 175},     {175, ZoomChange::in, 175},
        {180, ZoomChange::in, 180},  {60, ZoomChange::in, 75},       {180, ZoomChange::out, 175},
        {80, ZoomChange::out, 75},   {75, ZoomChange::out, 75},      {60, ZoomChange::out, 60},
        {115, ZoomChange::out, 100}, {100, ZoomChange::actual, 100}, {175, ZoomChange::actual, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        EXPECT_EQ(next_zoom(c.from, c.change), c.to);
    }
}

TEST(Zoom, MenuEntriesZoomSaveAndLogWhenTheSaveFails) {
    App a;
    a.window("main", true);
    testing::LogCapture logs;
    settings::LoadResult loaded;
    loaded.settings.interface_zoom = 100;
    a.settings = std::make_shared<SettingsState>(loaded);  // no path: nothing can be saved

    on_menu_event(a.menu(), "view-zoom-in");
    EXPECT_DOUBLE_EQ(a.shell->window("main")->zoom, 1.15);
    // The setting in memory moves along with the window even though it could not be saved.
    EXPECT_EQ(a.settings->snapshot().interface_zoom, 115);
    EXPECT_TRUE(logs.contains(
        "ERROR kelo_app_lib::windows] interface zoom is 115% but was not saved: kelo has no writable settings "
        "directory"));

    // No change: nothing applied, nothing logged.
    on_menu_event(a.menu(), "view-actual-size");
    on_menu_event(a.menu(), "view-actual-size");
    EXPECT_DOUBLE_EQ(a.shell->window("main")->zoom, 1.0);
    // The first reset above took 115 back to 100, so the count is taken after it and the picks
    // below must add no shell call.
    const auto before = a.shell->calls().size();
    on_menu_event(a.menu(), "view-actual-size");
    on_menu_event(a.menu(), "some-other-id");
    EXPECT_EQ(a.shell->calls().size(), before);
}

TEST(Zoom, AChangeIsSavedToTheSettingsFile) {
    const fs::path dir = fs::temp_directory_path() / ("kelo-zoom-" + std::to_string(::getpid()));
    // Clears what an earlier run may have saved, so that the starting zoom does not depend on it
    // and one step down gives 85.
    fs::remove_all(dir);
    App a;
    a.window("main", false);
    a.settings = std::make_shared<SettingsState>(settings::load_settings_file(dir));
    on_menu_event(a.menu(), "view-zoom-out");
    std::ifstream in(dir / "settings.json");
    EXPECT_EQ(nlohmann::json::parse(in)["interface_zoom"], 85);
    EXPECT_DOUBLE_EQ(a.shell->window("main")->zoom, 0.85);
    fs::remove_all(dir);

    // A zoom the page refuses is logged.
    testing::LogCapture logs;
    // From here the fake refuses to zoom; apply_zoom is called directly and its failure is looked
    // for in the log.
    a.shell->fail_zoom(Error(ErrorKind::unavailable, "the page is gone"));
    apply_zoom(*a.shell, 125);
    EXPECT_TRUE(logs.contains(
        "ERROR kelo_app_lib::windows] could not zoom the main window to 125%: the page is gone"));
}

TEST(AppMenu, ZoomEntriesLeadTheViewMenuOrFormOne) {
    const MenuEntry in = MenuEntry::item("view-zoom-in", "Zoom In", "CmdOrCtrl+Plus",
                                         {"CmdOrCtrl+Equal", "CmdOrCtrl+NumpadAdd"});
    const MenuEntry out =
        MenuEntry::item("view-zoom-out", "Zoom Out", "CmdOrCtrl+Minus", {"CmdOrCtrl+NumpadSubtract"});
    const MenuEntry actual =
        MenuEntry::item("view-actual-size", "Actual Size", "CmdOrCtrl+0", {"CmdOrCtrl+Numpad0"});
    const MenuEntry full = MenuEntry::item("fullscreen", "Toggle Full Screen", "F11");
    // An existing View menu keeps its own entries, with the zoom entries and a separator put
    // before them.
    platform::Menu with_view = {MenuEntry::submenu("Edit", {}), MenuEntry::submenu("View", {full})};
    platform::Menu built = build_app_menu(with_view);
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[1].children, (std::vector<MenuEntry>{in, out, actual, MenuEntry::separator(), full}));

    // With no View menu one is added at the end, and it needs no separator because nothing follows
    // the zoom entries.
    platform::Menu without = build_app_menu({MenuEntry::submenu("Edit", {})});
    ASSERT_EQ(without.size(), 2u);
    EXPECT_EQ(without[1], MenuEntry::submenu("View", {in, out, actual}));
}

TEST(AppMenu, QuitGoesThroughKelosOwnQuit) {
    // The entry with the id quit gets kelo's own id in its place and keeps its label, shortcut and
    // position.
    const platform::Menu built = build_app_menu({MenuEntry::submenu(
        "kelo", {MenuEntry::separator(), MenuEntry::item("quit", "Quit", "CmdOrCtrl+Q")})});
    ASSERT_EQ(built[0].children.size(), 2u);
    EXPECT_EQ(built[0].children[1], MenuEntry::item(std::string(kAppQuit), "Quit", "CmdOrCtrl+Q"));

    App a;
    int asked = 0;
    MenuParts parts = a.menu();
    parts.quit = [&] { ++asked; };
    on_menu_event(parts, kAppQuit);
    EXPECT_EQ(asked, 1);
    // The pick reached the quit callback only; the shell itself was not asked to quit.
    EXPECT_FALSE(a.shell->quit_requested());
}

TEST(MainWindow, CloseHidesStopsTheMeterAndDropsTheTaskbarEntry) {
    App a;
    a.window("main", true);
    a.window("pill", false);
    auto meter = std::make_shared<setup::SetupMeter>();
    int stops = 0;
    // running stands for the call that closes the microphone. It fails here to show that the
    // window is hidden and running is cleared all the same.
    meter->running = [&]() -> Result<void> {
        ++stops;
        return fail(ErrorKind::busy, "device busy");
    };
    testing::LogCapture logs;

    // True means the close was handled, so the window is kept and only hidden.
    EXPECT_TRUE(on_window_event(a.shell.get(), meter.get(), "main", platform::WindowEvent::close_requested));
    ASSERT_TRUE(a.shell->window("main"));
    EXPECT_FALSE(a.shell->window("main")->visible);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(meter->running);
    EXPECT_TRUE(
        logs.contains("WARN  kelo_app_lib::setup] setup meter: closing the microphone failed: device busy"));
    EXPECT_EQ(a.shell->activation_regular(), false);

    // Other windows are the shell's business.
    EXPECT_FALSE(on_window_event(a.shell.get(), meter.get(), "pill", platform::WindowEvent::close_requested));

    // Reopening shows the same window again, with its taskbar entry.
    show_main(*a.shell, a.mirror);
    EXPECT_TRUE(a.shell->window("main")->visible);
    EXPECT_TRUE(a.shell->window("main")->focused);
    EXPECT_EQ(a.shell->activation_regular(), true);
    EXPECT_TRUE(main_window_open(*a.shell));

    // Before the set-up view has a meter the close still hides the window.
    EXPECT_TRUE(on_window_event(a.shell.get(), nullptr, "main", platform::WindowEvent::close_requested));
    EXPECT_FALSE(a.shell->window("main")->visible);
    EXPECT_EQ(a.shell->activation_regular(), false);
}

TEST(MainWindow, ShowMainMirrorsTheDictationStateArmedUntilThePillShowsRecording) {
    App a;
    a.window("main", false);
    testing::CallLog calls;
    recorder::RecorderPorts ports;
    ports.capture = std::make_unique<testing::ScriptedCapture>();
    ports.voice_activity = std::make_unique<testing::ScriptedVoiceActivity>();
    ports.transcriber = std::make_shared<testing::ScriptedTranscriber>();
    ports.injector = std::make_unique<testing::RecordingInjector>(calls);
    ports.focus = std::make_unique<testing::FakeFocus>(calls);
    ports.clipboard = std::make_unique<testing::RecordingClipboard>(calls);
    auto state = std::make_shared<dictation::RecorderState>(recorder::Recorder(std::move(ports)));
    a.mirror.recorder = state;
    auto shown = std::make_shared<dictation::PillShown>();
    a.mirror.shown = shown;

    show_main(*a.shell, a.mirror);
    // The recorder now runs, but shown is still false, so the next show_main sends armed; it sends
    // recording once shown is set.
    ASSERT_TRUE(state->recorder.toggle(false));
    show_main(*a.shell, a.mirror);
    shown->value = true;
    show_main(*a.shell, a.mirror);
    std::vector<std::string> words;
    for (const auto& e : a.shell->events()) {
        EXPECT_EQ(e.window, "main");
        EXPECT_EQ(e.name, "pill-state");
        words.push_back(nlohmann::json::parse(e.payload));
    }
    EXPECT_EQ(words, (std::vector<std::string>{"idle", "armed", "recording"}));
    const auto calls_made = a.shell->calls();
    ASSERT_GE(calls_made.size(), 5u);
    // The first recorded call is the window's creation, so the slice from 1 to 5 holds the four
    // calls of the first show_main, in order.
    EXPECT_EQ(std::vector<std::string>(calls_made.begin() + 1, calls_made.begin() + 5),
              (std::vector<std::string>{"policy regular", "unminimize main", "show main", "focus main"}));
}

// The "Microphone unavailable" dialog's answer as the program wires it: the
// dictation pipeline's navigator, bound by start-up to this main window.
TEST(MainWindow, NavigationShowsTheWindowAndSendsTheView) {
    App a;
    AppHandle app = std::make_shared<AppStates>();
    // The cast registers the shell as a WindowShell, the interface, and not as the fake's class.
    app->manage(std::static_pointer_cast<platform::WindowShell>(a.shell));
    app->manage(std::make_shared<MainPageInbox>());
    app->manage(a.mirror.events);
    // Made before the main window exists, so the navigator has to look for the window when an
    // answer comes.
    const dictation::MainNavigator navigator = startup::main_navigator(app);
    const auto answer = [&](platform::DialogButton chosen) {
        dictation::on_microphone_dialog_answer(&navigator, chosen);
    };
    answer(platform::DialogButton::ok);  // no main window: nothing at all
    EXPECT_TRUE(a.shell->events().empty());
    EXPECT_TRUE(a.shell->calls().empty());

    a.window("main", false);
    answer(platform::DialogButton::cancel);
    EXPECT_TRUE(a.shell->events().empty());
    answer(platform::DialogButton::ok);
    ASSERT_EQ(a.shell->events().size(), 1u);
    EXPECT_EQ(a.shell->events()[0],
              (FakeWindowShell::Event{"main", "navigate",
                                      R"({"view":"settings","section":"dictation","focus":"microphone"})"}));
    EXPECT_TRUE(a.shell->window("main")->visible);
    // A missing section or focus is written as null and not left out.
    EXPECT_EQ(to_json({"captures", std::nullopt, std::nullopt}),
              R"({"view":"captures","section":null,"focus":null})");
}

// The pill shown over `shell` as the dictation pipeline shows it, the UI
// thread's job run at once.
void show_pill(const std::shared_ptr<FakeWindowShell>& shell) {
    auto ui = std::make_shared<QueuedUiDispatch>();
    dictation::PillParts parts;
    parts.events = std::make_shared<ShellEvents>(shell);
    parts.windows = std::make_shared<ShellWindowHost>(shell);
    parts.ui = ui;
    // This Pill is a temporary that is gone before drain runs, so the queued job has to hold what
    // it needs itself.
    dictation::Pill(std::move(parts)).show();
    ui->drain();
}

// Hides the pill, then shows it again.
void reshow_pill(const std::shared_ptr<FakeWindowShell>& shell) {
    // A pill that is already visible is not placed again, so it must be hidden first.
    ASSERT_TRUE(shell->hide("pill"));
    show_pill(shell);
}

TEST(Pill, PlacedOnThePointersMonitorBottomCentre) {
    App a;
    a.window("pill", false);
    const MonitorArea retina{0, 0, 3456, 2234, 2.0};
    a.shell->set_monitors(retina, MonitorArea{0, 0, 1920, 1080, 1.0});
    show_pill(a.shell);
    // At scale 1 the pill is 400 wide and its top sits 176 + 64 above the bottom edge. Both double
    // here: x = (3456 - 800) / 2 = 1328 and y = 2234 - 480 = 1754. The primary monitor would have
    // given 760 and 840.
    EXPECT_EQ(a.shell->window("pill")->position, (std::pair{1328, 1754}));

    // No monitor under the pointer: the primary one; none at all: the pill stays.
    a.shell->set_monitors(std::nullopt, MonitorArea{1920, 0, 1920, 1080, 1.0});
    reshow_pill(a.shell);
    // The monitor's own origin is added, so the pill lands on the screen that starts at x 1920.
    EXPECT_EQ(a.shell->window("pill")->position, (std::pair{1920 + 760, 1080 - 176 - 64}));
    // With neither a pointer's nor a primary monitor the third one is used: (1001 - 400) / 2 =
    // 300.5 and 800 - 240 = 560.
    a.shell->set_monitors(std::nullopt, std::nullopt, MonitorArea{0, 0, 1001, 800, 1.0});
    reshow_pill(a.shell);
    EXPECT_EQ(a.shell->window("pill")->position, (std::pair{301, 560}));  // 300.5 rounds away from zero
    a.shell->set_monitors(std::nullopt, std::nullopt);
    reshow_pill(a.shell);
    EXPECT_EQ(a.shell->window("pill")->position, (std::pair{301, 560}));
}

TEST(Pill, PresentedOnceWithoutFocus) {
    App a;
    a.window("pill", false);
    a.shell->set_monitors(MonitorArea{0, 0, 1920, 1080, 1.0}, std::nullopt);
    show_pill(a.shell);
    show_pill(a.shell);  // already visible: nothing more
    std::vector<std::string> pill_calls;
    for (const auto& c : a.shell->calls())
        if (c.find("pill") != std::string::npos && !c.starts_with("create")) pill_calls.push_back(c);
    // Two shows give one move and one raise, and no call that focuses the pill.
    EXPECT_EQ(pill_calls, (std::vector<std::string>{"move pill 760 840", "raise pill"}));
    EXPECT_FALSE(a.shell->window("pill")->focused);
}

}  // namespace
}  // namespace kelo::windows
