// The pill's events over a recording event sink: state words with their
// mirroring and transient displays, the level meter, the config, and where
// the window is placed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/dictation/pill.h"
#include "app/settings/settings_state.h"
#include "support/window_fakes.h"

namespace kelo::dictation {
namespace {

using nlohmann::json;
using recorder::SessionState;
using testing::SentEvent;

// Drives a Pill through state changes, level frames and window requests, and checks what reaches a
// recording event sink and a fake window host. Events are sent during the call itself, while
// showing and hiding the window is queued on the UI dispatch and takes effect only when a test
// drains it. The rig and the pill share the same fakes, so a test can alter the counter, the
// windows or the monitors after the pill is made. Changes to which parts are present come before
// make().
struct PillRig {
    PillRig() {
        // The entry itself is what makes the window exist for the pill; it starts hidden. A test
        // that clears the map gets a pill without a window, for which nothing is queued.
        windows->windows["pill"] = {};
        // Settings and the queued-profile callback stay unset here, so a plain rig sends no
        // "pill-config" until a test supplies them.
        parts.events = events;
        parts.windows = windows;
        parts.ui = ui;
        parts.shown = shown;
        parts.loading = loading;
    }
    Pill make() { return Pill(parts); }
    // The "pill-state" words, as (window, word).
    std::vector<std::pair<std::string, std::string>> words() const {
        std::vector<std::pair<std::string, std::string>> out;
        // The payload must be a JSON string: get<std::string> throws on any other type, so a state
        // event of another shape fails the test.
        for (auto& e : events->named("pill-state")) out.emplace_back(e.window, e.payload.get<std::string>());
        return out;
    }

    std::shared_ptr<testing::RecordingEventSink> events = std::make_shared<testing::RecordingEventSink>();
    std::shared_ptr<testing::FakeWindowHost> windows = std::make_shared<testing::FakeWindowHost>();
    std::shared_ptr<QueuedUiDispatch> ui = std::make_shared<QueuedUiDispatch>();
    std::shared_ptr<PillShown> shown = std::make_shared<PillShown>();
    std::shared_ptr<PillLoading> loading = std::make_shared<PillLoading>();
    PillParts parts;
};

using Words = std::vector<std::pair<std::string, std::string>>;

TEST(DictationPill, ATakeGoesArmedRecordingTranscribingDeliveringIdle) {
    PillRig rig;
    Pill pill = rig.make();
    audio::LevelFrame quiet;  // no audio read in this poll
    audio::LevelFrame loud;
    loud.has_audio = true;
    loud.peak = 0.4f;

    // Seven words come out of nine calls. This call and the first Recording each say "armed", the
    // first loud frame says "recording", and the quiet frame and the second loud one add no word.
    // The repeated Recording then says "recording", because audio has been read by that time.
    pill.show_armed();
    pill.set_state(SessionState::Recording);
    pill.on_level(quiet);
    pill.on_level(loud);
    pill.on_level(loud);
    pill.set_state(SessionState::Recording);  // a repeat never steps back to "armed"
    pill.set_state(SessionState::Transcribing);
    pill.set_state(SessionState::Delivering);
    pill.set_state(SessionState::Idle);
    EXPECT_EQ(rig.words(), (Words{{"pill", "armed"},
                                  {"pill", "armed"},
                                  {"pill", "recording"},
                                  {"pill", "recording"},
                                  {"pill", "transcribing"},
                                  {"pill", "delivering"},
                                  {"pill", "idle"}}));
    // Each of the three frames moves the meter, the quiet one included; only the state word
    // depends on has_audio.
    EXPECT_EQ(rig.events->named("pill-amplitude").size(), 3u);

    // The next take starts from "armed" again, and a take whose capture
    // never reads audio never says "recording".
    rig.events->clear();
    // Arming forgets that the previous take read audio. Without that, the Recording state below
    // would say "recording" at once, before the microphone had given anything.
    pill.show_armed();
    pill.set_state(SessionState::Recording);
    pill.on_level(quiet);
    pill.set_state(SessionState::Idle);
    EXPECT_EQ(rig.words(), (Words{{"pill", "armed"}, {"pill", "armed"}, {"pill", "idle"}}));
}

TEST(DictationPill, WordsAreMirroredToTheMainWindowOnlyWhileItIsOpen) {
    PillRig rig;
    Pill pill = rig.make();
    audio::LevelFrame loud;
    loud.has_audio = true;

    // The main window exists but is hidden, which counts as not open: the next two words go to the
    // pill alone.
    rig.windows->windows["main"] = {};
    pill.set_state(SessionState::Transcribing);
    pill.on_level(loud);
    rig.windows->windows["main"].visible = true;
    // Besides being mirrored, this arms the pill again, so that the next loud frame has a
    // "recording" to say. The frame above has already used up the first one.
    pill.show_armed();
    pill.on_level(loud);
    pill.set_state(SessionState::Delivering);
    EXPECT_EQ(rig.words(), (Words{{"pill", "transcribing"},
                                  {"pill", "recording"},
                                  {"pill", "armed"},
                                  {"main", "armed"},
                                  {"pill", "recording"},
                                  {"main", "recording"},
                                  {"pill", "delivering"},
                                  {"main", "delivering"}}));
    // The meter goes to the main window only while it is open.
    const auto meters = rig.events->named("main-live-meter");
    // Two loud frames were sent, but the first came while the main window was hidden.
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].window, "main");
    EXPECT_EQ(meters[0].payload["kind"], "dictation");
    EXPECT_EQ(meters[0].payload["samples"].size(), audio::kLevelBars);
}

TEST(DictationPill, TransientDisplaysAgainstStateChanges) {
    struct Case {
        const char* name;
        // An odd count means a transient word is on show. Idle then stays silent and leaves 3 as
        // it is, while a dictation state takes over and moves 5 on to 6; even counts are not
        // moved.
        std::uint64_t loading;
        SessionState state;
        std::uint64_t loading_after;
        bool sends;
    };
    const Case cases[] = {
        {"idle waits for a transient word", 3, SessionState::Idle, 3, false},
        {"idle without a transient word hides", 4, SessionState::Idle, 4, true},
        {"a dictation state ends a transient word", 5, SessionState::Transcribing, 6, true},
        {"a dictation state leaves an even counter", 6, SessionState::Recording, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PillRig rig;
        // Starting visible lets the test tell a pill that was hidden from one that was never
        // shown.
        rig.windows->windows["pill"].visible = true;
        Pill pill = rig.make();
        rig.loading->value = c.loading;
        pill.set_state(c.state);
        // Hiding is queued, so visibility can be judged only after this.
        rig.ui->drain();
        EXPECT_EQ(rig.loading->value.load(), c.loading_after);
        EXPECT_EQ(rig.events->sent().empty(), !c.sends);
        // The pill ends up hidden in just one case, idle with an even count. Idle at 3 leaves the
        // transient word on screen.
        EXPECT_EQ(rig.windows->windows["pill"].visible, c.state != SessionState::Idle || !c.sends);
    }

    // Without a registered counter, idle always hides and sends.
    PillRig rig;
    // Parts are taken away before make(), since the pill is built from them as they stand at that
    // point.
    rig.parts.loading = nullptr;
    rig.parts.shown = nullptr;
    Pill pill = rig.make();
    pill.set_state(SessionState::Idle);
    // With no shown flag to record that audio was read, this loud frame sends no "recording", and
    // the Recording state after it still says "armed".
    pill.on_level(audio::LevelFrame{.peak = 0.1f, .bars = {}, .has_audio = true});
    pill.set_state(SessionState::Recording);
    EXPECT_EQ(rig.words(), (Words{{"pill", "idle"}, {"pill", "armed"}}));
}

TEST(DictationPill, AmplitudeIsClampedAndTheSamplesPassAsTheyCame) {
    PillRig rig;
    Pill pill = rig.make();
    std::array<float, audio::kLevelBars> bars{};
    // One sample lies above the amplitude's range, one below it and one is not a number; index 100
    // is the last bar. The finite values are exact in binary, so they compare equal after widening
    // from float to double.
    bars[0] = 1.5f;
    bars[1] = -0.25f;
    bars[2] = std::numeric_limits<float>::quiet_NaN();
    bars[100] = 0.5f;
    struct Case {
        float amplitude;
        json want;
    };
    // The amplitude is held to 0 through 1, so 1.7 and infinity both give 1.0 and -0.2 gives 0.0.
    // NaN has no place in that range and arrives as null.
    for (const Case& c : {Case{1.7f, 1.0}, Case{-0.2f, 0.0}, Case{0.5f, 0.5},
                          Case{std::numeric_limits<float>::infinity(), 1.0},
                          Case{std::numeric_limits<float>::quiet_NaN(), nullptr}}) {
        rig.events->clear();
        pill.emit_amplitude(bars, c.amplitude);
        const auto sent = rig.events->named("pill-amplitude");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].window, "pill");
        EXPECT_EQ(sent[0].payload["amplitude"], c.want);
        const json& samples = sent[0].payload["samples"];
        ASSERT_EQ(samples.size(), audio::kLevelBars);
        EXPECT_EQ(samples[0], 1.5);
        EXPECT_EQ(samples[1], -0.25);
        EXPECT_TRUE(samples[2].is_null());
        EXPECT_EQ(samples[100], 0.5);
    }

    // A single level value becomes the amplitude and every one of the 101 samples.
    rig.events->clear();
    PillLevelSink sink(std::make_shared<Pill>(rig.parts));
    // Here the value is clamped before it fills the samples, so 1.25 gives 1.0 throughout, whereas
    // the 1.5 passed as a bar above stayed 1.5.
    sink.on_peak(1.25f);
    const auto sent = rig.events->named("pill-amplitude");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["amplitude"], 1.0);
    EXPECT_EQ(sent[0].payload["samples"], json(std::vector<double>(audio::kLevelBars, 1.0)));
}

TEST(DictationPill, ConfigNamesTheStopChordAndTheProfiles) {
    auto make_settings = [] {
        settings::LoadResult loaded;
        loaded.settings.hotkey_toggle = "Ctrl+Alt+D";
        Profile notes;
        notes.id = "a";
        notes.name = "Notes";
        Profile mail;
        mail.id = "b";
        mail.name = "Mail";
        // The order matters: the first profile is the one named when the active id matches none.
        loaded.settings.profiles = {notes, mail};
        return loaded;
    };
    struct Case {
        const char* active;
        std::optional<std::string> queued;
        json want;
    };
    // The two ids fail differently. An unknown active id falls back to the first profile, "Notes",
    // while an unknown queued id gives null, the same as having none queued.
    const Case cases[] = {
        {"b", std::nullopt, {{"stop", "Ctrl+Alt+D"}, {"profile", "Mail"}, {"queued_profile", nullptr}}},
        {"b", "a", {{"stop", "Ctrl+Alt+D"}, {"profile", "Mail"}, {"queued_profile", "Notes"}}},
        {"gone", "gone too", {{"stop", "Ctrl+Alt+D"}, {"profile", "Notes"}, {"queued_profile", nullptr}}},
    };
    for (const Case& c : cases) {
        PillRig rig;
        // Built afresh for each case, because the settings state below takes it by move.
        auto loaded = make_settings();
        loaded.settings.active_profile_id = c.active;
        rig.parts.settings = std::make_shared<SettingsState>(std::move(loaded));
        rig.parts.queued_profile_id = [q = c.queued] { return q; };
        Pill pill = rig.make();
        pill.set_state(SessionState::Recording);  // every non-idle state refreshes the config
        const auto sent = rig.events->named("pill-config");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].window, "pill");
        EXPECT_EQ(sent[0].payload, c.want);
    }

    // Without the settings state there is no config to send.
    PillRig rig;
    Pill pill = rig.make();
    pill.set_state(SessionState::Recording);
    EXPECT_TRUE(rig.events->named("pill-config").empty());
}

TEST(DictationPill, PlacementCentresThePillAboveTheMonitorBottom) {
    struct Case {
        Monitor monitor;
        PillPosition want;
    };
    // The wanted values fit a pill 400 wide whose top is 240 above the monitor's bottom, both
    // times the scale. For 2880x1800 at 2.0 that is (2880 - 800) / 2 = 1040 and 1800 - 480 = 1320.
    // The monitor's origin is added before rounding: -1365 + 482.5 = -882.5 gives -883, where
    // rounding 482.5 first would give -882.
    const Case cases[] = {
        {{0, 0, 1920, 1080, 1.0}, {760, 840}},     {{0, 0, 2880, 1800, 2.0}, {1040, 1320}},
        {{1920, 0, 1280, 1024, 1.0}, {2360, 784}}, {{-1280, -200, 1280, 800, 1.0}, {-840, 360}},
        {{0, 0, 1366, 768, 1.25}, {433, 468}},      // 433.0, 468.0
        {{0, 0, 1365, 768, 1.0}, {483, 528}},       // 482.5 rounds away from zero
        {{-1365, 0, 1365, 768, 1.0}, {-883, 528}},  // -882.5 rounds away from zero
        {{0, 0, 1000, 700, 1.5}, {200, 340}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pill_position(c.monitor), c.want) << c.monitor.width << "x" << c.monitor.height;
}

TEST(DictationPill, ShowPlacesOnThePointersMonitorOnTheUiThread) {
    PillRig rig;
    Pill pill = rig.make();
    rig.windows->pointer_monitor = Monitor{1920, 0, 1280, 1024, 1.0};
    rig.windows->fallback = Monitor{0, 0, 1920, 1080, 1.0};
    pill.show();
    EXPECT_FALSE(rig.windows->windows["pill"].visible);  // nothing until the UI thread runs
    // Placing and showing the window are one queued task, not two.
    EXPECT_EQ(rig.ui->drain(), 1u);
    EXPECT_TRUE(rig.windows->windows["pill"].visible);
    EXPECT_EQ(rig.windows->windows["pill"].position, (std::pair{2360, 784}));

    // Already visible: left where it is.
    rig.windows->pointer_monitor = Monitor{0, 0, 1920, 1080, 1.0};
    // The pointer is now on another monitor, yet a visible pill must not jump to it.
    pill.show();
    rig.ui->drain();
    EXPECT_EQ(rig.windows->windows["pill"].position, (std::pair{2360, 784}));

    // Hidden again, pointer's monitor unknown: the fallback monitor.
    pill.hide();
    rig.ui->drain();
    // The fallback is the 1920x1080 monitor, hence 760, 840 below.
    rig.windows->pointer_monitor.reset();
    pill.show();
    rig.ui->drain();
    EXPECT_EQ(rig.windows->windows["pill"].position, (std::pair{760, 840}));

    // No monitor at all: shown where it was.
    pill.hide();
    rig.ui->drain();
    rig.windows->fallback.reset();
    pill.show();
    rig.ui->drain();
    EXPECT_TRUE(rig.windows->windows["pill"].visible);
    EXPECT_EQ(rig.windows->windows["pill"].position, (std::pair{760, 840}));
}

TEST(DictationPill, ShowFailuresAreLoggedAndAMissingPillIsLeftAlone) {
    PillRig rig;
    Pill pill = rig.make();
    // The first show gets as far as the UI thread and fails on the native window there, so its
    // message appears during the drain. Closing the dispatch then makes the second show fail at
    // scheduling, which has a message of its own.
    rig.windows->raise_error = "no native window";
    ::testing::internal::CaptureStderr();
    pill.show();
    rig.ui->drain();
    rig.ui->close();
    pill.show();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("pill HUD: could not access the native window (no native window)"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("pill HUD: could not schedule window show ("), std::string::npos) << logged;

    PillRig bare;
    bare.windows->windows.clear();
    Pill no_window = bare.make();
    no_window.set_state(SessionState::Transcribing);
    EXPECT_EQ(bare.ui->pending(), 0u);
    EXPECT_EQ(bare.words(), (Words{{"pill", "transcribing"}}));  // the event is still attempted
}

TEST(DictationPill, EventFailuresAreDropped) {
    PillRig rig;
    // The failing sink still records what it was asked to send, so the words below are attempts.
    rig.events->failing = true;
    Pill pill = rig.make();
    pill.set_state(SessionState::Recording);
    pill.on_level(audio::LevelFrame{.peak = 0.3f, .bars = {}, .has_audio = true});
    // Unlike the state and level calls, which return normally, this one hands the failure to its
    // caller.
    EXPECT_FALSE(pill.emit_partial("").has_value());
    EXPECT_EQ(rig.words(), (Words{{"pill", "armed"}, {"pill", "recording"}}));
    // The flag that audio was read is set even though the "recording" event failed.
    EXPECT_TRUE(rig.shown->value.load());
}

}  // namespace
}  // namespace kelo::dictation
