// Call detection's events and answers over a scripted probe, the recording
// notification double and the capture controller's scripted sources: the
// watcher's tick, stale prompts, withdrawals, answers from the notification
// and the tray, automatic starts that fail, the notification status, and
// the capture offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "app/captures/offers.h"
#include "app/captures/start.h"
#include "app/captures/tray_actions.h"
#include "app/detection/commands.h"
#include "platform/fake/fake_command_runner.h"
#include "support/detection_fixture.h"
#include "support/log_capture.h"

namespace kelo {
namespace {

using detection::DetectionEvent;
using detection::WatchPhase;
using platform::NotificationSettingsStatus;
using testing::DetectionApp;
using testing::watching;

// Drives the detector with a scripted probe and chosen tick times, and checks what comes out: the
// pending prompt, the notifications, the tray menu, the capture and the log. A prompt is known by
// its app and a generation number, and an answer or withdrawal counts only when both match what is
// open. A watch moves from prompted to recording or lapsed, and a lapsed one can still be recorded
// from the tray. Events and answers queue work, so tests call settle before reading the outcome.
// The later tests cover the capture offers and the detection commands, including workers that
// throw.
constexpr ClientPolicy kAsk = ClientPolicy::Ask;
constexpr ClientPolicy kAuto = ClientPolicy::AutoRecord;

// The message was logged, whatever its level and target.
bool said(const testing::LogCapture& logs, const std::string& message) {
    // Compares whole messages, so a test must give the full line and not just a part of it.
    const auto m = logs.messages();
    return std::find(m.begin(), m.end(), message) != m.end();
}

// "zoom" prompted with generation 1 at t = 2000.
void prompt_zoom(DetectionApp& a) {
    // The name holds <, > and & so that tests can see whether it reaches the tray and the
    // notification unchanged.
    a.scripted().name("zoom", "Zoom <Meetings> & Co");
    // The last argument is what starts and stops the playing in these tests; setting it to false
    // later makes the app quiet.
    a.scripted().set("zoom", false, true);
    a.tick(0);
    a.tick(1000);
    a.tick(2000);
}

TEST(DetectionPrompt, APromptIsShownOnTheTrayAndPostedAsANotification) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    prompt_zoom(a);
    // Asserted first because the next check dereferences it.
    ASSERT_TRUE(a.prompt());
    EXPECT_EQ(*a.prompt(),
              (detection::PendingPrompt{"zoom", {"Zoom <Meetings> & Co", "Profile p", true}, 1}));
    const auto shown = a.notes->shown();
    ASSERT_EQ(shown.size(), 1u);
    // The app's name must arrive here unescaped: the request carries plain text.
    EXPECT_EQ(shown[0], (platform::NotificationRequest{
                            a.identifier(1, "zoom"), "Record Zoom <Meetings> & Co with Profile p?",
                            "Recording can include other people's audio.", "kelo.detected-audio"}));
    const platform::TrayMenu menu = a.tray->menu();
    EXPECT_EQ(menu.title, "◌");
    std::vector<std::string> ids;
    for (const auto& e : menu.entries) ids.push_back(e.id);
    // Menu ids have the form action:generation:app, so a click on an old menu can be told from one
    // on the current prompt.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "accept-detected-capture:1:zoom"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "decline-detected-capture:1:zoom"), ids.end());
}

TEST(DetectionPrompt, AStalePromptDoesNothing) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    // The withdrawal overtakes its own prompt: generation 5 is closed before it was opened, so the
    // prompt for 5 that follows must not appear.
    detection::apply_event(a.app, DetectionEvent::withdraw(5, "zoom"));
    detection::apply_event(a.app, DetectionEvent::prompt(5, "zoom", "p"));
    detection::apply_event(a.app, DetectionEvent::prompt(7, "meet", "p"));
    // Generation 6 arrives after 7 and is older, so it must not replace the prompt for "meet".
    detection::apply_event(a.app, DetectionEvent::prompt(6, "zoom", "p"));
    a.settle();
    ASSERT_TRUE(a.prompt());
    EXPECT_EQ(a.prompt()->app, "meet");
    ASSERT_EQ(a.notes->shown().size(), 1u);
    EXPECT_EQ(a.notes->shown()[0].identifier, a.identifier(7, "meet"));
}

TEST(DetectionPrompt, AWithdrawOfAnotherGenerationClosesOnlyItsNotification) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    prompt_zoom(a);
    const platform::TrayMenu before = a.tray->menu();
    // No prompt of generation 9 is open. Its notification is still taken down in case one is
    // showing, while prompt 1, its notification and the tray stay as they are.
    detection::apply_event(a.app, DetectionEvent::withdraw(9, "zoom"));
    EXPECT_TRUE(a.prompt());
    EXPECT_EQ(a.notes->removed(), (std::vector<std::string>{a.identifier(9, "zoom")}));
    EXPECT_EQ(a.tray->menu(), before);
    EXPECT_EQ(a.notes->shown().size(), 1u);

    detection::apply_event(a.app, DetectionEvent::withdraw(1, "zoom"));
    EXPECT_FALSE(a.prompt());
    EXPECT_TRUE(a.notes->shown().empty());
    // The title is optional; without a prompt it is unset and not an empty text.
    EXPECT_FALSE(a.tray->menu().title);
}

TEST(DetectionPrompt, QuietForThreeSecondsWithdrawsThePrompt) {
    // A quiet time of 60 seconds keeps the profile's own limit out of the way, so only the
    // prompt's three seconds can act.
    DetectionApp a({watching("p", {{"zoom", kAsk}}, 60'000)});
    prompt_zoom(a);
    a.scripted().set("zoom", false, false);
    a.tick(3000);
    // Quiet since 3000 makes 2500 ms here, and 3000 ms at the tick at 6000, where the prompt is
    // withdrawn.
    a.tick(5500);
    EXPECT_TRUE(a.prompt());
    a.tick(6000);
    EXPECT_FALSE(a.prompt());
    EXPECT_EQ(a.watch("zoom").phase, WatchPhase::Lapsed);
    EXPECT_TRUE(a.notes->shown().empty());
}

TEST(DetectionPrompt, NoNotificationUnlessTheServerShowsActions) {
    struct Case {
        NotificationSettingsStatus status;
        std::optional<Error> error;
        std::string line;
    } cases[] = {
        {NotificationSettingsStatus::AlertsDisabled, std::nullopt,
         "skipping zoom audio notification: the notification status is alerts_disabled"},
        {NotificationSettingsStatus::Enabled,
         Error(ErrorKind::timeout, "could not read the notification server's settings: timed out"),
         "could not check notification settings for zoom: could not read the notification server's settings: "
         "timed out"},
    };
    for (const Case& c : cases) {
        // Created anew for each case and before the app, so a line from the first case cannot
        // satisfy the second.
        testing::LogCapture logs;
        DetectionApp a({watching("p", {{"zoom", kAsk}})});
        // The second case pairs Enabled with an error: a status that could not be read must block
        // the notification as well.
        a.notes->set_status(c.status, c.error);
        prompt_zoom(a);
        EXPECT_TRUE(a.prompt());  // the tray still offers it
        EXPECT_TRUE(a.notes->shown().empty());
        EXPECT_TRUE(said(logs, c.line)) << c.line;
    }
    // Without a notification server the prompt stays on the tray only.
    DetectionApp none({watching("p", {{"zoom", kAsk}})}, std::make_shared<testing::ScriptedProbe>(), false);
    // The false above builds the app without a notification service, so installed is null, and the
    // status command reports "unbundled" when it is given no server.
    prompt_zoom(none);
    EXPECT_TRUE(none.prompt());
    EXPECT_TRUE(none.notes->shown().empty());
    EXPECT_FALSE(none.installed);
    EXPECT_EQ(detection::notification_status_reply(none.detection.get(), nullptr, ""),
              R"({"status":"unbundled","last_submission_error":null})");
}

TEST(DetectionAnswer, RecordOnTheNotificationStartsACaptureOfTheApp) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    prompt_zoom(a);
    // Starts after the prompt, so only lines about the answer are captured.
    testing::LogCapture logs;
    ASSERT_TRUE(a.notes->answer({a.identifier(1, "zoom"), "kelo.detected-audio.record"}));
    // The answer is handled as queued work; without this the checks below could run before the
    // capture has started.
    a.settle();
    EXPECT_TRUE(said(logs, "notification answer for zoom (generation 1): accepted=true, still open=true"));
    EXPECT_FALSE(a.prompt());
    EXPECT_EQ(a.watch("zoom").phase, WatchPhase::Recording);
    ASSERT_TRUE(a.state->status());
    {
        // The request list is shared with the capture's side, so it is read under its mutex.
        std::lock_guard lock(a.sources->mu);
        ASSERT_EQ(a.sources->system_requests.size(), 1u);
        EXPECT_EQ(a.sources->system_requests[0].scope_app, "zoom");
    }
    // A second answer to the same prompt finds it gone.
    ASSERT_TRUE(a.notes->answer({a.identifier(1, "zoom"), "kelo.detected-audio.record"}));
    a.settle();
    EXPECT_TRUE(said(logs, "notification answer for zoom (generation 1): accepted=true, still open=false"));
    // Stopping it by hand lapses the watch: quiet afterwards stops nothing.
    ASSERT_TRUE(captures::end_capture(a.app));
    EXPECT_EQ(a.watch("zoom").phase, WatchPhase::Lapsed);
}

TEST(DetectionAnswer, AnAcceptWhileTheAppIsQuietWithdrawsAndLapses) {
    DetectionApp a({watching("p", {{"zoom", kAsk}}, 60'000)});
    prompt_zoom(a);
    a.scripted().set("zoom", false, false);
    // The first quiet tick: far short of the three seconds, so the prompt is still open when it is
    // accepted.
    a.tick(3000);
    // Returns true because the prompt was open, although no capture follows: the app has fallen
    // silent, and there is nothing to record.
    EXPECT_TRUE(detection::answer_prompt(a.app, "zoom", 1, true));
    a.settle();
    EXPECT_FALSE(a.prompt());
    EXPECT_EQ(a.watch("zoom").phase, WatchPhase::Lapsed);
    EXPECT_FALSE(a.state->status());
    // The same app and generation a second time finds no open prompt and returns false.
    EXPECT_FALSE(detection::answer_prompt(a.app, "zoom", 1, true));  // stale now
}

TEST(DetectionAnswer, TheTrayAnswersOnlyTheEntryItShowsAndNothingWhileACaptureRuns) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    auto actions = std::make_shared<tray::TrayActions>();
    // The app holds these actions, so a shared pointer back to it would form a cycle and keep both
    // alive. The weak pointer makes a late click do nothing.
    actions->answer_prompt = [weak = std::weak_ptr<AppStates>(a.app)](const std::string& id, std::uint64_t g,
                                                                      bool accepted) {
        if (auto app = weak.lock()) detection::answer_prompt(app, id, g, accepted);
    };
    a.app->manage(actions);
    prompt_zoom(a);
    // Entries that do not parse, or name another prompt, are ignored.
    for (const char* id :
         {"accept-detected-capture:", "accept-detected-capture:x:zoom", "accept-detected-capture:-1:zoom",
          "accept-detected-capture:1:", "accept-detected-capture:18446744073709551616:zoom",
          "accept-detected-capture:2:zoom", "decline-detected-capture:1:meet", "record-playing-capture:"})
        tray::on_menu_event(a.tray.get(), actions.get(), a.settings.get(), id);
    // All eight ids must leave the prompt open. 18446744073709551616 is 2^64, one more than a
    // uint64_t can hold, so it must be rejected and not wrap to 0; the last three before the end
    // name another generation, another app or no app.
    a.settle();
    EXPECT_TRUE(a.prompt());

    // A capture runs: the tray shows its time and offers nothing.
    ASSERT_TRUE(captures::begin_capture(a.app, true, std::nullopt,
                                        testing::capture_profile("m", {testing::mic_source()})));
    // Passing a time tells the tray that a capture is running. The id clicked next is the right
    // one for the open prompt and is refused only for that reason.
    tray::refresh_capture_entries(a.tray.get(), "0:01");
    tray::on_menu_event(a.tray.get(), actions.get(), a.settings.get(), "accept-detected-capture:1:zoom");
    a.settle();
    EXPECT_TRUE(a.prompt());
    ASSERT_TRUE(captures::end_capture(a.app));
    // No time means no capture, so the tray takes answers again.
    tray::refresh_capture_entries(a.tray.get(), std::nullopt);

    // A leading plus is accepted by the number parser, so "+1" matches generation 1, while "-1"
    // was refused above.
    tray::on_menu_event(a.tray.get(), actions.get(), a.settings.get(), "decline-detected-capture:+1:zoom");
    a.settle();
    EXPECT_FALSE(a.prompt());
    EXPECT_EQ(a.watch("zoom").phase, WatchPhase::Lapsed);
    EXPECT_FALSE(a.state->status());
}

TEST(DetectionAutoStart, ADeletedProfileLogsAndLapsesTheWatch) {
    DetectionApp a({watching("p", {{"zoom", kAuto}})});
    a.scripted().set("zoom", false, true);
    a.tick(0);
    // The settings lose the profile between the decision and the start.
    (void)a.settings->update_if([](Settings& s) {
        // The detector still knows profile "p" from its own list; only the settings have lost it.
        s.captures.profiles = {testing::capture_profile("other", {testing::mic_source()})};
        return true;
    });
    testing::LogCapture logs;
    // There is no tick at 1000 here: the decision depends on the 2000 ms that have passed, not on
    // how many samples were taken.
    a.tick(2000);
    EXPECT_TRUE(said(
        logs, "could not start the detected app-audio capture: the capture profile 'p' no longer exists"));
    EXPECT_FALSE(a.state->status());
    EXPECT_EQ(a.watch("zoom").phase, WatchPhase::Lapsed);
    // The detector must not go on believing that it records the app, or it would later try to stop
    // a capture that never began.
    EXPECT_FALSE(a.detection->with_detector([](detection::CallDetector& d) { return d.recording_client; }));
}

TEST(DetectionAutoStop, AManualCaptureIsNeverStoppedByDetection) {
    DetectionApp a({watching("p", {{"zoom", kAuto}})});
    // Started by hand with a microphone profile, so it does not belong to the detected app.
    ASSERT_TRUE(captures::begin_capture(a.app, true, std::nullopt,
                                        testing::capture_profile("m", {testing::mic_source()})));
    // The event is sent directly, without the detector having decided it; the check on who started
    // the capture has to hold on its own.
    detection::apply_event(a.app, DetectionEvent::auto_stop("zoom"));
    a.settle();
    EXPECT_TRUE(a.state->status());
}

TEST(DetectionWatcher, AProbeErrorChangesNothingAndDrawsNothing) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    prompt_zoom(a);
    const auto before = a.watch("zoom");
    const auto menu = a.tray->menu();
    a.scripted().fail("the sound server went away");
    testing::LogCapture logs;
    // 58 seconds after the last good sample. Had the failure been taken for silence, the three
    // seconds of quiet would have withdrawn the prompt.
    a.tick(60'000);
    EXPECT_EQ(a.watch("zoom"), before);
    EXPECT_EQ(a.tray->menu(), menu);
    // The probe's text arrives behind the prefix of its error kind, "audio capture failed: ".
    EXPECT_TRUE(said(
        logs,
        "could not sample application audio activity: audio capture failed: the sound server went away"));
}

TEST(DetectionTray, ThePlayingAppIsOfferedAndRecordedFromTheTray) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    prompt_zoom(a);
    detection::answer_prompt(a.app, "zoom", 1, false);  // declined: lapsed, still playing
    a.settle();
    // Another sample after the decline lets the tray draw the app as playing.
    a.tick(3000);
    std::vector<std::string> ids;
    for (const auto& e : a.tray->menu().entries) ids.push_back(e.id);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "record-playing-capture:zoom"), ids.end());
    testing::LogCapture logs;
    // Declining lapsed the watch but does not forbid recording: a click on the tray starts the
    // capture anyway.
    detection::record_playing_app(a.app, "zoom");
    a.settle();
    EXPECT_TRUE(said(logs, "tray record for the playing zoom: started=true"));
    EXPECT_TRUE(a.state->status());
}

TEST(TrayCaptureActions, ToggleAndProfileEntriesAlertWhatFails) {
    testing::CaptureApp a;
    (void)a.settings->update_if([](Settings& s) {
        s.captures.profiles.clear();
        return true;
    });
    // Neither call has a caller that could show an error, so failures are sent to the pages as
    // capture-alert events.
    captures::toggle_capture(a.app);
    captures::record_with_profile(a.app, "gone");
    auto alerts = a.named("capture-alert");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].payload, R"("There is no capture profile to record (Settings → Capture profiles).")");
    EXPECT_EQ(alerts[1].payload, R"("That capture profile no longer exists.")");

    (void)a.settings->update_if([](Settings& s) {
        s.captures.profiles = {testing::capture_profile("m", {testing::mic_source()})};
        return true;
    });
    // The same call starts when idle and stops when running, as the last toggle in this test
    // shows.
    captures::toggle_capture(a.app);
    EXPECT_TRUE(a.state->status());
    // Naming a profile never stops or replaces a running capture; it is refused with an alert.
    captures::record_with_profile(a.app, "m");
    EXPECT_EQ(a.named("capture-alert").back().payload, R"("A recording is already running.")");
    captures::toggle_capture(a.app);
    EXPECT_FALSE(a.state->status());
}

TEST(CaptureOffers, GoldenJsonTrayEntriesAndTheDefaultProfile) {
    ProfileSource labelled = testing::mic_source("USB Mic");
    // The spaces must be trimmed: the offer below shows "Host", which also takes precedence over
    // the device's name.
    labelled.label = "  Host  ";
    testing::CaptureApp a(
        {testing::capture_profile("both", {testing::system_source(), testing::mic_source()}),
         testing::capture_profile("unplugged", {labelled}), testing::capture_profile("none", {})});
    // The check answers the same for both microphones, so the two profiles that use one show the
    // same reason.
    a.sources->mic_check = {capture_model::InputDeviceCheck::Kind::Disconnected, "USB Mic"};
    a.sources->system_caps = {};
    a.sources->system_caps.unavailable_reason = "the sound server cannot record what this computer plays";
    captures::publish_capture_offers(a.app);
    // The exact text pins the key order too. "both" was built with system audio first, yet the
    // microphone is listed first, so the offer has an order of its own. With no profile
    // remembered, the first is the default.
    const std::string golden =
        R"({"profiles":[{"profile_id":"both","name":"Profile both","sources":[)"
        R"({"source":"microphone","label":"Default Mic","unavailable":"the input device “USB Mic” is not connected"},)"
        R"({"source":"system_output","label":"System audio","unavailable":"the sound server cannot record what this computer plays"}],)"
        R"("can_record":false},)"
        R"({"profile_id":"unplugged","name":"Profile unplugged","sources":[)"
        R"({"source":"microphone","label":"Host","unavailable":"the input device “USB Mic” is not connected"}],"can_record":false},)"
        R"({"profile_id":"none","name":"Profile none","sources":[],"can_record":false}],)"
        R"("default_profile_id":"both"})";
    ASSERT_EQ(a.named("capture-offers").size(), 1u);
    EXPECT_EQ(a.named("capture-offers")[0].payload, golden);

    const auto menu = a.tray->menu();
    // Copied into menu first, so the iterators found here stay valid for the checks below.
    auto with =
        std::find_if(menu.entries.begin(), menu.entries.end(), [](auto& e) { return e.id == "record-with"; });
    ASSERT_NE(with, menu.entries.end());
    ASSERT_EQ(with->children.size(), 3u);
    // The tray shortens the reasons to "(unavailable)" and joins the sources with commas.
    EXPECT_EQ(with->children[0].label,
              "Profile both · Default Mic (unavailable), System audio (unavailable)");
    EXPECT_FALSE(with->children[0].enabled);
    // A profile without sources shows its name alone, without the separating dot.
    EXPECT_EQ(with->children[2].label, "Profile none");
    auto record =
        std::find_if(menu.entries.begin(), menu.entries.end(), [](auto& e) { return e.id == "record"; });
    EXPECT_EQ(record->label, "Start recording with Profile both");

    // The microphone available again and the profile used last remembered.
    a.sources->mic_check = {};
    (void)a.settings->update_if([](Settings& s) {
        s.captures.last_profile_id = "unplugged";
        return true;
    });
    const captures::CaptureOffers offers =
        captures::compute_capture_offers(a.settings.get(), captures::try_capture_state(a.app).get());
    // System audio is still unavailable, so one usable source is enough to record the profile.
    EXPECT_TRUE(offers.profiles[0].can_record);
    // The profile used last wins over the first in the list.
    EXPECT_EQ(offers.default_profile_id, "unplugged");

    testing::CaptureApp empty;
    (void)empty.settings->update_if([](Settings& s) {
        s.captures.profiles.clear();
        return true;
    });
    captures::publish_capture_offers(empty.app);
    EXPECT_EQ(empty.named("capture-offers").at(0).payload, R"({"profiles":[],"default_profile_id":null})");
}

TEST(DetectionCommands, ApplicationsStatusAndTheSettingsPanel) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    a.scripted().name("zoom", "Zoom");
    // A watched app is listed even while it is silent, with using_audio false.
    EXPECT_EQ(detection::call_detection_json(*a.detection),
              R"({"apps":[{"id":"zoom","name":"Zoom","using_audio":false}],"unavailable_reason":null})");
    a.notes->set_status(NotificationSettingsStatus::AlertsDisabled);
    EXPECT_EQ(detection::notification_status_reply(a.detection.get(), a.installed.get(), ""),
              R"({"status":"alerts_disabled","last_submission_error":null})");
    const Error unread(ErrorKind::protocol, "could not read the notification server's settings: x");
    // The status is Enabled but the read fails: the command must return the error and not the
    // status beside it.
    a.notes->set_status(NotificationSettingsStatus::Enabled, unread);
    EXPECT_EQ(detection::notification_status_reply(a.detection.get(), a.installed.get(), ""), fail(unread));

    auto runner = std::make_shared<platform::FakeCommandRunner>();
    // No answer has been scripted yet, so the runner fails as if the program were not installed.
    EXPECT_EQ(detection::open_notifications_settings(runner.get(), "GNOME").error().message(),
              "could not launch the notification settings: No such file or directory");
    // One program now exists but exits with 1. Its failure is reported, which says more than a
    // missing program would.
    runner->answer("systemsettings", platform::CommandOutcome{false, 1, 0});
    EXPECT_EQ(detection::open_notifications_settings(runner.get(), "ubuntu:GNOME").error(),
              Error(ErrorKind::io, "could not launch the notification settings",
                    "`systemsettings` exited with exit status: 1"));
    runner->answer("gnome-control-center", platform::CommandOutcome{true, 0, 0});
    EXPECT_EQ(detection::open_notifications_settings(runner.get(), "ubuntu:GNOME"), commands::null_reply());
    // The last run is the one that succeeded, so nothing else is tried after it.
    EXPECT_EQ(runner->runs().back(), (std::vector<std::string>{"gnome-control-center", "notifications"}));
    EXPECT_EQ(detection::notification_settings_commands("KDE").front(),
              (std::vector<std::string>{"systemsettings", "kcm_notifications"}));
}

// A notification server and a settings program whose calls throw, as a
// broken library would.
struct ThrowingNotifications final : platform::Notifications {
    kelo::Result<void> connect() override { return {}; }
    void set_response_handler(ResponseHandler) override {}
    void set_categories(std::vector<platform::NotificationCategory>) override {}
    void post(platform::NotificationRequest, Done) override {}
    void remove(std::vector<std::string>) override {}
    void delivered(std::function<void(std::vector<std::string>)>) override {}
    // Only the status read throws. request_notifications is expected to fail with the same text
    // below, so it too ends up reading the status.
    kelo::Result<NotificationSettingsStatus> settings_status(std::chrono::milliseconds) override {
        throw std::runtime_error("the server's reply was garbled");
    }
};

struct ThrowingRunner final : platform::CommandRunner {
    kelo::Result<platform::CommandOutcome> run(const std::vector<std::string>&,
                                               std::chrono::milliseconds) override {
        throw std::runtime_error("fork table full");
    }
};

// The detection commands as the dispatcher routes them.
struct DetectionRoutes final : commands::Routes {
    // The members are ready before this body runs, and the struct is final, so the calls made here
    // land in route below and fill handlers.
    DetectionRoutes() { detection::route_detection_commands(*this); }
    void route(std::string_view name, commands::Handler handler) override {
        handlers.emplace(std::string(name), std::move(handler));
    }
    commands::Reply call(std::string_view name, const AppHandle& app) {
        // The command must be in the command table, as the result is dereferenced unchecked. It is
        // called without arguments.
        commands::Invocation inv{*commands::find_command(name), app, {}};
        // at throws for a command that was never routed, so a missing route fails the test instead
        // of calling an empty handler.
        return handlers.at(std::string(name))(inv);
    }
    std::map<std::string, commands::Handler> handlers;
};

// The routes hand each command the registered notification server and
// settings program.
TEST(DetectionCommands, AWorkerThatThrowsAnswersItsCommandsWorkerText) {
    DetectionApp a({watching("p", {{"zoom", kAsk}})});
    // Swapped in after the app was built; the commands must look the service up when they are
    // called to meet this one.
    a.installed->service = std::make_shared<ThrowingNotifications>();
    a.app->manage(std::shared_ptr<platform::CommandRunner>(std::make_shared<ThrowingRunner>()));
    DetectionRoutes routes;
    const std::pair<const char*, const char*> cases[] = {
        {"notification_status", "notification status worker failed: the server's reply was garbled"},
        {"request_notifications", "notification authorization worker failed: the server's reply was garbled"},
        {"open_notifications_settings", "notification settings worker failed: fork table full"},
    };
    for (const auto& [command, text] : cases) {
        const auto answer = routes.call(command, a.app);
        // The exception must come back as an ordinary error of kind internal, behind the command's
        // own worker text, and must not escape into the dispatcher.
        ASSERT_FALSE(answer) << text;
        EXPECT_EQ(answer.error().message(), text);
        EXPECT_EQ(answer.error().kind(), ErrorKind::internal) << text;
    }
}

}  // namespace
}  // namespace kelo
