// The application on a real desktop (GTK and WebKitGTK on the test X server,
// a private session bus): the main window shows its page, the pill is a
// floating panel that never takes focus, and a second launch of the program
// hands over to the first instance.
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/dictation/pill.h"
#include "app/settings/settings_state.h"
#include "app/startup/run.h"
#include "app/startup/second_half.h"
#include "app/startup/shell_ports.h"
#include "app/windows/windows.h"
#include "core/tests/support/recorder_doubles.h"
#include "engine-adapter/transcribe_engine.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_delivery.h"
#include "platform/linux/gtk/gtk_window_shell.h"
#include "platform/tests/support/wait_until.h"
#include "platform/tests/support/x11_server.h"
#include "support/null_parts.h"
#include "support/session_bus.h"
#include "testing/test_paths.h"

// Drives the window shell on a test X server and a private session bus, and checks it from outside
// with xwininfo, xprop and a screenshot of the root window. The loop occupies the test's own
// thread, so most tests have another thread look at the windows and end the loop with quit(); what
// it saw is read only after the join. The bridge test instead records the page's calls on the main
// thread and quits on the last one. The launch test runs the built program as separate processes,
// and the start-up signal test runs in a death-test child.
extern char** environ;

// Fontconfig, JavaScriptCore and the accessibility bus keep their caches for
// the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook by name. Each "leak:" line drops reports whose stack trace
    // passes through the named library, so leaks elsewhere still fail the run.
    return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libdbus-1.so\n";
}

namespace kelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::X11TestServer;

// No accessibility bridge in a test program: when the session bus has an
// accessibility bus to offer, the bridge keeps what it allocated at start.
[[maybe_unused]] const bool kNoAccessibilityBridge = [] { return setenv("NO_AT_BRIDGE", "1", 1) == 0; }();

// A file that cannot be opened reads as empty, so callers may poll for text in a log that has not
// been created yet.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The top-level windows of the X server: "0x200013 "kelo": ... 1100x760+0+0".
std::string window_tree() {
    std::string out;
    // The tree also lists windows that are not mapped, so finding one here does not show that it
    // is on screen; mapped() answers that.
    X11TestServer::get().run("xwininfo -root -tree", &out);
    return out;
}

// The id of the first window titled "kelo" with this size.
std::optional<std::string> window_id(const std::string& size) {
    // The blank before the size and the plus after it pin the whole number: "400x176" matches "
    // 400x176+0+0" but not "1400x176+0+0".
    std::istringstream in(window_tree());
    for (std::string line; std::getline(in, line);)
        if (line.find("\"kelo\"") != std::string::npos && line.find(" " + size + "+") != std::string::npos) {
            // The id runs from "0x" to the next blank, giving 0x200013 for the line shown above
            // window_tree().
            const auto at = line.find("0x");
            if (at != std::string::npos) return line.substr(at, line.find(' ', at) - at);
        }
    // No match is an ordinary answer while a window is still being made; the polling callers
    // simply look again.
    return std::nullopt;
}

bool mapped(const std::string& id) {
    std::string out;
    X11TestServer::get().run("xwininfo -id " + id, &out);
    // IsViewable needs the window and all its ancestors to be mapped. A window that is hidden or
    // already gone lacks the word and counts as not mapped.
    return out.find("IsViewable") != std::string::npos;
}

// The set-up hook's ports over doubles, the settings in `data`.
startup::SetupPorts doubles(const fs::path& data) {
    // The hooks run after this function has returned, so those that need the folder keep their own
    // copy of `data`.
    startup::SetupPorts s;
    s.load_settings = [data] { return settings::load_settings_file(data); };
    s.load_model = [](const AppHandle&, const std::string& id, const LanguageChoice&,
                      std::optional<std::string>) {
        // One engine object fills all three places of the loaded model, and it reports itself
        // unavailable under the id that was asked for.
        auto engine = TranscribeEngine::unavailable(id, "no model is installed");
        return models::LoadedModel{engine, engine, engine};
    };
    s.make_detector = [] {
        startup::Detector d;
        d.detector = std::make_unique<testing::ScriptedVoiceActivity>();
        return d;
    };
    s.devices = std::make_shared<platform::FakeAudioDevices>();
    s.delivery = [](const AppHandle&) {
        startup::Delivery d;
        d.injector = std::make_unique<platform::FakeTextInjector>();
        d.focus = std::make_unique<platform::FakeFocusProbe>();
        d.clipboard = std::make_unique<platform::FakeClipboard>();
        return d;
    };
    // The pill's own level sink, not a double.
    s.level_sink = startup::pill_level_sink;
    s.carry_over = [] {};
    s.build_tray = [](const AppHandle&) -> Result<void> { return {}; };
    s.auto_stop = [](const AppHandle&) {};
    // Every variable reads as unset, so what the developer's shell exports cannot reach the set-up
    // through this port.
    s.env = [](const char*) { return std::optional<std::string>(); };
    s.install_dictation = [](const AppHandle&, const Settings&) -> Result<void> { return {}; };
    // The first test replaces this hook to add its pill and checking thread; the bridge test runs
    // it as it stands.
    s.second_half = [data](const AppHandle& a, startup::SetupOutcome outcome) {
        return startup::second_half(a, std::move(outcome), testing::null_second_half_ports(data));
    };
    return s;
}

// Gives each test a fresh home folder and points GTK at the test display and bus. Without either
// server the test is skipped, not failed.
class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11TestServer::get().ok()) GTEST_SKIP() << X11TestServer::get().problem();
        if (!testing::SessionBus::get().ok()) GTEST_SKIP() << "no private session bus";
        ::setenv("DISPLAY", X11TestServer::get().display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", testing::SessionBus::get().address().c_str(), 1);
        // The pid and the test's name keep apart programs that run at the same time, as well as a
        // death-test child and its parent.
        home = fs::temp_directory_path() / ("kelo-desktop-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same pid would spoil the checks of a first
        // launch.
        fs::remove_all(home);
        fs::create_directories(home);
    }
    // This also runs after a skipped SetUp; `home` is then still empty and nothing is removed.
    void TearDown() override { fs::remove_all(home); }

    fs::path home;
};

// What the checking thread saw, read on the test's thread once the loop ended.
struct Seen {
    std::string pill_properties;
    bool main_mapped = false;
    bool pill_mapped = false;
    // Stays 0 until a screenshot holds the page's background colour, however many other colours
    // are on screen.
    std::size_t main_colours = 0;
    int screenshot_width = 0;
    bool screenshot_saved = false;
};

TEST_F(Desktop, MainWindowShowsItsPageAndThePillIsAFloatingPanel) {
    // The pid and a letter that differs from test to test give each shell an application id of its
    // own, so it does not meet another test's instance on the bus.
    auto shell =
        std::make_shared<platform::GtkWindowShell>("com.fernwick.kelotest.p" + std::to_string(::getpid()));
    AppHandle app = std::make_shared<AppStates>();
    RunParts parts;
    testing::use_null_run_parts(parts);
    parts.shell = shell;
    parts.dialogs = std::make_shared<platform::GtkMessageDialogs>(shell);
    parts.setup = doubles(home / "data");
    auto& s = parts.setup;

    // Shared between the test, the checking thread and the posted screenshot callbacks, so a
    // callback that runs late still has somewhere to write.
    auto seen = std::make_shared<Seen>();
    std::thread checker;
    const fs::path screenshot = fs::path(KELO_BINARY_DIR) / "app" / "shell_gtk_screenshot.png";
    // Without this, an image from an earlier run could satisfy the file size check at the end.
    fs::remove(screenshot);
    // Replaces the hook from doubles(): it runs the second half over null ports, then shows the
    // pill and starts the checking thread. The captures by reference hold because run_app returns
    // before the test's locals go.
    s.second_half = [&](const AppHandle& a, startup::SetupOutcome outcome) -> Result<void> {
        startup::SecondHalfPorts second = testing::null_second_half_ports(home / "data");
        auto done = startup::second_half(a, std::move(outcome), second);
        dictation::PillParts pill;
        pill.events = std::make_shared<ShellEvents>(shell);
        pill.windows = std::make_shared<ShellWindowHost>(shell);
        pill.ui = shell;
        dictation::Pill(std::move(pill)).show();
        // The hook must return for the loop to turn, so the waiting happens on a thread of its
        // own.
        checker = std::thread([shell, seen, screenshot] {
            std::optional<std::string> pill, main;
            // The wait's result is not used. Both windows are asked about again below, so a
            // timeout ends as a failed expectation with the loop still stopped.
            testing::wait_until(
                [&] {
                    pill = window_id("400x176");
                    main = window_id("1100x760");
                    return pill && main && mapped(*pill) && mapped(*main);
                },
                20s);
            // The id is tested first because a window that never appeared leaves the optional
            // empty.
            seen->pill_mapped = pill && mapped(*pill);
            seen->main_mapped = main && mapped(*main);
            if (pill) X11TestServer::get().run("xprop -id " + *pill, &seen->pill_properties);
            // The page takes a moment to draw: look until the main window holds more than its background.
            testing::wait_until(
                [&] {
                    // The promise is shared with the callback, which can still fulfil it after
                    // this thread has stopped waiting.
                    auto taken = std::make_shared<std::promise<std::size_t>>();
                    auto count = taken->get_future();
                    // GDK may be used only from the thread that runs the loop, so the picture is
                    // taken there and just the colour count comes back.
                    shell->post([taken, seen, screenshot] {
                        GdkWindow* root = gdk_get_default_root_window();
                        const int w = gdk_window_get_width(root);
                        const int h = gdk_window_get_height(root);
                        // Taken from the root window, so it holds what is really visible, with
                        // whatever covers the main window. The fixed sample area below relies on
                        // the main window lying at the top left.
                        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h);
                        std::set<std::uint32_t> colours;
                        bool page_background = false;
                        if (shot) {
                            // Rows may be padded, so a pixel is found by stride and channel count,
                            // not by width times three.
                            const int stride = gdk_pixbuf_get_rowstride(shot);
                            const int n = gdk_pixbuf_get_n_channels(shot);
                            const guchar* px = gdk_pixbuf_get_pixels(shot);
                            // The page's part of the main window: below the menu bar, above the pill.
                            for (int y = 40; y < std::min(h, 500); y += 2)
                                for (int x = 0; x < std::min(w, 1100); x += 2) {
                                    const guchar* p = px + y * stride + x * n;
                                    // Packs the pixel as 0xRRGGBB: bytes 1d, 23, 30 become
                                    // 0x1d2330. Every second pixel of every second row is read,
                                    // which on a 1024 x 768 screen is 512 x 230 = 117,760 samples.
                                    colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
                                }
                            // The placeholder page's background colour.
                            page_background = colours.contains(0x1d2330);
                            seen->screenshot_width = w;
                            // Each attempt overwrites the file, so the image left behind shows the
                            // last look, also when the test fails.
                            seen->screenshot_saved =
                                gdk_pixbuf_save(shot, screenshot.c_str(), "png", nullptr, nullptr) == TRUE;
                            g_object_unref(shot);
                        }
                        // Set on every path, even without a picture, so the waiting thread gets an
                        // answer. Without the page's background the count is 0, so a colourful
                        // screen that lacks the page does not pass.
                        taken->set_value(page_background ? colours.size() : 0);
                    });
                    // A loop that does not turn within five seconds counts as one failed look, and
                    // the outer wait decides whether to try again.
                    if (count.wait_for(5s) != std::future_status::ready) return false;
                    seen->main_colours = count.get();
                    // A page that has painted only its background gives one colour; more than
                    // eight means that content has been drawn over it.
                    return seen->main_colours > 8;
                },
                30s);
            // Reached whether or not the windows appeared, because run_app returns only when the
            // loop ends.
            shell->quit();
        });
        return done;
    };

    ::testing::internal::CaptureStderr();
    const int status = run_app(app, parts, std::nullopt);
    ::testing::internal::GetCapturedStderr();
    // The thread exists only if the second half was reached. The join also makes its writes to
    // `seen` visible here.
    if (checker.joinable()) checker.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(seen->main_mapped);
    EXPECT_TRUE(seen->pill_mapped);
    // Above, sticky and absent from taskbar and pager make it a floating panel. The input hint
    // "False" is what tells a window manager not to give it the keyboard focus.
    const std::string& props = seen->pill_properties;
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                              "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(props.find(state), std::string::npos) << state << " in\n" << props;
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << props;
    EXPECT_TRUE(seen->screenshot_saved);
    EXPECT_GT(fs::file_size(screenshot), 1000u);
    EXPECT_GT(seen->main_colours, 8u) << "the main window does not show its page";
}

// A page that calls the backend, waits for the answer and echoes every
// event it receives back as a command.
constexpr const char* kBridgePage = R"(<!doctype html><html><body><script>
const call = (command, args) => window.webkit.messageHandlers.kelo.postMessage({command, args});
window.__keloEvent = (name, payload) => call("echo", {name, payload});
call("ping", {n: 1}).then(answer => call("answered", {answer}),
                         error => call("answered", {error: String(error)}))
  .then(() => call("refused", {}).catch(error => call("refusal", {text: error.message})));
</script></body></html>)";

TEST_F(Desktop, PagesCallCommandsAndReceiveEvents) {
    auto shell =
        std::make_shared<platform::GtkWindowShell>("com.fernwick.kelotest.b" + std::to_string(::getpid()));
    AppHandle app = std::make_shared<AppStates>();
    RunParts parts;
    testing::use_null_run_parts(parts);
    parts.shell = shell;
    parts.dialogs = std::make_shared<platform::GtkMessageDialogs>(shell);
    parts.setup = doubles(home / "data");
    // Serves the bridge page to the main window through the asset hook, in place of files on disk.
    parts.build_context = [] {
        AppContext context = placeholder_context();
        context.windows[0].visible = true;
        context.assets = [](std::string_view path) {
            platform::AssetResponse r;
            r.mime = "text/html";
            // Any path other than the index gets an empty page, which runs no script and so adds
            // no calls to the list.
            r.body = path == "/index.html" ? kBridgePage : "<!doctype html><html></html>";
            return r;
        };
        return Result<AppContext>(context);
    };
    struct Call {
        std::string window, command, args;
    };
    auto calls = std::make_shared<std::vector<Call>>();  // main thread only
    // Plays the backend. Each answer releases the page's next step: ping, answered, refused,
    // refusal, and at last echo, which ends the loop.
    parts.invoke = [calls, shell](const AppHandle&, std::string window, std::string command, std::string args,
                                  platform::CommandReply reply) {
        calls->push_back({window, command, args});
        if (command == "ping") {
            // Answered later, from another thread.
            std::thread([reply] { reply(std::string(R"({"pong":[1,2]})")); }).detach();
        } else if (command == "refused") {
            // An error reply rejects the promise in the page, whose catch sends the message back
            // as "refusal".
            reply(fail(ErrorKind::busy, "Nothing is recording."));
        } else if (command == "refusal") {
            (void)shell->emit("main", "pill-state", R"("recording")");
            reply(std::string("null"));
        } else {
            // The echo proves that the event sent during "refusal" reached the page. It is the
            // last step, so it is answered first and the loop is then ended.
            reply(std::string("null"));
            if (command == "echo") shell->quit();
        }
    };
    std::thread guard([shell] {
        // The page has 30 s to finish; then the loop ends anyway.
        std::this_thread::sleep_for(30s);
        shell->quit();
    });
    guard.detach();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_app(app, parts, std::nullopt), 0);
    ::testing::internal::GetCapturedStderr();
    std::vector<std::string> seen;
    for (const auto& c : *calls) {
        EXPECT_EQ(c.window, "main");
        // Parsing and dumping gives compact text, so the spacing the page or the bridge used does
        // not matter.
        seen.push_back(c.command + " " + nlohmann::json::parse(c.args).dump());  // keys sorted
    }
    // The order can be compared exactly because the page sends each call only after the step
    // before it has been settled.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(ping {"n":1})", R"(answered {"answer":{"pong":[1,2]}})",
                                              "refused {}", R"(refusal {"text":"Nothing is recording."})",
                                              R"(echo {"name":"pill-state","payload":"recording"})"}));
    // Nothing else: the pill's page and anything else ask nothing.
}

TEST(GtkWindowShell, TheAutomationSwitchIsFoundAmongTheArguments) {
    struct Case {
        std::vector<std::string> args;
        bool automation;
    };
    const Case cases[] = {
        {{"kelo"}, false},
        {{"kelo", "--automation-mode"}, true},
        {{"kelo", "--automation", "--automation-mode"}, true},  // as WebKitWebDriver starts a browser
        {{"kelo", "--automation"}, false},
        {{"kelo", "--automation-mode=1"}, false},
        {{"--automation-mode"}, false},  // the program's own name is no switch
    };
    for (const auto& c : cases) {
        // Built like the argv of main: a null pointer ends the array but is not counted. {"kelo",
        // "--automation-mode"} gives a count of 2 and three pointers.
        std::vector<char*> argv;
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(
            platform::GtkWindowShell::automation_requested(static_cast<int>(c.args.size()), argv.data()),
            c.automation)
            << ::testing::PrintToString(c.args);
    }
}

// A 16 x 16 opaque red square as PNG bytes.
std::vector<std::uint8_t> small_png() {
    GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    // The fill value is RGBA, so the last ff is the alpha that makes the red opaque.
    gdk_pixbuf_fill(square, 0xff0000ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(square, &buffer, &size, "png", nullptr, nullptr);
    // Copied before the release: gdk-pixbuf allocated the buffer, and it must go back through
    // g_free.
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(square);
    return bytes;
}

TEST_F(Desktop, AWindowKeepsItsMinimumSizeOpensCentredAndCarriesItsIcon) {
    auto shell =
        std::make_shared<platform::GtkWindowShell>("com.fernwick.kelotest.g" + std::to_string(::getpid()));
    platform::WindowDefinition d;
    d.label = "main";
    // Differs from the "kelo" that window_id() looks for, so this test searches the window tree
    // itself.
    d.title = "kelo geometry";
    d.width = 700;
    d.height = 500;
    d.min_width = 640;
    d.min_height = 480;
    d.centred = true;
    d.icon_png = small_png();
    d.icon_name = "com.fernwick.kelo";
    // The window manager keeps a window at its minimum from the size hints.
    std::string hints, geometry;
    std::thread checker;
    platform::ShellHooks hooks;
    hooks.setup = [&]() -> Result<void> {
        checker = std::thread([&] {
            std::optional<std::string> id;
            testing::wait_until(
                [&] {
                    std::istringstream in(window_tree());
                    for (std::string line; std::getline(in, line);)
                        if (line.find("\"kelo geometry\"") != std::string::npos) {
                            const auto at = line.find("0x");
                            id = line.substr(at, line.find(' ', at) - at);
                        }
                    // Being listed is not enough: the position is read only once the window is on
                    // screen.
                    return id && mapped(*id);
                },
                20s);
            if (id) {
                // One call fetches the size hints and the icon together; the checks below search
                // the joined output.
                X11TestServer::get().run(
                    "xprop -id " + *id + " WM_NORMAL_HINTS _NET_WM_ICON _NET_WM_ICON_NAME", &hints);
                X11TestServer::get().run("xwininfo -id " + *id, &geometry);
            }
            // Also reached when no window was found; the test then fails on empty text instead of
            // hanging.
            shell->quit();
        });
        return {};
    };
    // The hooks go in before run(), which calls setup; the checking thread is started from there.
    shell->set_hooks(std::move(hooks));
    d.visible = true;
    ::testing::internal::CaptureStderr();
    const int status = shell->run({d});
    ::testing::internal::GetCapturedStderr();
    if (checker.joinable()) checker.join();
    EXPECT_EQ(status, 0);
    EXPECT_NE(hints.find("program specified minimum size: 640 by 480"), std::string::npos) << hints;
    // The 16 x 16 image, scaled to the 32 x 32 a window icon is.
    // xprop draws an icon as "Icon (32 x 32):"; older ones list "= 32, 32, ...".
    EXPECT_TRUE(hints.find("Icon (32 x 32):") != std::string::npos ||
                hints.find("_NET_WM_ICON(CARDINAL) = 32, 32,") != std::string::npos)
        << hints.substr(0, 300);
    // Centred on the 1024 x 768 test screen: (1024 - 700) / 2, (768 - 500) / 2.
    EXPECT_NE(geometry.find("Absolute upper-left X:  162"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Absolute upper-left Y:  134"), std::string::npos) << geometry;
}

// Starts the real program with its own home; its pid.
pid_t launch(const fs::path& home, const fs::path& out) {
    const std::string program = std::string(KELO_BINARY_DIR) + "/app/kelo";
    // This is the child's whole environment, nothing is inherited. With only HOME to go by, its
    // files land under the test's home, and the PulseAudio address leads to no server.
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "DISPLAY=" + X11TestServer::get().display(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + testing::SessionBus::get().address(),
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    "KELO_LOG=info",
                                    "PULSE_SERVER=unix:/nonexistent",
                                    "PATH=/usr/bin:/bin"};
    // The pointers lead into the strings of `env`, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters: standard output is opened on the file first, then standard error is made
    // a copy of it, so both end up in `out`.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave the pid unset, so a failure is turned into
    // -1 for the callers' check. A started child is the caller's to wait for.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The first process stays up while a second one with the same home and bus is started. The second
// must say so and exit with 0, and the first must log that it was asked to show its window.
TEST_F(Desktop, TheProgramStartsWithAFreshHomeAndASecondLaunchShowsTheFirst) {
    const fs::path logs = home / ".local/state/com.fernwick.kelo/logs";
    const pid_t first = launch(home, home / "first.out");
    ASSERT_GT(first, 0);
    // Waits for the log line as well as the window, so the checks that follow do not run against a
    // half-started program.
    const bool up = testing::wait_until(
        [&] {
            auto id = window_id("1160x760");
            return id && mapped(*id) &&
                   read(logs / "kelo.log").find("auto-stop disabled") != std::string::npos;
        },
        60s);
    EXPECT_TRUE(up) << read(home / "first.out");
    EXPECT_TRUE(window_id("400x176")) << "the pill window exists, hidden";

    // Owner-only log folder and file; the first-launch settings written.
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 means nobody but the
    // owner can enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((logs / "kelo.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(home / ".local/share/com.fernwick.kelo/settings.json"));

    const pid_t second = launch(home, home / "second.out");
    ASSERT_GT(second, 0);
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the process runs and its pid once it has ended, which
    // also reaps it.
    const bool ended =
        testing::wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 60s);
    EXPECT_TRUE(ended);
    // A second launch that hangs is killed and reaped here. Its status then says "signalled", so
    // the next check fails and prints its output.
    if (!ended) ::kill(second, SIGKILL), ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read(home / "second.out");
    EXPECT_NE(read(home / "second.out").find("kelo is already running"), std::string::npos);
    // Polled, because the first process may write its line after the second has already gone.
    EXPECT_TRUE(testing::wait_until(
        [&] {
            return read(logs / "kelo.log").find("launched again; showing the main window") !=
                   std::string::npos;
        },
        20s))
        << read(logs / "kelo.log");
    // Still one main window on screen.
    std::size_t mains = 0;
    // Counts every match, where window_id() would stop at the first and miss a second main window.
    // Hidden windows are left out.
    std::istringstream tree(window_tree());
    for (std::string line; std::getline(tree, line);)
        if (line.find("\"kelo\"") != std::string::npos && line.find(" 1160x760+") != std::string::npos) {
            const auto at = line.find("0x");
            if (mapped(line.substr(at, line.find(' ', at) - at))) ++mains;
        }
    EXPECT_EQ(mains, 1u);

    // A termination request ends the loop like Quit: the process exits normally.
    ::kill(first, SIGTERM);
    ::waitpid(first, &status, 0);
    // A process ended by the signal's default action would not count as exited, so this also shows
    // that the request was handled.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A termination request that lands while the program is still starting (its
// setup has run, so its socket already listens, but the loop has not turned)
// ends the run like Quit, not by the signal's default action.
TEST_F(Desktop, ATerminationRequestDuringStartUpEndsTheRunCleanly) {
    // The "threadsafe" style starts the test binary afresh for the child, so it does not inherit
    // GTK state or threads from the tests before it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The child runs SetUp again, under its own pid, and leaves by
            // std::exit, which skips TearDown: it removes that home first
            // (the run needs none).
            fs::remove_all(home);
            platform::GtkWindowShell shell("com.fernwick.kelotest.t" + std::to_string(::getpid()));
            bool shut_down = false;
            platform::ShellHooks hooks;
            hooks.setup = [] {
                ::raise(SIGTERM);
                // Reached only if the signal did not kill the process. Set-up then succeeds as
                // usual, and the run has to end because of the request already received. The child
                // leaves with 0 only if run() returned 0 and the exit event was seen, otherwise
                // with 3.
                return Result<void>();
            };
            hooks.on_run_event = [&](platform::RunEvent e) { shut_down |= e == platform::RunEvent::exit; };
            shell.set_hooks(std::move(hooks));
            const int status = shell.run({});
            std::exit(status == 0 && shut_down ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelo
