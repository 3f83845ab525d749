// The setup commands as the pages call them through the dispatcher: the
// permissions, asking for system audio, completion, and how each answers
// when its work fails.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/models/model_scan.h"
#include "app/settings/settings_file.h"
#include "app/setup/access_probe.h"
#include "app/setup/system_audio.h"
#include "app/shell/shared_states.h"
#include "platform/fake/fake_delivery.h"
#include "platform/fake/fake_setup_services.h"
#include "support/command_fixture.h"
#include "support/recording_events.h"

namespace kelo::setup {
namespace {

using kelo::testing::CommandApp;
using kelo::testing::failure;
using kelo::testing::SentEvent;
using platform::MicrophoneAuthorization;
using platform::SettingsPane;
using namespace std::chrono_literals;

// Sends the setup commands by name through CommandApp and compares the whole answer, a success
// flag paired with JSON text. ok takes its JSON as it stands, so a word needs its own quotes,
// while failed has failure() build the error text. Most tests call manage to register a fake
// service, then drive that fake through a pointer they keep. Order matters: a command asked before
// its service is registered gives a fallback answer or says the feature is not part of this build.
// The input access flags live outside the app, so tests that depend on them reset them first.
std::pair<bool, std::string> ok(std::string json) {
    return {true, std::move(json)};
}
std::pair<bool, std::string> failed(std::string_view text) {
    return {false, failure(text)};
}

TEST(SetupPermissions, TheMicrophoneStatusWordsAndARequestThatDoesNotWait) {
    CommandApp a;
    EXPECT_EQ(a.answer("microphone_access"), ok(R"("not_determined")"));  // nothing to ask

    auto access = std::make_shared<platform::FakeMicrophoneAccess>();
    // State is looked up by type, as try_state shows further down, so the fake is handed over as
    // the interface and not as its own class.
    a.app->manage(std::static_pointer_cast<platform::MicrophoneAccess>(access));
    const std::pair<MicrophoneAuthorization, const char*> words[] = {
        {MicrophoneAuthorization::not_determined, R"("not_determined")"},
        {MicrophoneAuthorization::restricted, R"("restricted")"},
        {MicrophoneAuthorization::denied, R"("denied")"},
        {MicrophoneAuthorization::authorized, R"("granted")"},
    };
    // The status is read afresh for each command, so a change made outside the app shows in the
    // next answer.
    for (const auto& [status, word] : words) {
        access->set_status(status);
        EXPECT_EQ(a.answer("microphone_access"), ok(word));
    }
    // Code 4 is past the last known status and reads as not_determined, so an unknown code does
    // not pass for a grant.
    EXPECT_EQ(platform::authorization_from_code(4), MicrophoneAuthorization::not_determined);
    EXPECT_EQ(platform::authorization_from_code(2), MicrophoneAuthorization::denied);

    // The request answers the status read right after it.
    access->set_status(MicrophoneAuthorization::not_determined);
    // The fake has no answer prepared yet, so the status is still undecided after the request. The
    // command reports that instead of waiting for the user.
    EXPECT_EQ(a.answer("request_microphone"), ok(R"("not_determined")"));
    access->answer_requests_with(MicrophoneAuthorization::authorized);
    EXPECT_EQ(a.answer("request_microphone"), ok(R"("granted")"));
    // Two requests were made; the plain status reads above did not add to the count.
    EXPECT_EQ(access->requests(), 2);
}

TEST(SetupPermissions, OnlyTheTwoPanesOpenAndNothingElseIsStarted) {
    CommandApp a;
    auto settings = std::make_shared<platform::FakeDesktopSettings>();
    a.app->manage(std::static_pointer_cast<platform::DesktopSettings>(settings));

    EXPECT_EQ(a.answer("open_privacy_pane", {{"pane", "microphone"}}), ok("null"));
    EXPECT_EQ(a.answer("open_privacy_pane", {{"pane", "system_audio"}}), ok("null"));
    // The bad values are an unknown name, a shell command, a known name in the wrong case and a
    // number. They show that the match is exact and that the type is checked too.
    for (nlohmann::json bad : {nlohmann::json("camera"), nlohmann::json("microphone; rm -rf ~"),
                               nlohmann::json("Microphone"), nlohmann::json(3)}) {
        const auto [good, json] = a.answer("open_privacy_pane", {{"pane", bad}});
        EXPECT_FALSE(good) << bad;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The text opens with a quote because an error is answered as a JSON string.
        EXPECT_EQ(json.rfind(R"("invalid args `pane` for command `open_privacy_pane`: )", 0), 0u) << json;
    }
    EXPECT_EQ(
        a.answer("open_privacy_pane", {{"pane", "camera"}}),
        failed("invalid args `pane` for command `open_privacy_pane`: unknown variant `camera`, expected "
               "`microphone` or `system_audio`"));
    // The refused values left no trace: the list holds just the two accepted panes, in the order
    // they were asked for.
    EXPECT_EQ(settings->opened(),
              (std::vector<SettingsPane>{SettingsPane::microphone, SettingsPane::system_audio}));

    // The answer joins the error's message and its detail with a colon, so the page sees both
    // parts.
    settings->fail_with(
        Error(ErrorKind::permission_denied, "could not launch the desktop's settings", "Permission denied"));
    EXPECT_EQ(a.answer("open_privacy_pane", {{"pane", "microphone"}}),
              failed("could not launch the desktop's settings: Permission denied"));
}

// A system-audio stream double that counts its stops.
struct StreamLog {
    int opened = 0;
    int stopped = 0;
    // Counted in the destructors, so it proves that the object was destroyed and not merely
    // stopped.
    int released = 0;
    // While this is empty a stop succeeds; once set, a stop still counts but fails with this text.
    std::optional<std::string> stop_error;
};
class FakeStream final : public SystemAudioStream {
public:
    // The log is shared because the test reads the counts after the stream itself is gone.
    explicit FakeStream(std::shared_ptr<StreamLog> log) : log_(std::move(log)) { ++log_->opened; }
    ~FakeStream() override { ++log_->released; }
    Result<void> stop() override {
        ++log_->stopped;
        if (log_->stop_error) return fail(ErrorKind::io, *log_->stop_error);
        return {};
    }

private:
    std::shared_ptr<StreamLog> log_;
};

TEST(SetupPermissions, SystemAudioIsHeldForTwoSecondsThenStoppedAndReleased) {
    CommandApp a;
    EXPECT_EQ(
        a.answer("ask_for_system_audio"),
        failed("kelo cannot run ask_for_system_audio yet: system audio capture is not part of this build."));

    // Waiting on this clock moves its time forward, so the two-second hold can be measured exactly
    // without the test taking two seconds.
    auto clock = std::make_shared<ManualClock>();
    a.app->manage(std::static_pointer_cast<Clock>(clock));
    auto log = std::make_shared<StreamLog>();
    std::optional<std::string> open_error;
    Clock::TimePoint stopped_at{};
    auto opener = std::make_shared<SystemAudioOpener>();
    // The opener reads open_error and the log by reference at call time, so the test can change
    // its behaviour between commands. The error is checked first, then the throw, and otherwise a
    // stream is opened.
    opener->open = [&]() -> Result<std::unique_ptr<SystemAudioStream>> {
        if (open_error) return fail(ErrorKind::unavailable, *open_error);
        // The two successful opens bring the count to 2, so this is reached only once the test
        // sets it to 3 by hand.
        if (log->opened == 3) throw std::runtime_error("no sound server thread");
        return std::make_unique<FakeStream>(log);
    };
    a.app->manage(opener);

    const auto before = clock->now();
    EXPECT_EQ(a.answer("ask_for_system_audio"), ok("null"));
    EXPECT_EQ(clock->now() - before, std::chrono::nanoseconds(2s));
    EXPECT_EQ(log->stopped, 1);
    EXPECT_EQ(log->released, 1);

    log->stop_error = "the stream was already gone";
    EXPECT_EQ(a.answer("ask_for_system_audio"), failed("the stream was already gone"));
    // The failed stop is reported, but the stream is released all the same. Without that, a stop
    // error would leave the capture held.
    EXPECT_EQ(log->released, 2);

    // A failed open answers its text at once.
    open_error = "connect to PulseAudio: Connection refused";
    // Taken just before the call, to show that a failed open skips the two-second hold: the clock
    // must not move at all.
    stopped_at = clock->now();
    EXPECT_EQ(a.answer("ask_for_system_audio"), failed("connect to PulseAudio: Connection refused"));
    EXPECT_EQ(clock->now(), stopped_at);

    open_error.reset();
    log->opened = 3;
    // An exception thrown by the opener becomes an ordinary failed answer with its own prefix,
    // unlike a returned error, whose text stands alone.
    EXPECT_EQ(a.answer("ask_for_system_audio"), failed("system audio worker failed: no sound server thread"));
}

// A capture source of the computer's output, as the system-audio module
// gives one: started into a writer, stopped once.
class FakeSource final : public capture_model::TrackSource {
public:
    // Unlike FakeStream, creating a source does not count as opening it; that happens in start.
    explicit FakeSource(std::shared_ptr<StreamLog> log, std::optional<std::string> start_error)
        : log_(std::move(log)), start_error_(std::move(start_error)) {}
    ~FakeSource() override { ++log_->released; }
    bool records_system_output() const override { return true; }
    capture_model::SourceCapabilities capabilities() const override { return {}; }
    // A refused start returns before it counts an opening or touches the writer. Otherwise it sets
    // 48000 Hz with 2 channels and finishes without writing, which is why finish must answer 0.
    Expected<capture_model::TrackFormat, CoreError> start(
        std::unique_ptr<capture_model::TrackWriter> writer) override {
        if (start_error_) return std::unexpected(CoreError::audio(*start_error_));
        ++log_->opened;
        EXPECT_TRUE(writer->set_format(48000, 2));
        EXPECT_EQ(writer->finish(), 0u);
        return capture_model::TrackFormat{48000, 2};
    }
    Expected<capture_model::TrackReport, CoreError> stop() override {
        ++log_->stopped;
        if (log_->stop_error) return std::unexpected(CoreError::audio(*log_->stop_error));
        return capture_model::TrackReport{};
    }

private:
    std::shared_ptr<StreamLog> log_;
    std::optional<std::string> start_error_;
};

TEST(SetupPermissions, ASystemOutputSourceServesAsTheStreamToAskWith) {
    auto log = std::make_shared<StreamLog>();
    std::optional<std::string> start_error;
    // The lambda makes a new source for each opening and reads start_error at that moment, so
    // setting it later affects the next attempt. Both captured variables must outlive the opener.
    SystemAudioOpener opener =
        track_source_opener([&] { return std::make_unique<FakeSource>(log, start_error); });
    ManualClock clock;
    EXPECT_TRUE(ask_for_system_audio(opener, clock));
    EXPECT_EQ(log->opened, 1);
    EXPECT_EQ(log->stopped, 1);
    EXPECT_EQ(log->released, 1);

    start_error = "the default output has no monitor";
    auto refused = ask_for_system_audio(opener, clock);
    ASSERT_FALSE(refused);
    // The source's error keeps its full display text when it is turned into the error type of the
    // setup code.
    EXPECT_EQ(refused.error().message(), CoreError::audio("the default output has no monitor").display());
    // The count stays at 1 because a source that never started is not stopped. It is still
    // released, which brings that count to 2, one for each attempt.
    EXPECT_EQ(log->stopped, 1);
    EXPECT_EQ(log->released, 2);
}

TEST(SetupPermissions, InputAccessFollowsWhatPasteDeliveryChecks) {
    CommandApp a;
    auto injector = std::make_shared<platform::FakeTextInjector>();
    a.app->manage(std::shared_ptr<access::AccessProbe>(std::make_shared<PostEventAccessProbe>(injector)));
    // These calls return references to flags that do not belong to the CommandApp, so a value left
    // by an earlier test would carry over into this one.
    access::grant_pending() = false;
    access::post_event_requested() = false;
    injector->set_lacks_post_event_access(true);
    EXPECT_EQ(a.answer("accessibility_status"), ok(R"("denied")"));
    EXPECT_EQ(a.answer("request_accessibility"), ok(R"("denied")"));
    EXPECT_TRUE(access::grant_pending());  // asked, and waiting for the display
    injector->set_lacks_post_event_access(false);
    EXPECT_EQ(a.answer("accessibility_status"), ok(R"("granted")"));
    // Once a status read has answered "granted", both flags are down again; no further request is
    // needed to clear them.
    EXPECT_FALSE(access::grant_pending());
    EXPECT_FALSE(access::post_event_requested());  // nothing left to ask for
}

// A keystroke the desktop grants: asking opens its dialog, the answer comes later.
class AskedKeystroke final : public platform::PasteKeystroke {
public:
    std::optional<std::string> unavailable() const override { return std::nullopt; }
    kelo::Result<void> press_paste() override { return {}; }
    // Stands in for the dialog: it stays open until the test sets the flag to false, which plays
    // the part of the user's answer.
    void ask() override {
        ++asked;
        open = true;
    }
    // This is what separates "asking" from "denied" while access is lacking: with the dialog open
    // the answer is "asking", with it closed "denied".
    bool asking() const override { return open; }
    int asked = 0;
    bool open = false;
};

TEST(SetupPermissions, AKeystrokeTheDesktopGrantsIsAskedForOnceAndFollowsTheUsersAnswer) {
    CommandApp a;
    auto injector = std::make_shared<platform::FakeTextInjector>();
    auto keystroke = std::make_shared<AskedKeystroke>();
    a.app->manage(
        std::shared_ptr<access::AccessProbe>(std::make_shared<GrantedKeystrokeProbe>(injector, keystroke)));
    access::grant_pending() = false;
    access::post_event_requested() = false;
    injector->set_lacks_post_event_access(true);
    // Looking is not asking: the desktop's dialog opens only on request.
    EXPECT_EQ(a.answer("accessibility_status"), ok(R"("denied")"));
    EXPECT_EQ(keystroke->asked, 0);
    EXPECT_EQ(a.answer("request_accessibility"), ok(R"("asking")"));
    EXPECT_EQ(keystroke->asked, 1);
    EXPECT_EQ(a.answer("accessibility_status"), ok(R"("asking")"));
    // The user allowed it.
    keystroke->open = false;
    // Closing the dialog alone would not mean consent; access must also have arrived before the
    // status reads "granted".
    injector->set_lacks_post_event_access(false);
    EXPECT_EQ(a.answer("accessibility_status"), ok(R"("granted")"));
    EXPECT_EQ(a.answer("request_accessibility"), ok(R"("granted")"));
    // With access already granted, the request answers at once and opens no second dialog, so the
    // count is still 1.
    EXPECT_EQ(keystroke->asked, 1);
    // Refused (or revoked later): asking again opens the dialog again.
    injector->set_lacks_post_event_access(true);
    EXPECT_EQ(a.answer("accessibility_status"), ok(R"("denied")"));
    EXPECT_EQ(a.answer("request_accessibility"), ok(R"("asking")"));
    EXPECT_EQ(keystroke->asked, 2);
}

TEST(SetupPermissions, InputAccessHasNoSettingsToOpenAndNeverSaysItOpenedSome) {
    // The X11 probe, granted or not, and the fallback when none is registered.
    for (const std::optional<bool> lacks :
         {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        SCOPED_TRACE(lacks ? (*lacks ? "no XTEST" : "XTEST") : "no probe registered");
        CommandApp a;
        if (lacks) {
            auto injector = std::make_shared<platform::FakeTextInjector>();
            injector->set_lacks_post_event_access(*lacks);
            a.app->manage(
                std::shared_ptr<access::AccessProbe>(std::make_shared<PostEventAccessProbe>(injector)));
        }
        access::grant_pending() = false;
        // All three cases give the same text, so the answer does not depend on the access state.
        EXPECT_EQ(a.answer("open_accessibility"), failed("could not launch the desktop's settings: " +
                                                         std::string(access::kNoAccessSettings)));
        EXPECT_FALSE(access::grant_pending());  // nobody was sent anywhere
    }
}

TEST(SetupCompletion, FinishingWithoutASettingsFileStillTellsTheWindows) {
    CommandApp a;  // no settings path
    auto events = std::make_shared<testing::RecordingEvents>();
    a.app->manage(std::static_pointer_cast<EventSink>(events));
    EXPECT_EQ(a.answer("finish_setup"), failed("kelo has no writable settings directory"));
    // The write failed, but the flag is set in memory and the windows are told, so they can follow
    // the current state even though the command reports an error.
    EXPECT_TRUE(a.settings->snapshot().setup_finished);
    EXPECT_EQ(events->events(), (std::vector<SentEvent>{{"settings-changed", "null"}}));
}

TEST(SetupCompletion, FinishingTwiceWritesTwiceAndRunSetupLeavesTheFlag) {
    testing::ScratchDir dir;
    CommandApp a(true, dir.path() / "settings.json");
    auto events = std::make_shared<testing::RecordingEvents>();
    a.app->manage(std::static_pointer_cast<EventSink>(events));
    std::vector<std::pair<std::string, std::optional<std::string>>> navigations;
    auto services = std::make_shared<commands::InlineServices>();
    // Records the calls in place of a window shell. The section is moved into the list, while the
    // view is copied because a string_view does not own its text.
    services->navigate_main = [&](std::string_view view, std::optional<std::string> section) {
        navigations.emplace_back(std::string(view), std::move(section));
    };
    EXPECT_EQ(a.answer("run_setup"),
              failed("kelo cannot run run_setup yet: the window shell is not part of this build."));
    a.app->manage(services);

    EXPECT_EQ(a.answer("finish_setup"), ok("null"));
    EXPECT_TRUE(settings::load_settings_file(dir.path()).settings.setup_finished);
    // With the file deleted, the second load can find the flag only if finish_setup writes again,
    // even though the flag was already set in memory.
    std::filesystem::remove(dir.path() / "settings.json");
    EXPECT_EQ(a.answer("finish_setup"), ok("null"));
    EXPECT_TRUE(settings::load_settings_file(dir.path()).settings.setup_finished);
    EXPECT_EQ(events->names(), (std::vector<std::string>{"settings-changed", "settings-changed"}));

    EXPECT_EQ(a.answer("run_setup"), ok("null"));
    // Running setup again navigates to the "setup" view once, with no section, and does not reset
    // the finished flag.
    EXPECT_EQ(navigations,
              (std::vector<std::pair<std::string, std::optional<std::string>>>{{"setup", std::nullopt}}));
    EXPECT_TRUE(a.settings->snapshot().setup_finished);
}

// All three methods throw, so the test does not depend on which of them a command uses. It serves
// to show what becomes of an exception raised inside the dialog.
class ThrowingChooser final : public platform::FileChooser {
public:
    Choice choose_file(const std::string&) override {
        throw std::runtime_error("the dialog's thread is gone");
    }
    Choice choose_folder(const std::string&) override {
        throw std::runtime_error("the dialog's thread is gone");
    }
    Choice save_file(const platform::SaveFileRequest&) override {
        throw std::runtime_error("the dialog's thread is gone");
    }
};

TEST(SetupModelCommands, AnswersAsThePagesExpectThem) {
    CommandApp a;
    auto events = std::make_shared<testing::RecordingEvents>();
    // The recorder is put straight into the model host, which already exists in the app, instead
    // of being registered as a state of its own.
    a.app->try_state<models::ModelHost>()->events = events;

    EXPECT_EQ(
        a.answer("scan_for_models"),
        failed("kelo cannot run scan_for_models yet: the found-models scan is not part of this build."));
    a.app->manage(std::make_shared<models::FoundModels>());
    EXPECT_EQ(a.answer("scan_for_models"), ok("[]"));
    // A scan that finds nothing still sends one event. The refused scan before it sent none, or
    // there would be two names here.
    EXPECT_EQ(events->names(), std::vector<std::string>{"model-changed"});

    auto chooser = std::make_shared<platform::FakeFileChooser>();
    a.app->manage(std::static_pointer_cast<platform::FileChooser>(chooser));
    // A cancelled dialog is a successful answer with its own kind, so the page need not treat it
    // as an error.
    EXPECT_EQ(a.answer("pick_model_file"), ok(R"({"kind":"cancelled"})"));

    // An unknown id and a missing id fail differently: the first is a well-formed call that names
    // no model, the second is refused while its arguments are read.
    EXPECT_EQ(a.answer("choose_model", {{"id", "no-such-model"}}), failed("unknown model 'no-such-model'"));
    EXPECT_EQ(
        a.answer("choose_model", {}),
        failed("invalid args `id` for command `choose_model`: command choose_model missing required key id"));

    // A second app gets the throwing chooser, so nothing has to replace the one already registered
    // in the first.
    CommandApp b;
    b.app->manage(std::static_pointer_cast<platform::FileChooser>(std::make_shared<ThrowingChooser>()));
    EXPECT_EQ(b.answer("pick_model_file"), failed("model file worker failed: the dialog's thread is gone"));
}

TEST(SetupMeterCommands, StartNeedsAccessAndStopWithoutAMeterIsNull) {
    CommandApp a;
    a.app->manage(std::make_shared<SetupMeter>());
    // Stopping is allowed when nothing is running, and it comes before any microphone service is
    // registered, so it does not depend on access.
    EXPECT_EQ(a.answer("stop_setup_meter"), ok("null"));
    auto access = std::make_shared<platform::FakeMicrophoneAccess>();
    a.app->manage(std::static_pointer_cast<platform::MicrophoneAccess>(access));
    // Access is denied before the start, which must then refuse with a plain message.
    access->set_status(MicrophoneAuthorization::denied);
    EXPECT_EQ(a.answer("start_setup_meter"), failed("kelo does not have microphone access yet"));
}

}  // namespace
}  // namespace kelo::setup
