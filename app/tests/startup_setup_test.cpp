// The set-up hook over the in-memory shell and doubles: the order of its
// steps and registrations, a tray that cannot be built, a start without a
// model, the settings each kind of file gives, and the assembly of the run.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "app/dictation/lane.h"
#include "app/dictation/live_caption.h"
#include "app/dictation/pill.h"
#include "app/library/location.h"
#include "app/models/downloads.h"
#include "app/models/model_list.h"
#include "app/settings/settings_state.h"
#include "app/shell/shared_states.h"
#include "app/startup/run.h"
#include "app/startup/second_half.h"
#include "app/startup/setup.h"
#include "core/tests/support/recorder_doubles.h"
#include "engine-adapter/transcribe_engine.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_delivery.h"
#include "platform/fake/fake_notifications.h"
#include "platform/fake/fake_window_shell.h"
#include "support/log_capture.h"
#include "support/null_parts.h"

namespace kelo::startup {
namespace {

namespace fs = std::filesystem;
using platform::FakeWindowShell;

// Starts the application through run_app with its shell, devices, delivery, access probe and
// notifications replaced by doubles, and checks what the start leaves behind. The fixture's ports
// append to one trace while the fake shell keeps its own list of calls, so order is checked within
// each list. Set-up has two halves: a test adjusts `parts` for the first and `second` for the
// other, and does so before run(). Tests that start repeatedly give each round a new AppStates and
// a new shell, so no registered state carries over. The location and first-view tests call their
// functions directly, without an application.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Input access as the test sets it.
class FakeAccess final : public access::AccessProbe {
public:
    bool trusted() override { return granted; }
    bool prompt_for_trust() override { return granted; }
    bool may_post_events() override { return granted; }
    // Counted rather than granted, so a test can show that a decision was made without asking the
    // system for access.
    void request_post_events() override { ++requests; }
    Result<void> open_settings() override { return {}; }
    // One flag answers for trust and for posting events alike, so this double cannot stand for a
    // system that gives one without the other.
    bool granted = false;
    int requests = 0;
};

// An application over the fake shell whose every port writes to `trace`.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep runs side by side, and the tests within one run,
        // out of each other's folders.
        dir = fs::temp_directory_path() / ("kelo-startup-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left, since a stale
        // settings.json would turn a first launch into a later one.
        fs::remove_all(dir);
        fs::create_directories(dir);
        parts.shell = shell;
        parts.dialogs = std::make_shared<platform::FakeMessageDialogs>();
        testing::use_null_run_parts(parts);
        SetupPorts& s = parts.setup;
        s.carry_over = [this] { trace.push_back("carry-over"); };
        s.build_tray = [this](const AppHandle&) -> Result<void> {
            trace.push_back("tray");
            // The port reads the optional when it is called, so a test can set tray_error after
            // SetUp has finished. The step is traced first, which is why a failing tray still
            // shows in the trace.
            if (tray_error) return fail(ErrorKind::unavailable, *tray_error);
            return {};
        };
        s.load_settings = [this] {
            trace.push_back("settings");
            // This is the real loader working on the temporary folder, so a settings.json written
            // by the test before run() takes effect.
            return settings::load_settings_file(dir);
        };
        s.load_model = [this](const AppHandle&, const std::string& id, const LanguageChoice&,
                              std::optional<std::string>) {
            // The id goes into the trace because it is the only sign of which model the start
            // chose.
            trace.push_back("model " + id);
            // One unavailable engine fills all three places of the loaded model. It is a real
            // object that answers with this reason, so code that uses it needs no null check.
            auto engine = TranscribeEngine::unavailable(id, "no model is installed");
            return models::LoadedModel{engine, engine, engine};
        };
        // A start calls this twice, as the two "detector" steps in the trace show; the warnings of
        // a failed detector name silence trimming and auto-stop as the uses.
        s.make_detector = [this] {
            trace.push_back("detector");
            Detector d;
            d.detector = std::make_unique<testing::ScriptedVoiceActivity>();
            // The detector pointer is set in either case; only this text tells the caller that
            // detection cannot be used.
            if (detector_missing) d.unavailable = "ONNX Runtime failed to initialize";
            return d;
        };
        s.devices = std::make_shared<platform::FakeAudioDevices>();
        s.delivery = [this](const AppHandle&) {
            trace.push_back("delivery");
            Delivery d;
            d.injector = std::make_unique<platform::FakeTextInjector>();
            d.focus = std::make_unique<platform::FakeFocusProbe>();
            d.clipboard = std::make_unique<platform::FakeClipboard>();
            return d;
        };
        s.level_sink = pill_level_sink;
        s.auto_stop = [](const AppHandle&) {};
        // Looks names up in the fixture's map, so variables of the machine running the tests do
        // not reach this port. A name that is absent gives nullopt, which is not the same as one
        // set to an empty string.
        s.env = [this](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        // The checks sit inside the port because they concern the moment of the call: after run()
        // the same states would be found even if they had been registered too late.
        s.install_dictation = [this](const AppHandle& a, const Settings&) -> Result<void> {
            // The recorder and everything before it are there when the workers start.
            EXPECT_TRUE(a->try_state<dictation::RecorderState>());
            EXPECT_TRUE(a->try_state<dictation::PillShown>());
            EXPECT_TRUE(a->try_state<dictation::LiveCaptionState>());
            EXPECT_TRUE(a->try_state<MicCaptureState>());
            EXPECT_TRUE(a->try_state<dictation::PillLoading>());
            EXPECT_TRUE(a->try_state<dictation::PendingNotice>());
            trace.push_back("install dictation");
            return {};
        };
        s.second_half = [this](const AppHandle& a, SetupOutcome outcome) {
            trace.push_back("second half");
            // Runs the real second half. `second` is read when the hook gets here, so a test may
            // replace its ports up to the call of run().
            return second_half(a, std::move(outcome), second);
        };
        // The second half over doubles: each port writes to `trace`.
        app->manage(std::shared_ptr<access::AccessProbe>(probe));
        // Assigns the whole struct, so the ports set individually must come after it or they would
        // be lost.
        second = testing::null_second_half_ports(dir);
        // The copied function captures the same fixture, so both halves see one set of variables.
        second.env = s.env;
        second.program_path = [] { return std::string("/opt/kelo/kelo"); };
        second.set_login_item = [this](const login_item::LoginItemState& item, bool enabled) -> Result<void> {
            // Traced before the error is returned, so an attempt that fails is recorded too. The
            // text holds the state asked for, the label and the program, for example "login off
            // com.fernwick.kelo /opt/kelo/kelo".
            trace.push_back(std::string("login ") + (enabled ? "on " : "off ") + item.label + " " +
                            item.program);
            if (login_error) return fail(ErrorKind::io, *login_error);
            return {};
        };
        second.app_data_dir = [this]() -> Result<fs::path> {
            if (data_dir_error) return fail(ErrorKind::not_found, *data_dir_error);
            return dir;
        };
    }
    void TearDown() override { fs::remove_all(dir); }

    int run() { return run_app(app, parts, log_reason); }
    // The shell's calls and the ports' steps, as one list in order.
    std::vector<std::string> shell_calls() const { return shell->calls(); }

    fs::path dir;
    AppHandle app = std::make_shared<AppStates>();
    // Held here for the checks and in parts.shell for the run. A test that replaces one must
    // replace the other, or it would inspect a shell that was never started.
    std::shared_ptr<FakeWindowShell> shell = std::make_shared<FakeWindowShell>();
    RunParts parts;
    std::vector<std::string> trace;
    std::map<std::string, std::string> env;
    std::optional<std::string> tray_error;
    // When set, this is the reason why there is no log file, and the start reports it as its first
    // log line.
    std::optional<std::string> log_reason;
    bool detector_missing = false;
    SecondHalfPorts second;
    std::shared_ptr<FakeAccess> probe = std::make_shared<FakeAccess>();
    std::optional<std::string> login_error;
    std::optional<std::string> data_dir_error;
};

TEST_F(Startup, StepsRunInOrderAndRegisterTheirStates) {
    log_reason = "HOME is not set";
    testing::LogCapture logs;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(shell->setup_runs(), 1);
    // The login item closes the list although it is the first step of the second half, because the
    // other ports there write nothing to the trace unless a test replaces them.
    EXPECT_EQ(trace, (std::vector<std::string>{"carry-over", "tray", "settings",
                                               "model whisper-large-v3-turbo-q5_k_m", "detector", "detector",
                                               "delivery", "install dictation", "second half",
                                               "login off com.fernwick.kelo /opt/kelo/kelo"}));
    // The shell: hooks set before the loop runs; the menu, then main from the
    // context, before the hook; accessory before the pill; the pill hidden, a
    // click-through panel; the zoom; then the first view.
    EXPECT_EQ(shell_calls(),
              (std::vector<std::string>{"set hooks", "run", "set menu", "create main", "policy accessory",
                                        "create pill", "ignore cursor pill true", "panel pill", "zoom main 1",
                                        "policy regular", "unminimize main", "show main", "focus main"}));
    auto pill = shell->window("pill");
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->definition.width, 400);
    EXPECT_EQ(pill->definition.height, 176);
    EXPECT_FALSE(pill->visible);
    EXPECT_TRUE(pill->definition.transparent && pill->definition.always_on_top &&
                pill->definition.all_workspaces);
    EXPECT_FALSE(pill->definition.decorations || pill->definition.focus_on_show ||
                 pill->definition.resizable);
    // A first launch opens the set-up view.
    const auto navigate = shell->events().back();
    EXPECT_EQ(navigate.name, "navigate");
    // The folder was empty, so the first-launch settings have setup_finished false, and that alone
    // selects this view.
    EXPECT_EQ(navigate.payload, R"({"view":"setup","section":null,"focus":null})");

    const auto lines = logs.lines();
    // Needed before front(), which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    // Checked by position and not with contains(), because the missing log file has to be reported
    // ahead of the rest.
    EXPECT_EQ(lines.front(),
              "ERROR kelo_app_lib] no app log file this run (HOME is not set); logging to stderr only");
    EXPECT_TRUE(logs.contains("INFO  kelo_app_lib] auto-stop disabled (default)"));
    EXPECT_TRUE(logs.contains(
        "INFO  kelo_app_lib] microphone keep-warm: 15000 ms base idle window, 15000 ms for transport Other on "
        "<unresolved input>, always-on disabled"));
    // Services and states the handlers look up.
    EXPECT_TRUE(app->try_state<platform::WindowShell>());
    EXPECT_TRUE(app->try_state<platform::MessageDialogs>());
    EXPECT_TRUE(app->try_state<UiDispatch>());
    EXPECT_TRUE(app->try_state<SettingsState>());
    EXPECT_FALSE(app->try_state<MicCaptureState>()->controls.always_on_microphone());
}

TEST_F(Startup, ATrayThatCannotBeBuiltStopsBeforeThePillAndTheSettings) {
    tray_error = "the panel has no tray area";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: the panel has no tray area\n");
    EXPECT_EQ(trace, (std::vector<std::string>{"carry-over", "tray"}));
    EXPECT_FALSE(shell->exists("pill"));
    // Loading settings writes the file on a first launch, so its absence shows that the settings
    // step was not reached.
    EXPECT_FALSE(fs::exists(dir / "settings.json"));
    EXPECT_FALSE(app->try_state<dictation::RecorderState>());
}

// A part left out of the composition stops the start before its first step,
// with a message naming it; the second half's parts are checked before its
// first step too.
TEST_F(Startup, AMissingPartStopsTheStartAndIsNamed) {
    struct Case {
        std::string name;
        // Gets both structs, because the second half's ports are not part of RunParts but reach
        // the run through the fixture's `second`.
        std::function<void(RunParts&, SecondHalfPorts&)> leave_out;
        // Tells two points of failure apart: 101 when the check fails before any step has run, and
        // 1 when the error comes out of the set-up hook, where the first half has already left its
        // trace.
        int status;
        std::string stderr_text;
        std::vector<std::string> trace;
    };
    const std::vector<Case> cases = {
        {"a run part",
         [](RunParts& p, SecondHalfPorts&) { p.invoke = nullptr; },
         101,
         "kelo cannot start: the start-up part `invoke` is missing\n",
         {}},
        {"kelo's own Quit",
         [](RunParts& p, SecondHalfPorts&) { p.quit = nullptr; },
         101,
         "kelo cannot start: the start-up part `quit` is missing\n",
         {}},
        {"a first-half port",
         [](RunParts& p, SecondHalfPorts&) { p.setup.auto_stop = nullptr; },
         101,
         "kelo cannot start: the start-up part `setup.auto_stop` is missing\n",
         {}},
        {"the second half",
         [](RunParts& p, SecondHalfPorts&) { p.setup.second_half = nullptr; },
         101,
         "kelo cannot start: the start-up part `setup.second_half` is missing\n",
         {}},
        {"a second-half port",
         [](RunParts&, SecondHalfPorts& s) { s.start_socket = nullptr; },
         1,
         "Failed to setup app: the start-up part `start_socket` is missing\n",
         {"carry-over", "tray", "settings", "model whisper-large-v3-turbo-q5_k_m", "detector", "detector",
          "delivery", "install dictation", "second half"}},
    };
    // Copies taken while every port is in place. Each round starts from them, so a part removed
    // for one case is back for the next.
    const RunParts whole = parts;
    const SecondHalfPorts whole_second = second;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app = std::make_shared<AppStates>();
        shell = std::make_shared<FakeWindowShell>();
        parts = whole;
        // Must follow the restore, since `whole` still holds the shell from SetUp.
        parts.shell = shell;
        second = whole_second;
        // Comes after both restores, which would otherwise put the removed part back.
        c.leave_out(parts, second);
        trace.clear();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run(), c.status);
        // The message closes what the run wrote (the first half's log lines come before it).
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(written.ends_with(c.stderr_text)) << written;
        EXPECT_EQ(trace, c.trace);
        // The second half's first step, the login item, did not run.
        EXPECT_FALSE(app->try_state<login_item::LoginItemState>());
    }
}

TEST_F(Startup, WithoutAModelOrDetectorDictationIsStillInstalled) {
    detector_missing = true;
    testing::LogCapture logs;
    ASSERT_EQ(run(), 0);
    // The start carries on to this step although neither a model nor a detector is available.
    EXPECT_NE(std::find(trace.begin(), trace.end(), "install dictation"), trace.end());
    auto recorder = app->try_state<dictation::RecorderState>();
    ASSERT_TRUE(recorder);
    // 160 zero samples are enough here, as the unavailable engine answers with its reason whatever
    // the audio. The text checked below is the one load_model gave it.
    auto answer = recorder->recorder.transcriber->transcribe(std::vector<float>(160, 0.0f));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "no model is installed");
    // The live caption holds an engine as well, not a null pointer, even with no model installed.
    EXPECT_TRUE(app->try_state<dictation::LiveCaptionState>()->transcriber->get());
    EXPECT_TRUE(logs.contains(
        "WARN  kelo_app_lib] voice-activity detection unavailable (ONNX Runtime failed to initialize); silence trim "
        "is disabled and full takes will be transcribed"));
    EXPECT_TRUE(logs.contains(
        "WARN  kelo_app_lib] auto-stop VAD unavailable (ONNX Runtime failed to initialize); auto-stop can't be "
        "enabled until a model is present"));
}

TEST_F(Startup, TheActiveProfilesModelAndOverridesTakeEffect) {
    // Three model names are in play. The document's own "stale" and profile a's "first" must both
    // lose to "second", the model of the active profile b.
    std::ofstream(dir / "settings.json")
        << R"({"model": "stale", "setup_finished": true, "interface_zoom": 125,
        "auto_stop_silence_ms": 1500, "always_on_microphone": false,
        "profiles": [{"id": "a", "name": "A", "model": "first", "audio_chain": [], "text_chain": []},
                     {"id": "b", "name": "B", "model": "second", "audio_chain": [], "text_chain": []}],
        "active_profile_id": "b"})";
    // The microphone override is accepted in spite of its spaces and capitals, and beats the false
    // in the file. The silence override is one below the lower limit of 200 ms, so it is refused.
    env = {{"KELO_ALWAYS_ON_MIC", " YES "}, {"KELO_AUTO_STOP_MS", "199"}};
    ASSERT_EQ(run(), 0);
    EXPECT_NE(std::find(trace.begin(), trace.end(), "model second"), trace.end());
    EXPECT_EQ(app->state<SettingsState>().active_model(), "second");
    // The setting is a percentage and the shell takes a factor: 125 becomes 1.25.
    EXPECT_DOUBLE_EQ(shell->window("main")->zoom, 1.25);
    const auto& controls = app->state<MicCaptureState>().controls;
    EXPECT_TRUE(controls.always_on_microphone());
    EXPECT_EQ(controls.auto_stop(), 1500u);  // the refused override leaves the document's value
    // Set-up is finished, but the probe grants no input access, so the start leads to the captures
    // view.
    EXPECT_EQ(shell->events().back().payload, R"({"view":"captures","section":null,"focus":null})");
}

TEST_F(Startup, SettingsAtStartFallBackWithANoticeAndLeaveTheFileAlone) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: no file
        std::optional<std::string> notice;
        // Set for the files that are refused as a whole. Their snapshot has to equal the built-in
        // defaults, with nothing kept from the bad document.
        bool defaults;
    };
    const std::string unreadable = "kelo couldn't read your settings file; it loaded defaults for now.";
    const std::string not_json =
        "Your settings file was unreadable; kelo loaded defaults. Save from here to replace it.";
    // There are separate notices for separate failures: bytes that are not UTF-8 count as a file
    // that could not be read, while text that is not one JSON document, the empty file included,
    // counts as unreadable. In the third row the byte e9 opens a longer UTF-8 sequence that the
    // quote after it breaks off. In the last row 50 is valid JSON but below the limit of 200.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt, false},
        {"empty", "", not_json, true},
        {"not UTF-8", "{\"model\": \"caf\xe9\"}", unreadable, true},
        {"trailing text", R"({"model": "m"} and more)", not_json, true},
        {"no profiles", R"({"model": "m"})", std::nullopt, false},
        {"invalid", R"({"auto_stop_silence_ms": 50})",
         "Your saved settings were invalid (auto-stop silence must be between 200 and 10000 ms); kelo loaded "
         "defaults. Adjust and save to overwrite the file.",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the "absent" rule could not be trusted to hold if the cases were reordered,
        // because an earlier case leaves its settings.json behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Written in binary mode and compared byte for byte later, so the check sees exactly what
        // was stored.
        if (c.bytes) std::ofstream(dir / "settings.json", std::ios::binary) << *c.bytes;
        app = std::make_shared<AppStates>();
        shell = std::make_shared<FakeWindowShell>();
        parts.shell = shell;
        trace.clear();
        ASSERT_EQ(run(), 0);
        auto& state = app->state<SettingsState>();
        EXPECT_EQ(state.notice(), c.notice);
        if (c.defaults) {
            Settings expected = Settings::defaults();
            // A loaded state carries the active profile's model in its own `model` field, so the
            // expected value gets the same treatment before the two are compared.
            expected.model = active_profile(expected).model;
            EXPECT_EQ(state.snapshot(), expected);
        }
        // A file that was there must keep its bytes, broken or not, so that the user's text
        // survives until they save. Only a missing file is written by the start.
        if (c.bytes)
            EXPECT_EQ(read(dir / "settings.json"), *c.bytes);
        else
            EXPECT_EQ(state.snapshot().setup_finished, false);  // the first-launch document, now on disk
        EXPECT_TRUE(fs::exists(dir / "settings.json"));
    }
    // The last case had no profiles: it runs with one "default" profile, active.
    const Settings loaded = app->state<SettingsState>().snapshot();
    // Stops here on a wrong count, since the next line reads the first element.
    ASSERT_EQ(loaded.profiles.size(), 1u);
    EXPECT_EQ(loaded.profiles[0].id, "default");
    EXPECT_EQ(loaded.active_profile_id, "default");
}

TEST_F(Startup, RunEventsCloseTheEngineRemoveTheSocketAndReopenTheMainWindow) {
    std::vector<std::string> exits;
    // Captures the local list by reference. The ports are set before run(), and the list stays
    // alive until the last event has been fired.
    parts.shutdown_engine = [&] { exits.push_back("engine"); };
    parts.remove_socket_file = [&](const AppHandle&) { exits.push_back("socket"); };
    ASSERT_EQ(run(), 0);
    // The start has already shown the window, so it is hidden first to give the reopen event
    // something to change.
    ASSERT_TRUE(shell->hide("main"));
    shell->fire_run_event(platform::RunEvent::reopen);
    EXPECT_TRUE(shell->window("main")->visible);
    shell->fire_run_event(platform::RunEvent::exit);
    // The order counts: the engine is closed before the socket file is removed.
    EXPECT_EQ(exits, (std::vector<std::string>{"engine", "socket"}));

    // Closing the main window only hides it.
    EXPECT_TRUE(shell->fire_window_event("main", platform::WindowEvent::close_requested));
    EXPECT_TRUE(shell->exists("main"));
    EXPECT_FALSE(shell->window("main")->visible);
    // The menu's zoom entries reach the settings.
    shell->fire_menu("view-zoom-in");
    // The start set the zoom to 1, so one step in leads from 100 to 115 percent.
    EXPECT_DOUBLE_EQ(shell->window("main")->zoom, 1.15);
}

TEST_F(Startup, ExitWaitsForARunningTranscriptionOnlyUpToItsLimit) {
    // Shared with the engine's closing thread, which outlives the wait.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
    };
    // Captured by value in the port, so the gate lives on with the closing thread if that thread
    // is still waiting when the test returns.
    auto gate = std::make_shared<Gate>();
    // Short, because the test really waits this long.
    parts.exit_wait_limit = std::chrono::milliseconds(300);
    parts.shutdown_engine = [gate] {
        std::unique_lock lock(gate->mu);
        // Nothing sets `release` before on_run_event has returned, so only the limit can end the
        // wait. The predicate also keeps a spurious wake-up from letting the engine finish early.
        gate->cv.wait(lock, [&] { return gate->release; });
    };
    bool socket_removed = false;
    parts.remove_socket_file = [&](const AppHandle&) { socket_removed = true; };
    testing::LogCapture logs;
    // Called directly, with no start before it, as the exit event needs only the parts. Without a
    // limit this call would not return and the test would hang.
    on_run_event(app, parts, platform::RunEvent::exit);
    // The socket file is removed even though the engine has not finished closing.
    EXPECT_TRUE(socket_removed);
    EXPECT_TRUE(
        logs.contains("INFO  kelo_app_lib] waiting up to 300 ms for the running transcription to finish"));
    EXPECT_TRUE(logs.contains(
        "WARN  kelo_app_lib] the running transcription did not finish within 300 ms; exiting without it"));
    {
        // The flag changes under the lock that the waiting thread uses, so the wake-up cannot be
        // missed; without the release the thread would stay blocked.
        std::lock_guard lock(gate->mu);
        gate->release = true;
    }
    gate->cv.notify_all();
}

// Stand-ins for the states whose owners are not in this build.
struct FoundModelsDouble {};
// States are looked up by type, so an empty struct is enough to show that the capture state was
// registered before recovery asks for it.
struct CaptureStateDouble {};

TEST_F(Startup, SecondHalfRegistersEachStateBeforeTheStepThatNeedsIt) {
    auto notifications = std::make_shared<platform::FakeNotifications>();
    // The ports capture this helper by reference, so it has to stay in scope until run() has
    // returned.
    auto step = [this](std::string name) { trace.push_back(std::move(name)); };
    second.start_retention = [&](std::shared_ptr<library::VaultSlot> slot) -> Spawned {
        step("retention");
        // No library folder is chosen in the first-launch settings, so the library sits directly
        // in the data folder.
        EXPECT_EQ(slot->path(), dir);
        EXPECT_TRUE(slot->is_ready());  // opened before the thread starts
        EXPECT_TRUE(app->try_state<login_item::LoginItemState>());
        EXPECT_TRUE(app->try_state<LoginItemAccess>());
        // The thread receives the slot as an argument, and the application gets it only later; the
        // next port is the first to find it registered.
        EXPECT_FALSE(app->try_state<library::VaultSlot>());
        return {};
    };
    second.register_found_models = [&](const AppHandle& a) {
        step("found models");
        EXPECT_TRUE(a->try_state<library::VaultSlot>());
        EXPECT_TRUE(a->try_state<models::ModelProbes>() && a->try_state<models::Downloads>());
        // Pins the order from the other side: the meter is missing here and present in the
        // capture-state step.
        EXPECT_FALSE(a->try_state<setup::SetupMeter>());
        a->manage(std::make_shared<FoundModelsDouble>());
    };
    second.register_capture_state = [&](const AppHandle& a) {
        step("capture state");
        EXPECT_TRUE(a->try_state<setup::SetupMeter>());
        EXPECT_TRUE(a->try_state<SettingsState>());
        a->manage(std::make_shared<CaptureStateDouble>());
    };
    second.start_capture_recovery = [&](const AppHandle& a) -> Spawned {
        step("capture recovery");
        EXPECT_TRUE(a->try_state<CaptureStateDouble>());
        return {};
    };
    second.publish_capture_offers = [&](const AppHandle&) { step("capture offers"); };
    second.render_profile_entries = [&](const AppHandle&) { step("profile entries"); };
    second.notifications = [&] {
        step("notifications");
        return notifications;
    };
    second.answer_handler = [&](const AppHandle&) -> platform::DetectedAudioHandler {
        step("answer handler");
        return [](const platform::PromptAnswer&) {};
    };
    second.start_call_detection = [&](const AppHandle& a, std::vector<CaptureProfile> profiles) -> Spawned {
        // The number in the trace is the count of profiles handed over, which is 2 for the
        // first-launch settings.
        step("call detection " + std::to_string(profiles.size()));
        // Call detection must find out whether prompts can be shown, so the outcome of the
        // notification install is registered before it starts.
        EXPECT_TRUE(a->try_state<detection::NotificationDelegateState>()->installed);
        return {};
    };
    second.start_job_worker = [&](const AppHandle&) -> Spawned {
        step("job worker");
        return {};
    };
    second.start_socket = [&](const AppHandle& a) {
        step("socket");
        // The first view is announced only after the socket step, so no navigate event may be the
        // latest one yet.
        EXPECT_FALSE(shell->events().size() > 0 && shell->events().back().name == "navigate");
        (void)a;
    };
    ASSERT_EQ(run(), 0);
    // Drops the first half's steps, which have a test of their own. If the marker were missing the
    // list would be empty and the comparison would fail.
    const std::vector<std::string> second_steps(std::find(trace.begin(), trace.end(), "second half"),
                                                trace.end());
    EXPECT_EQ(second_steps,
              (std::vector<std::string>{"second half", "login off com.fernwick.kelo /opt/kelo/kelo",
                                        "retention", "found models", "capture state", "capture recovery",
                                        "capture offers", "profile entries", "notifications",
                                        "answer handler", "call detection 2", "job worker", "socket"}));
    EXPECT_EQ(shell->events().back().payload, R"({"view":"setup","section":null,"focus":null})");
    ASSERT_EQ(notifications->categories().size(), 1u);
    EXPECT_EQ(notifications->categories()[0].id, "kelo.detected-audio");
    // The library file was really created, in the data folder itself and not in a "kelo" folder
    // below it.
    EXPECT_TRUE(fs::exists(dir / "vault.sqlite3"));
}

TEST_F(Startup, AWorkerThatCannotStartEndsStartUpBeforeTheSocket) {
    bool socket = false;
    second.start_job_worker = [](const AppHandle&) -> Spawned {
        // The step and its cause are given separately and appear in the message joined by a colon.
        return fail(ErrorKind::internal, "spawn kelo-transcription-jobs worker thread",
                    "Resource temporarily unavailable");
    };
    second.start_socket = [&](const AppHandle&) { socket = true; };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 1);
    // The newline in front of the expected text proves that the message starts on a line of its
    // own after the log output.
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().ends_with(
        "\nFailed to setup app: spawn kelo-transcription-jobs worker thread: Resource temporarily unavailable\n"));
    EXPECT_FALSE(socket);
}

TEST_F(Startup, AStreamingThreadThatCannotStartEndsStartUpWithItsCause) {
    // Threads that ask for no stack of their own now ask for more address
    // space than there is: kelo-streaming is the first the set-up hook starts.
    pthread_attr_t normal;
    // Saves the process-wide default so that it can be put back after the run.
    ASSERT_EQ(pthread_getattr_default_np(&normal), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 1 << 46 bytes are 64 TiB. Storing the size succeeds, because the space is requested only
    // when a thread is created.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 46), 0);
    // Applies to the whole process: until it is restored, a thread created without attributes of
    // its own asks for this stack.
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    ::testing::internal::CaptureStderr();
    // The result is kept and checked later, so that the default is restored before an expectation
    // can report anything.
    const int code = run();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(pthread_setattr_default_np(&normal), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&normal);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(said.ends_with(
        "\nFailed to setup app: spawn kelo-streaming worker thread: Resource temporarily unavailable\n"))
        << said;
    // The state is registered only once its thread runs, so a failed start leaves none behind.
    EXPECT_FALSE(app->try_state<dictation::LiveCaptionState>());
}

TEST_F(Startup, FailuresOfTheLoginItemTheDataFolderAndNotificationsAreLoggedAndSkipped) {
    login_error = "HOME is not set";
    data_dir_error = "unknown path";
    bool retention = false;
    second.start_retention = [&](std::shared_ptr<library::VaultSlot>) -> Spawned {
        retention = true;
        return {};
    };
    auto notifications = std::make_shared<platform::FakeNotifications>();
    notifications->refuse_connection(
        Error(ErrorKind::unavailable,
              "The name org.freedesktop.Notifications was not provided by any .service files"));
    second.notifications = [&] { return notifications; };
    testing::LogCapture logs;
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(logs.contains("WARN  kelo_app_lib] could not reconcile launch-at-login: HOME is not set"));
    EXPECT_TRUE(logs.contains(
        "ERROR kelo_app_lib::vault] could not resolve the app data directory for the vault (unknown path); nothing "
        "is stored"));
    EXPECT_TRUE(logs.contains(
        "INFO  kelo_platform::notifications] desktop notifications are unavailable: there is no notification "
        "server on the session bus (The name org.freedesktop.Notifications was not provided by any .service "
        "files), so kelo is not registered with one. Detected-audio prompts stay on the tray."));
    // The state is registered although applying it failed, so the program path can still be looked
    // up.
    EXPECT_EQ(app->state<login_item::LoginItemState>().program, "/opt/kelo/kelo");
    EXPECT_FALSE(app->try_state<library::VaultSlot>());
    // With no data folder there is no library slot, and therefore nothing to start the retention
    // thread with.
    EXPECT_FALSE(retention);
    // The state is there in either case and its flag tells the outcome, so a reader needs no
    // separate rule for a missing state.
    ASSERT_TRUE(app->try_state<detection::NotificationDelegateState>());
    EXPECT_FALSE(app->state<detection::NotificationDelegateState>().installed);
    EXPECT_TRUE(notifications->categories().empty());
    EXPECT_TRUE(app->try_state<SettingsState>());
}

TEST_F(Startup, TheLibraryOpensOnlyWhenEnabledAndItsFolderIsUsable) {
    struct Case {
        const char* name;
        bool enabled;
        bool other_files;
        bool ready;
        std::vector<std::string> logged;
    };
    // Lies inside the fixture's folder, so the clean-up of each round and TearDown remove it too.
    const fs::path chosen = dir / "chosen";
    const std::string busy = "Unavailable — that folder already holds other files. Pick an empty folder.";
    const std::vector<Case> cases = {
        {"enabled, empty folder",
         true,
         false,
         true,
         {"INFO  kelo_app_lib::vault] vault location from the storage location setting: " +
          (chosen / "kelo").string()}},
        {"disabled",
         false,
         false,
         false,
         {"INFO  kelo_app_lib::hotkeys] audio vault disabled — dictation runs ephemerally (nothing is stored)"}},
        {"enabled, other files",
         true,
         true,
         false,
         {"ERROR kelo_app_lib::vault] the vault location " + chosen.string() +
              " from the storage location setting is unusable: " + busy,
          "ERROR kelo_app_lib::hotkeys] the vault location " + chosen.string() + " is unavailable (" + busy +
              "); it stays closed and dictation keeps working ephemerally"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        // Creates the parent `dir` along the way, which the settings file below needs.
        fs::create_directories(chosen);
        if (c.other_files) std::ofstream(chosen / "notes.txt") << "mine";
        // The path goes into the JSON text without escaping, so it must not contain quotes or
        // backslashes.
        std::ofstream(dir / "settings.json")
            << R"({"setup_finished": true, "paste_at_cursor": false, "vault": {"enabled": )"
            << (c.enabled ? "true" : "false") << R"(, "location": {"chosen": ")" << chosen.string()
            << R"("}}})";
        app = std::make_shared<AppStates>();
        shell = std::make_shared<FakeWindowShell>();
        parts.shell = shell;
        int retention = 0;
        second.start_retention = [&](std::shared_ptr<library::VaultSlot>) -> Spawned {
            ++retention;
            return {};
        };
        // Made anew in each round, so a line logged by an earlier case cannot satisfy a later one.
        testing::LogCapture logs;
        ASSERT_EQ(run(), 0);
        auto slot = app->try_state<library::VaultSlot>();
        // The slot is registered even when the library is disabled or unusable; is_ready() tells
        // whether it was opened.
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->is_ready(), c.ready);
        EXPECT_EQ(retention, 1);  // the thread runs whatever the library's state
        for (const auto& line : c.logged) {
            EXPECT_TRUE(logs.contains(line)) << line;
        }
        // The file must exist in the ready case and must be absent in the others, so a refused or
        // disabled library leaves nothing in the chosen folder.
        EXPECT_EQ(fs::exists(chosen / "kelo" / "vault.sqlite3"), c.ready);
        // read() gives an empty string for a file that does not exist, so one line covers both
        // cases: the user's file is unchanged, or there never was one.
        EXPECT_EQ(read(chosen / "notes.txt"), c.other_files ? "mine" : "");
        // No first view: set-up is finished and pasting is off.
        EXPECT_TRUE(shell->events().empty() || shell->events().back().name != "navigate");
    }
}

TEST(LibraryLocation, CandidatesAreJudgedBeforeTheLibraryIsOpened) {
    const fs::path root = fs::temp_directory_path() / ("kelo-location-" + std::to_string(::getpid()));
    fs::remove_all(root);
    auto make = [&](const std::string& name, std::vector<std::string> files) {
        fs::create_directories(root / name);
        for (const auto& f : files) {
            // Some names contain a folder, as in "kelo/vault.sqlite3", and opening a stream does
            // not create folders.
            fs::create_directories((root / name / f).parent_path());
            std::ofstream(root / name / f) << "x";
        }
        return (root / name).string();
    };
    using S = library::LocationStatus;
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> chosen;
        // A named folder that is usable gets a "kelo" folder below it, unless a library already
        // lies directly inside. An unusable one is reported as it was named: "busy" stays root /
        // "busy". The data folder is taken without the extra level.
        fs::path folder;
        S status;
    };
    // The process id makes it very unlikely that a drive of this name is mounted on the machine
    // running the test.
    const std::string gone = "/media/kelo-test-drive-" + std::to_string(::getpid()) + "/lib";
    // The folder missing from disk is judged by who named it: from the setting it is
    // FolderMissing, from the variable it is Ready. Files that do not count as content are
    // ignored, so the "ds" folder passes as empty while a single report.pdf makes "busy" unusable.
    const std::vector<Case> cases = {
        {"nothing named: the data folder as it is", std::nullopt, std::nullopt, root / "data", S::Ready},
        {"an empty variable counts as unset", "", std::nullopt, root / "data", S::Ready},
        {"the variable wins over the setting", make("env", {}), make("set", {}), root / "env" / "kelo",
         S::Ready},
        // The chosen folder is made by a move: gone, it is not made anew at start.
        {"a chosen folder that is gone", std::nullopt, (root / "new").string(), root / "new",
         S::FolderMissing},
        {"the variable's folder not there yet", (root / "fresh").string(), std::nullopt,
         root / "fresh" / "kelo", S::Ready},
        {"a library directly inside", std::nullopt, make("direct", {"vault.sqlite3"}), root / "direct",
         S::Ready},
        {"a library in its kelo folder", std::nullopt, make("nested", {"kelo/vault.sqlite3", "x.txt"}),
         root / "nested" / "kelo", S::Ready},
        {"only the desktop's own files", std::nullopt, make("ds", {".DS_Store", ".kelo-write-test"}),
         root / "ds" / "kelo", S::Ready},
        {"other files", std::nullopt, make("busy", {"report.pdf"}), root / "busy", S::HoldsOtherFiles},
        {"a drive that is not mounted", gone, std::nullopt, gone, S::DriveNotConnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The data folder is never created in this test, and its rows are still Ready, because
        // judging does not require it to exist.
        auto got = resolve_library_location(VaultLocation{c.chosen}, c.env,
                                            [&]() -> Result<fs::path> { return root / "data"; });
        ASSERT_TRUE(got);
        EXPECT_EQ(got->folder, c.folder);
        EXPECT_EQ(got->status, c.status);
    }
    EXPECT_FALSE(fs::exists(root / "new"));  // judging creates nothing
    {
        testing::LogCapture logs;
        (void)resolve_library_location(VaultLocation{}, (root / "env").string(), {});
        (void)resolve_library_location(VaultLocation{}, gone, {});
        // Both calls pass an empty value for the data folder, so a location named by the variable
        // is judged without it. The full comparison also fixes the level: information for a usable
        // folder, an error for an unusable one.
        EXPECT_EQ(
            logs.lines(),
            (std::vector<std::string>{
                "INFO  kelo_app_lib::vault] vault location from KELO_VAULT_DIR: " +
                    (root / "env" / "kelo").string(),
                "ERROR kelo_app_lib::vault] the vault location " + gone +
                    " from KELO_VAULT_DIR is unusable: Unavailable — the drive holding it isn't connected. "
                    "Reconnect it, or choose another folder. A drive that is gone for good can leave its mount "
                    "point behind, and that has to be removed by hand. Nothing was read or written."}));
    }
    fs::remove_all(root);
}

// A settings file lost or damaged after the library went to a chosen folder:
// the data folder's record finds it there, and no second library is begun.
TEST(LibraryLocation, ALibraryTheSettingsLostIsFoundThroughTheDataFolder) {
    const fs::path root = fs::temp_directory_path() / ("kelo-lost-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path data = root / "data";
    const fs::path chosen = root / "drive";
    fs::create_directories(data);
    fs::create_directories(chosen / "kelo");
    // Any content will do, since the file is recognised by its name and not opened at this stage.
    std::ofstream(chosen / "kelo" / "vault.sqlite3") << "x";
    auto data_dir = [&]() -> Result<fs::path> { return data; };

    // This call does more than resolve: it leaves the record in the data folder that the next
    // steps depend on, so it has to come first.
    auto kept = resolve_library_location(VaultLocation{chosen.string()}, std::nullopt, data_dir);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->folder, chosen / "kelo");
    // Set only when the folder came from the record. Here the settings named it, so there is
    // nothing to report back.
    EXPECT_EQ(kept->found_choice, std::nullopt);
    EXPECT_EQ(library::remembered_library(data), chosen);

    {
        testing::LogCapture logs;
        auto found = resolve_library_location(VaultLocation{}, std::nullopt, data_dir);  // settings lost
        ASSERT_TRUE(found);
        EXPECT_EQ(found->folder, chosen / "kelo");
        // Holds the folder as the user chose it, without the "kelo" level, which is the form the
        // location setting uses.
        EXPECT_EQ(found->found_choice, chosen);
        EXPECT_EQ(logs.lines().front(),
                  "WARN  kelo_app_lib::vault] the settings name no library folder, but "
                  "kelo's library was last kept in " +
                      chosen.string() + "; using it");
    }
    // The variable still wins, and is not recorded.
    auto env = resolve_library_location(VaultLocation{}, (root / "env").string(), data_dir);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->folder, root / "env" / "kelo");
    // The record still names the earlier folder, so a run with the variable set does not change
    // where later runs look.
    EXPECT_EQ(library::remembered_library(data), chosen);

    // A record naming a folder with no library, or a data folder with its
    // own library: the data folder, as before.
    fs::remove(chosen / "kelo" / "vault.sqlite3");
    auto gone = resolve_library_location(VaultLocation{}, std::nullopt, data_dir);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->folder, data);
    // The record was passed over, so no choice is reported from it either.
    EXPECT_EQ(gone->found_choice, std::nullopt);
    // Puts the recorded library back so that both places hold one; the data folder's own must then
    // win over the record.
    std::ofstream(chosen / "kelo" / "vault.sqlite3") << "x";
    std::ofstream(data / "vault.sqlite3") << "x";
    auto own = resolve_library_location(VaultLocation{}, std::nullopt, data_dir);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->folder, data);
    fs::remove_all(root);
}

TEST(FirstView, FollowsSetUpPastingAndInputAccess) {
    struct Case {
        bool setup_finished, paste, granted, grant_pending;
        std::optional<std::string> view;
        // Zero in each row: deciding on a view must not trigger a request for access.
        int requests;
    };
    // Read the rows from the left: unfinished set-up gives "setup" whatever else holds, pasting
    // turned off gives no view, and only then does access count, with "captures" when it is
    // missing and no view when it is granted.
    const Case cases[] = {
        {false, true, false, false, "setup", 0},
        {false, false, true, false, "setup", 0},
        {true, true, false, false, "captures", 0},
        {true, true, true, false, std::nullopt, 0},
        {true, false, false, false, std::nullopt, 0},
        {true, true, true, true, std::nullopt, 0},  // the grant arrived: the flag settles
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.setup_finished << c.paste << c.granted << c.grant_pending);
        // Both flags belong to the process and not to the probe, so each row sets them and does
        // not inherit the outcome of the one before.
        access::grant_pending().store(c.grant_pending);
        access::post_event_requested().store(false);
        FakeAccess probe;
        probe.granted = c.granted;
        EXPECT_EQ(first_view(c.setup_finished, c.paste, probe), c.view);
        EXPECT_EQ(probe.requests, c.requests);
        // The flag is checked only where pasting is in use. The last row is the telling one, as it
        // alone starts with the flag set.
        if (c.setup_finished && c.paste) {
            EXPECT_FALSE(access::grant_pending().load());
        }
    }
    // Post-event access asked for before and access still missing: the captures view.
    access::grant_pending().store(false);
    access::post_event_requested().store(true);
    FakeAccess probe;
    EXPECT_EQ(first_view(true, true, probe), "captures");
    // Resets the process-wide flag so that a test running later in the same process does not
    // inherit it.
    access::post_event_requested().store(false);
}

}  // namespace
}  // namespace kelo::startup
