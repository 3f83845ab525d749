// The capture controller over scripted sources: the status, the source plan
// and the track layouts, a start's rows and a stop's, the failures of a
// start, two starts at once, the profile remembered once, and the
// arithmetic of a stop's reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/captures/events.h"
#include "app/captures/finalize.h"
#include "app/captures/profiles.h"
#include "app/captures/start.h"
#include "app/captures/stop.h"
#include "support/capture_fixture.h"
#include "support/library_fixture.h"
#include "support/small_disk.h"

namespace kelo {
namespace {

using capture_model::CaptureSessionState;
using capture_model::InputDeviceCheck;
using capture_model::SourceCapabilities;
using captures::CaptureStatus;
using nlohmann::json;
using testing::CaptureApp;
using testing::ScriptedSource;

TEST(CaptureStatusTest, ElapsedTimeAndTheIdleAnswer) {
    EXPECT_EQ(CaptureStatus::idle().json(), R"({"id":null,"elapsed_ms":0,"alert":null})");
    // The alert is the third field and is sent as a string when there is one, null otherwise.
    EXPECT_EQ((CaptureStatus{"c1", 1500, "system audio is unavailable"}).json(),
              R"({"id":"c1","elapsed_ms":1500,"alert":"system audio is unavailable"})");

    struct Case {
        std::int64_t start, end;
        std::uint32_t elapsed;
    };
    // The result is held between 0 and the largest 32-bit value. An end before the start (5000 to
    // 1000) gives 0, and 9'000'000'000'000 ms gives 4'294'967'295. The last case spans the whole
    // signed 64-bit range, where a plain subtraction would overflow.
    for (const Case& c :
         {Case{1000, 1000, 0}, Case{1000, 1250, 250}, Case{5000, 1000, 0},
          Case{0, 4'294'967'295LL, 4'294'967'295u}, Case{0, 9'000'000'000'000LL, 4'294'967'295u},
          Case{INT64_MIN, INT64_MAX, 4'294'967'295u}})
        EXPECT_EQ(captures::elapsed_between(c.start, c.end), c.elapsed) << c.start << " → " << c.end;

    // A clock before the epoch reads as 0.
    EXPECT_EQ(captures::wall_ms(ManualClock(-5000)), 0);
    EXPECT_EQ(captures::wall_ms(ManualClock(1234)), 1234);
}

TEST(CaptureStatusTest, TheRunningCapturesTimeFollowsTheClockAndNeverGoesNegative) {
    auto clock = std::make_shared<ManualClock>(1'000'000);
    // The clock is handed to the application, so the start time and every later status are read
    // from the same hand-moved source.
    CaptureApp a({testing::capture_profile("p", {testing::mic_source()})}, std::nullopt, clock);
    EXPECT_FALSE(a.state->status());
    EXPECT_FALSE(a.state->recording());
    auto started = captures::begin_capture(a.app, true, std::nullopt,
                                           testing::capture_profile("p", {testing::mic_source()}));
    ASSERT_TRUE(started) << started.error();
    clock->advance(std::chrono::milliseconds(2500));
    auto status = a.state->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->id, *started->id);
    EXPECT_EQ(status->elapsed_ms, 2500u);
    EXPECT_TRUE(a.state->recording());
    {
        // The wall clock set back before the start.
        std::lock_guard lock(a.state->mutex);
        // Putting the start 10 s ahead of the clock has the same effect as setting the clock back.
        // The running capture is shared state, so it is changed under the state's mutex.
        a.state->running->session.started_at = clock->unix_millis() + 10'000;
    }
    EXPECT_EQ(a.state->status()->elapsed_ms, 0u);
    ASSERT_TRUE(captures::end_capture(a.app));
    // A finished capture leaves no status at all, which is different from a status with 0 ms.
    EXPECT_FALSE(a.state->status());
}

TEST(CapturePlanTest, NothingToRecordTexts) {
    // With no reason of its own, the plan falls back on the general words "system audio is
    // unavailable"; with_reason below has its own text, which takes their place.
    const SourceCapabilities unsupported{};
    SourceCapabilities with_reason;
    with_reason.unavailable_reason = "the sound server cannot record what this computer plays";
    const InputDeviceCheck none{InputDeviceCheck::Kind::NoMicrophone, {}};
    const InputDeviceCheck unplugged{InputDeviceCheck::Kind::Disconnected, "USB Mic"};
    using testing::capture_profile;
    using testing::mic_source;
    using testing::system_source;
    struct Case {
        CaptureProfile profile;
        InputDeviceCheck mic;
        SourceCapabilities system;
        std::string text;
    };
    // The text names only what the profile asked for. Case b asks for both sources and joins the
    // two reasons with "and"; case c has no system audio either, but its profile never wanted it,
    // so only the unplugged device is named.
    const std::vector<Case> cases = {
        {capture_profile("a", {}),
         {},
         {},
         "audio capture failed: nothing to record: 'Profile a' has no sources"},
        {capture_profile("b", {mic_source(), system_source()}), none, unsupported,
         "audio capture failed: nothing to record: no microphone is available and system audio is unavailable"},
        {capture_profile("c", {mic_source("USB Mic")}), unplugged, unsupported,
         "audio capture failed: nothing to record: the input device \u201cUSB Mic\u201d is not connected"},
        {capture_profile("d", {system_source()}),
         {},
         with_reason,
         "audio capture failed: nothing to record: the sound server cannot record what this computer plays"},
    };
    for (const auto& c : cases) {
        // The default microphone check used in cases a and d raises no complaint, so their texts
        // come from the empty profile and from the system audio alone.
        auto plan = captures::plan_sources(c.profile, c.mic, c.system, std::nullopt);
        ASSERT_FALSE(plan) << c.profile.id;
        EXPECT_EQ(plan.error().display(), c.text);
    }
}

TEST(CapturePlanTest, KindsNotesScopeAndSelfAudio) {
    using testing::capture_profile;
    SourceCapabilities full;
    full.system_output = true;
    full.app_scope = true;
    full.exclude_self = true;
    // The profile lists system audio first and the microphone twice, to show that the plan keeps
    // one of each kind and puts the microphone first.
    const auto both =
        capture_profile("x", {testing::system_source(), testing::mic_source(), testing::mic_source()});

    auto plan = captures::plan_sources(both, {}, full, std::string("org.zoom"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kinds, (std::vector{CaptureSource::Microphone, CaptureSource::SystemOutput}));
    EXPECT_EQ(plan->scope_app, "org.zoom");
    // The sources can leave out kelo's own sound here, so the session is not marked as containing
    // it.
    EXPECT_FALSE(plan->self_audio_included);
    EXPECT_FALSE(plan->notice());

    // Without scoping to one application the wish for "org.zoom" is dropped and the plan still
    // succeeds, now recording the whole output. Since kelo's own sound cannot be excluded either,
    // the plan says it is included.
    SourceCapabilities whole_only = full;
    whole_only.app_scope = false;
    whole_only.exclude_self = false;
    plan = captures::plan_sources(both, {}, whole_only, std::string("org.zoom"));
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->scope_app);
    EXPECT_TRUE(plan->self_audio_included);

    // The plan fails only when no source is left. With the microphone back, the next plan succeeds
    // and the missing system audio becomes a notice.
    plan = captures::plan_sources(both, {InputDeviceCheck::Kind::NoMicrophone, {}}, SourceCapabilities{},
                                  std::nullopt);
    ASSERT_FALSE(plan);
    plan = captures::plan_sources(both, {}, SourceCapabilities{}, std::nullopt);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->kinds, std::vector{CaptureSource::Microphone});
    EXPECT_FALSE(plan->self_audio_included);  // no system track
    EXPECT_EQ(plan->notice(), "system audio is unavailable");
}

// The rows and track files a start writes are decided from the profile and
// what the sources can do, with the ids and the time it is handed.
TEST(CapturePlanTest, RowsAndTracksComeFromTheProfileAndTheSources) {
    // exclude_self stays false in these capabilities, which is why the session below is expected
    // to include kelo's own audio.
    SourceCapabilities full;
    full.system_output = true;
    full.app_scope = true;
    // System audio is listed first in the profile, but the microphone is expected as the first
    // track.
    const auto profile = testing::capture_profile(
        "meet", {testing::system_source(ArchiveQuality::Lossless), testing::mic_source()});
    // Counting ids make the order in which they are taken visible: id0 is shared by the recording
    // and its session, id1 goes to the microphone track and id2 to the system track.
    int next = 0;
    const auto ids = [&] { return "id" + std::to_string(next++); };
    // The false says the start was not made by hand, which gives the Detected trigger; 1234 is the
    // time that both rows must carry.
    auto plan = captures::plan_capture(profile, {}, full, std::string("org.zoom"), false, 1234, ids);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->recording.id, "id0");
    EXPECT_EQ(plan->recording.kind, vault::RecordingKind::Capture);
    EXPECT_EQ(plan->recording.created_at, 1234);
    // The recording points at a folder named after its id, and each track's file lies inside that
    // folder under the track's own id.
    EXPECT_EQ(plan->recording.audio_filepath, "captures/id0");
    EXPECT_EQ(plan->session.id, "id0");
    // A plan only prepares the session. The row reads Recording once begin_capture has returned,
    // as the controller test below checks.
    EXPECT_EQ(plan->session.state, capture_model::CaptureSessionState::Preparing);
    EXPECT_EQ(plan->session.started_at, 1234);
    EXPECT_EQ(plan->session.trigger, capture_model::CaptureTrigger::Detected);
    EXPECT_EQ(plan->session.profile_id, "meet");
    EXPECT_TRUE(plan->session.self_audio_included);
    ASSERT_EQ(plan->tracks.size(), 2u);
    const auto& mic = plan->tracks[0];
    EXPECT_EQ(mic.row.source, CaptureSource::Microphone);
    EXPECT_EQ(mic.row.audio_filepath, "captures/id0/id1.opus");
    // The application scope belongs to the system track alone; the microphone keeps the plain
    // system scope even when an application is named.
    EXPECT_EQ(mic.row.capture_scope, capture_model::CaptureScope::system());
    const auto& system = plan->tracks[1];
    EXPECT_EQ(system.row.source, CaptureSource::SystemOutput);
    EXPECT_EQ(system.row.session_id, "id0");
    EXPECT_EQ(system.row.audio_filepath, "captures/id0/id2.flac");
    // Lossless quality on the system source decides three things together: the FLAC format, the
    // .flac ending and two channels.
    EXPECT_EQ(system.row.archive_format, vault::ArchiveFormat::Flac);
    EXPECT_EQ(system.row.sample_rate, 48000u);
    EXPECT_EQ(system.row.capture_scope, capture_model::CaptureScope::client("org.zoom"));
    EXPECT_EQ(system.layout.channels, 2);

    // By hand, and with nothing that can record: no ids are taken.
    next = 0;
    plan = captures::plan_capture(profile, {}, full, std::nullopt, true, 99, ids);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->session.trigger, capture_model::CaptureTrigger::Manual);
    // No application was named this time, so the system track is not narrowed, although the
    // sources could do it.
    EXPECT_EQ(plan->tracks[1].row.capture_scope, capture_model::CaptureScope::system());
    next = 0;
    EXPECT_FALSE(
        captures::plan_capture(testing::capture_profile("none", {}), {}, full, std::nullopt, true, 1, ids));
    // The refusal comes before the first id is asked for, so the counter has not moved.
    EXPECT_EQ(next, 0);
}

TEST(CapturePlanTest, EncodingPerSourceAndQuality) {
    using vault::ArchiveFormat;
    // The quality counts for system audio only. A microphone asked for lossless still gets mono
    // Opus at 32000 bit/s, and system audio without a quality is treated like Voice.
    struct Case {
        CaptureSource source;
        std::optional<ArchiveQuality> quality;
        std::string encoding;
        ArchiveFormat format;
        std::uint16_t channels;
    };
    const std::vector<Case> cases = {
        {CaptureSource::Microphone, ArchiveQuality::Lossless, "Lossy { bitrate_bps: 32000 }",
         ArchiveFormat::OggOpus, 1},
        {CaptureSource::Microphone, std::nullopt, "Lossy { bitrate_bps: 32000 }", ArchiveFormat::OggOpus, 1},
        {CaptureSource::SystemOutput, std::nullopt, "Lossy { bitrate_bps: 32000 }", ArchiveFormat::OggOpus,
         1},
        {CaptureSource::SystemOutput, ArchiveQuality::Voice, "Lossy { bitrate_bps: 32000 }",
         ArchiveFormat::OggOpus, 1},
        {CaptureSource::SystemOutput, ArchiveQuality::HighFidelity, "Lossy { bitrate_bps: 128000 }",
         ArchiveFormat::OggOpus, 2},
        {CaptureSource::SystemOutput, ArchiveQuality::Lossless, "Lossless { bits_per_sample: 24 }",
         ArchiveFormat::Flac, 2},
    };
    for (const auto& c : cases) {
        const auto layout = captures::track_layout(c.source, c.quality);
        EXPECT_EQ(layout.encoding.debug(), c.encoding);
        EXPECT_EQ(layout.format, c.format);
        EXPECT_EQ(layout.channels, c.channels);
        // The file ending must agree with the format, because the track's path is built from it.
        EXPECT_EQ(layout.extension(), c.format == ArchiveFormat::Flac ? "flac" : "opus");
    }
}

TEST(CaptureStopTest, ReportsMakeTheTracksAndTheLength) {
    auto track = [](std::uint32_t offset) {
        vault::AudioTrack t;
        t.start_offset_ms = offset;
        return t;
    };
    // The 60'000 ms report is the one that claims a diverged rate, which makes it easy to see that
    // the flag reached the right track.
    auto report = [](std::uint32_t duration, std::optional<std::uint32_t> delay, bool heard) {
        capture_model::TrackReport r;
        r.duration_ms = duration;
        r.first_audio_ms = delay;
        r.heard_audio = heard;
        r.rate_diverged = duration == 60'000;
        return r;
    };
    // The system track began 0.35 s after the microphone and ran 60 s; the microphone 60.3 s.
    std::vector<vault::AudioTrack> tracks = {track(0), track(350)};
    // The length is the latest end over the tracks, not the longest duration: the microphone ends
    // at 0 + 60'300 and the system track at 350 + 60'000, so 60'350 wins. Without a first-audio
    // delay the offsets stay as they are.
    EXPECT_EQ(captures::apply_reports(
                  tracks, {report(60'300, std::nullopt, true), report(60'000, std::nullopt, false)}),
              60'350u);
    EXPECT_EQ(tracks[1].duration_ms, 60'000u);
    EXPECT_TRUE(tracks[1].rate_diverged);
    EXPECT_FALSE(tracks[1].heard_audio);

    // A start delay moves the track; a failed stop leaves its track as it was.
    tracks = {track(0), track(100)};
    // An odd value set beforehand, so that a track without a report can be seen to keep its old
    // duration.
    tracks[1].duration_ms = 7;
    // The delay is added to the offset before the end is taken: 0 + 40 + 1000 gives 1040, later
    // than the 100 + 7 of the track that has no report.
    EXPECT_EQ(captures::apply_reports(tracks, {report(1000, 40, true), std::nullopt}), 1040u);
    EXPECT_EQ(tracks[0].start_offset_ms, 40u);
    EXPECT_EQ(tracks[1].duration_ms, 7u);

    // Sums saturate.
    tracks = {track(4'294'967'000u)};
    // The offset 4'294'967'000 + 1000 is already past the 32-bit limit and is held there; adding
    // the duration must hold there too instead of wrapping round to a small length.
    EXPECT_EQ(captures::apply_reports(tracks, {report(1000, 1000, true)}), 4'294'967'295u);
    EXPECT_EQ(tracks[0].start_offset_ms, 4'294'967'295u);
    std::vector<vault::AudioTrack> empty;
    // With no tracks there is no end to take, and the length is 0.
    EXPECT_EQ(captures::apply_reports(empty, {}), 0u);
}

// Shared ground for the controller tests: one profile with a microphone and a lossless system
// source, an application over scripted sources, and readers for the stored rows. The scripts
// decide how a source starts, what it reports and whether it blocks.
class CaptureControllerTest : public ::testing::Test {
protected:
    CaptureProfile both = [] {
        auto p = testing::capture_profile(
            "both", {testing::mic_source(), testing::system_source(ArchiveQuality::Lossless)});
        // Transcription is switched off here; the tests that expect a queued job use a profile of
        // their own.
        p.policy.transcribe_on_stop = false;
        return p;
    }();
    // Declared after the profile because members are initialised in order and the application is
    // built from it.
    CaptureApp a{{both}};

    // A failed read is recorded as a test failure and gives an empty list, so the caller goes on
    // without touching a missing result.
    std::vector<vault::AudioTrack> tracks(const std::string& id) {
        auto listed = a.vault->list_tracks(id);
        EXPECT_TRUE(listed);
        return listed ? *listed : std::vector<vault::AudioTrack>{};
    }
    // The running capture's indicator switch; null when nothing runs.
    std::shared_ptr<captures::IndicatorControl> running_indicator() {
        // The running capture may be replaced or cleared on another thread, so it is looked at
        // under the mutex. The shared pointer handed back stays valid after the capture ends,
        // which lets a test check the switch afterwards.
        std::lock_guard lock(a.state->mutex);
        return a.state->running ? a.state->running->indicator : nullptr;
    }
    // A missing row is recorded as a failure and gives a default session, so that nothing empty is
    // dereferenced.
    vault::CaptureSession session(const std::string& id) {
        auto row = a.vault->get_capture_session(id);
        EXPECT_TRUE(row && *row);
        return row && *row ? **row : vault::CaptureSession{};
    }
};

TEST_F(CaptureControllerTest, AStartWritesItsRowsAndAStopMakesThemFinal) {
    ScriptedSource::Script mic;
    mic.frames = 4800;
    mic.report.duration_ms = 1200;
    // The first sound came 20 ms after the source began. The stop is expected to move the track's
    // offset by that much.
    mic.report.first_audio_ms = 20;
    mic.report.heard_audio = true;
    // The factory refers to the script by reference and copies it into a new source on each call,
    // so the script has to outlive the captures that use it.
    a.sources->make_mic = [&](const std::optional<std::string>&, captures::SourceSinks) {
        return std::make_unique<ScriptedSource>(mic);
    };
    ScriptedSource::Script system;
    // The report's heard_audio is left at its default for this source, and that is what leads to
    // the silent-track notice at the end.
    system.system = true;
    system.channels = 2;
    system.report.duration_ms = 1000;
    system.report.dropped_frames = 3;
    // The request shows that the plan reached the source: two channels and lossless encoding come
    // from the profile's quality, the scope from the application named at the start.
    a.sources->make_system = [&](captures::SystemAudioRequest r) {
        EXPECT_EQ(r.channels, 2);
        EXPECT_TRUE(r.encoding.is_lossless());
        EXPECT_EQ(r.scope_app, "org.example.call");
        return std::make_unique<ScriptedSource>(system);
    };

    // The false marks a detected start, so the trigger is Detected and the remembered profile must
    // not change.
    auto started = captures::begin_capture(a.app, false, std::string("org.example.call"), both);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->id);
    const std::string id = *started->id;
    EXPECT_TRUE(vault::is_uuid(id));
    EXPECT_EQ(started->elapsed_ms, 0u);
    EXPECT_FALSE(started->alert);

    auto row = session(id);
    EXPECT_EQ(row.state, CaptureSessionState::Recording);
    EXPECT_EQ(row.title, "Recording");
    EXPECT_EQ(row.trigger, capture_model::CaptureTrigger::Detected);
    EXPECT_EQ(row.profile_id, "both");
    EXPECT_FALSE(row.self_audio_included);
    EXPECT_FALSE(row.ended_at);
    auto listed = tracks(id);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].source, CaptureSource::Microphone);
    EXPECT_EQ(listed[0].archive_format, vault::ArchiveFormat::OggOpus);
    EXPECT_EQ(listed[0].channels, 1);
    EXPECT_EQ(listed[0].capture_scope.word(), "system");
    EXPECT_EQ(listed[1].archive_format, vault::ArchiveFormat::Flac);
    EXPECT_EQ(listed[1].channels, 2);
    EXPECT_EQ(listed[1].capture_scope.word(), "client:org.example.call");
    EXPECT_EQ(listed[1].audio_filepath, "captures/" + id + "/" + listed[1].id + ".flac");
    // The track file is already there while the capture runs, not first written by the stop.
    EXPECT_TRUE(std::filesystem::exists(a.dir.root / listed[0].audio_filepath));
    auto entry = a.vault->get_recording(id);
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->recording.kind, vault::RecordingKind::Capture);
    EXPECT_EQ((*entry)->recording.audio_filepath, "captures/" + id);

    // A detected start does not touch the remembered profile.
    EXPECT_FALSE(a.settings->snapshot().captures.last_profile_id);
    // The refusal must not disturb the running capture, which is stopped below under its first id.
    EXPECT_EQ(captures::begin_capture(a.app, true, std::nullopt, both).error(),
              Error(ErrorKind::busy, "A recording is already running."));

    // Taken before the stop, because afterwards there is no running capture to reach the switch
    // through.
    const auto indicator = running_indicator();
    ASSERT_TRUE(indicator);
    EXPECT_TRUE(indicator->running.load());
    auto stopped = captures::end_capture(a.app);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, id);
    EXPECT_FALSE(a.state->status());
    EXPECT_FALSE(indicator->running.load());
    // The first stop cleared the running capture, so a second one has nothing to act on and says
    // so.
    EXPECT_EQ(captures::end_capture(a.app).error(), Error(ErrorKind::busy, "Nothing is recording."));

    row = session(id);
    EXPECT_EQ(row.state, CaptureSessionState::Complete);
    EXPECT_TRUE(row.ended_at);
    listed = tracks(id);
    // From here the rows hold what the sources reported, no longer the values written at the
    // start.
    EXPECT_EQ(listed[0].duration_ms, 1200u);
    EXPECT_EQ(listed[0].start_offset_ms, 20u);
    EXPECT_TRUE(listed[0].heard_audio);
    EXPECT_EQ(listed[1].duration_ms, 1000u);
    EXPECT_FALSE(listed[1].heard_audio);
    // The system track's offset depends on how long the start really took, so the expected length
    // is worked out from the stored row. The microphone ends at 20 + 1200 = 1220; an offset of
    // 300, say, would make the system track's 1300 the length.
    EXPECT_EQ(a.vault->get_recording(id).value()->recording.duration_ms,
              std::max(1220u, listed[1].start_offset_ms + 1000u));

    // The stop's events: idle status, each live warning cleared, then the
    // notice of the track that heard nothing.
    std::vector<std::string> names = a.event_names();
    // Elapsed-time ticks may add further status events in the middle, so only the first event and
    // the last four are checked.
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(names.front(), "capture-status");
    const std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"capture-status", "capture-alert-cleared",
                                              "capture-alert-cleared", "capture-alert"}));
    EXPECT_EQ(a.named("capture-status").back().payload, CaptureStatus::idle().json());
    // The payload is a JSON string, so it is parsed before it is compared with the plain notice.
    EXPECT_EQ(json::parse(a.named("capture-alert").back().payload),
              std::string(captures::silent_track_notice(CaptureSource::SystemOutput)));
    // What the sound server may do about it: no permission is asked for, so
    // the advice is the output and its volume.
    for (const std::string_view text : {captures::silent_track_notice(CaptureSource::SystemOutput),
                                        captures::live_silence_warning(CaptureSource::SystemOutput)}) {
        EXPECT_NE(text.find("output device"), std::string_view::npos) << text;
        EXPECT_NE(text.find("not muted"), std::string_view::npos) << text;
        for (const char* permission : {"let kelo", "access", "allow", "permission"})
            EXPECT_EQ(text.find(permission), std::string_view::npos) << text;
    }
}

TEST_F(CaptureControllerTest, ASourceThatCannotStartIsLeftOutAndTheNoticeTravelsWithTheStatus) {
    ScriptedSource::Script failing;
    failing.system = true;
    // The source can be made but fails when it is started, so the plan has already counted on it
    // when the error comes.
    failing.start_error = CoreError::audio("the sound server refused");
    a.sources->make_system = [&](captures::SystemAudioRequest) {
        return std::make_unique<ScriptedSource>(failing);
    };
    auto started = captures::begin_capture(a.app, true, std::nullopt, both);
    ASSERT_TRUE(started) << started.error();
    // The track of the source that failed is gone from the rows, and the microphone's remains.
    EXPECT_EQ(tracks(*started->id).size(), 1u);
    ASSERT_TRUE(captures::end_capture(a.app));

    // System audio unsupported: the microphone alone, with the note. The
    // start's own status carries it; the elapsed-time ticks, whose first may
    // come before or after that status, do not.
    a.sources->system_caps = SourceCapabilities{};
    // Events from the first capture are still in the list, so the count below begins after them.
    const size_t statuses_before = a.named("capture-status").size();
    started = captures::begin_capture(a.app, true, std::nullopt, both);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->alert, "system audio is unavailable");
    const auto statuses = a.named("capture-status");
    // Only the alert field is compared, which leaves the ticks without a note out of the count.
    const auto with_note = std::count_if(
        statuses.begin() + static_cast<std::ptrdiff_t>(statuses_before), statuses.end(),
        [](const auto& sent) { return json::parse(sent.payload)["alert"] == "system audio is unavailable"; });
    EXPECT_EQ(with_note, 1);
    ASSERT_TRUE(captures::end_capture(a.app));
}

TEST_F(CaptureControllerTest, WhenEverySourceFailsTheCaptureIsKeptAsFailed) {
    ScriptedSource::Script failing;
    // Both factories hand out this script, so neither source starts and nothing is left to record.
    failing.start_error = CoreError::audio("device busy");
    a.sources->make_mic = [&](const std::optional<std::string>&, captures::SourceSinks) {
        return std::make_unique<ScriptedSource>(failing);
    };
    a.sources->make_system = [&](captures::SystemAudioRequest) {
        return std::make_unique<ScriptedSource>(failing);
    };
    auto started = captures::begin_capture(a.app, true, std::nullopt, both);
    ASSERT_FALSE(started);
    // The caller gets one general message instead of the "device busy" of a single source, since
    // several sources may have failed for different reasons.
    EXPECT_EQ(started.error(),
              Error(ErrorKind::unavailable, "kelo could not open any audio source for this recording."));
    EXPECT_FALSE(a.state->status());
    EXPECT_FALSE(running_indicator());
    EXPECT_EQ(a.tray->menu().title, std::nullopt);  // no indicator ran
    auto sessions = a.vault->list_capture_sessions();
    ASSERT_TRUE(sessions);
    // The session row was written before the sources were opened. It is kept with the failure text
    // and an end time, while the tracks that never recorded are removed.
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front().state, CaptureSessionState::Failed);
    EXPECT_EQ(sessions->front().error, "kelo could not open any audio source for this recording.");
    EXPECT_TRUE(sessions->front().ended_at);
    EXPECT_TRUE(tracks(sessions->front().id).empty());
    // A start that fails never announced a capture, so there is no status event to take back
    // either.
    EXPECT_TRUE(a.event_names().empty());
}

// A stop is still stopping its sources and writing its rows: the capture
// is reported until it is done, and a start waits for it instead of opening
// the devices the stop is closing. Each capture has an indicator of its own.
TEST_F(CaptureControllerTest, AStartWaitsForTheStopInProgressWhichStillReportsItsCapture) {
    // Two signals hold the stop in place: in_stop tells the test that the source is being stopped,
    // and release lets it go on.
    std::promise<void> in_stop;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the count is changed on the threads that run the stops.
    std::atomic<int> stops{0};
    ScriptedSource::Script slow;
    slow.frames = 480;
    slow.report.duration_ms = 10;
    slow.report.heard_audio = true;
    slow.during_stop = [&] {
        // Later stops must pass straight through. Setting the in_stop promise a second time would
        // also throw.
        if (stops++ > 0) return;  // only the first capture's stop is held
        in_stop.set_value();
        released.wait();
    };
    a.sources->make_mic = [&](const std::optional<std::string>&, captures::SourceSinks) {
        return std::make_unique<ScriptedSource>(slow);
    };
    const auto mic_only = testing::capture_profile("mic", {testing::mic_source()});
    auto first = captures::begin_capture(a.app, true, std::nullopt, mic_only);
    ASSERT_TRUE(first) << first.error();
    // Kept so that it can be compared with the second capture's indicator once this capture is
    // gone.
    const auto first_indicator = running_indicator();

    auto stopping = std::async(std::launch::async, [&] { return captures::end_capture(a.app); });
    // Waiting for the source's own stop makes sure the checks below run in the middle of
    // end_capture and not before it.
    in_stop.get_future().wait();
    const auto during = a.state->status();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->id, *first->id);
    EXPECT_TRUE(a.state->recording());
    // The indicator goes off as soon as the stop begins, although the status still reports the
    // capture.
    EXPECT_FALSE(first_indicator->running.load());

    auto second = std::async(std::launch::async,
                             [&] { return captures::begin_capture(a.app, true, std::nullopt, mic_only); });
    // Still waiting after 300 ms means the start is blocked. The session count below shows that it
    // has not written a row yet either.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(a.vault->list_capture_sessions().value().size(), 1u);

    release.set_value();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(stopping.get());
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto started = second.get();
    ASSERT_TRUE(started) << started.error();
    // The waiting start goes on to make a capture of its own, with a new id, once the first one is
    // complete.
    EXPECT_NE(*started->id, *first->id);
    EXPECT_EQ(session(*first->id).state, CaptureSessionState::Complete);
    const auto second_indicator = running_indicator();
    ASSERT_TRUE(second_indicator);
    EXPECT_NE(second_indicator, first_indicator);
    // Ending the first capture must not switch off the second one's indicator, which a shared
    // switch would do.
    EXPECT_TRUE(second_indicator->running.load());
    EXPECT_FALSE(first_indicator->running.load());

    // The counter is at 1 by now, so this stop is not held.
    auto last = std::async(std::launch::async, [&] { return captures::end_capture(a.app); });
    ASSERT_EQ(last.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(last.get(), *started->id);
    EXPECT_FALSE(a.state->status());
    EXPECT_FALSE(a.state->recording());
}

// On exit the capture is stopped and finalised before the process ends,
// but a source that never stops holds the exit no longer than its limit.
TEST_F(CaptureControllerTest, StoppingForExitFinishesTheCaptureWithinItsLimit) {
    EXPECT_TRUE(captures::stop_for_exit(a.app, std::chrono::seconds(1)));  // nothing records
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Switched on for the second capture only. It is atomic because the source reads it while it
    // is being stopped, possibly on another thread.
    std::atomic<bool> hold{false};
    ScriptedSource::Script mic;
    mic.frames = 480;
    mic.report.duration_ms = 10;
    mic.report.heard_audio = true;
    mic.during_stop = [&] {
        if (hold) released.wait();
    };
    a.sources->make_mic = [&](const std::optional<std::string>&, captures::SourceSinks) {
        return std::make_unique<ScriptedSource>(mic);
    };
    const auto mic_only = testing::capture_profile("mic", {testing::mic_source()});
    auto first = captures::begin_capture(a.app, true, std::nullopt, mic_only);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(captures::stop_for_exit(a.app, std::chrono::seconds(10)));
    EXPECT_FALSE(a.state->status());
    EXPECT_EQ(session(*first->id).state, CaptureSessionState::Complete);
    // The peaks are written after the stop's own rows, so finding them here shows that
    // stop_for_exit also waited for the finaliser.
    EXPECT_TRUE(a.vault->read_peaks(tracks(*first->id)[0].id).value());  // finalised

    hold = true;
    auto stuck = captures::begin_capture(a.app, true, std::nullopt, mic_only);
    ASSERT_TRUE(stuck) << stuck.error();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(captures::stop_for_exit(a.app, std::chrono::milliseconds(300)));
    // The limit is 300 ms; the 3 s leave room for a slow machine while still showing that the call
    // did not wait for the held source.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    release.set_value();
    // Giving up the wait did not give up the stop. Once the source is let go, a second call sees
    // it through and the session ends as Complete.
    ASSERT_TRUE(captures::stop_for_exit(a.app, std::chrono::seconds(10)));
    EXPECT_EQ(session(*stuck->id).state, CaptureSessionState::Complete);
}

TEST_F(CaptureControllerTest, StartsFailCleanlyWithoutLibraryOrController) {
    {
        // An application of its own, because its library slot is closed and the fixture's must
        // stay open.
        CaptureApp off{{both}};
        off.slot->open(false);
        EXPECT_EQ(captures::begin_capture(off.app, true, std::nullopt, both).error(),
                  Error(ErrorKind::unavailable,
                        "Recordings are stored in the Vault, so History must be on (Settings → History)."));
    }
    // States with nothing registered. Both calls look for the library first and for the capture
    // state second, so adding the slot below changes the error from the Vault to the recording.
    AppHandle bare = std::make_shared<AppStates>();
    const Error no_vault(ErrorKind::unavailable, "The Vault is unavailable.");
    EXPECT_EQ(captures::begin_capture(bare, true, std::nullopt, both).error(), no_vault);
    EXPECT_EQ(captures::end_capture(bare).error(), no_vault);
    library::register_vault_slot(bare, a.slot);
    const Error no_recording(ErrorKind::unavailable, "Recording is unavailable.");
    EXPECT_EQ(captures::begin_capture(bare, true, std::nullopt, both).error(), no_recording);
    EXPECT_EQ(captures::end_capture(bare).error(), no_recording);
    auto empty = testing::capture_profile("none", {});
    // A plan that fails is passed on as an unavailable error with the plan's own text.
    EXPECT_EQ(captures::begin_capture(a.app, true, std::nullopt, empty).error(),
              Error(ErrorKind::unavailable,
                    "audio capture failed: nothing to record: 'Profile none' has no sources"));
    auto sessions = a.vault->list_capture_sessions();
    // The plan is made before any row is written, so a profile without sources leaves no failed
    // session behind, unlike a source that fails to open.
    EXPECT_TRUE(sessions && sessions->empty());
}

TEST_F(CaptureControllerTest, TwoStartsAtOnceGiveOneCapture) {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
    ScriptedSource::Script slow;
    // Reports that the first start has reached its source and then keeps it there. Waiting on the
    // condition variable gives up the mutex, so the test thread can take it to look at inside and
    // to set release.
    slow.during_start = [&] {
        std::unique_lock lock(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    a.sources->make_mic = [&](const std::optional<std::string>&, captures::SourceSinks) {
        return std::make_unique<ScriptedSource>(slow);
    };
    // A placeholder error: if a thread never stored its result, the checks below would show "not
    // run" instead of a believable answer.
    Result<CaptureStatus> first = fail(ErrorKind::internal, "not run");
    std::thread t([&] { first = captures::begin_capture(a.app, true, std::nullopt, both); });
    {
        std::unique_lock lock(mu);
        // The second start is launched only after the first is inside its source, so it is settled
        // which of the two wins.
        cv.wait(lock, [&] { return inside; });
    }
    Result<CaptureStatus> second = fail(ErrorKind::internal, "not run");
    std::thread u([&] { second = captures::begin_capture(a.app, true, std::nullopt, both); });
    // The second waits for the first's lock; let the first finish.
    {
        std::lock_guard lock(mu);
        // Set under the mutex so that the waiting source cannot miss the change between checking
        // the flag and going to sleep.
        release = true;
    }
    cv.notify_all();
    t.join();
    u.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(second);
    // The outcome is the same whether the second start was already waiting or came after the
    // release: by the time it gets its turn, a capture is running.
    EXPECT_EQ(second.error(), Error(ErrorKind::busy, "A recording is already running."));
    ASSERT_TRUE(captures::end_capture(a.app));
}

// The profile for the tests that expect a job: one microphone, with transcription on stop switched
// on.
CaptureProfile transcribed_mic() {
    auto p = testing::capture_profile("mic", {testing::mic_source()});
    p.policy.transcribe_on_stop = true;
    return p;
}

// A microphone that did hear something and reports 1200 ms, the value looked for in the rows after
// the stop.
ScriptedSource::Script heard_mic() {
    ScriptedSource::Script mic;
    mic.frames = 4800;
    mic.report.duration_ms = 1200;
    mic.report.heard_audio = true;
    return mic;
}

TEST(CaptureStopQueueTest, TheTranscriptionIsQueuedByTheStopItself) {
    const CaptureProfile profile = transcribed_mic();
    CaptureApp a{{profile}};
    a.sources->make_mic = [](const std::optional<std::string>&, captures::SourceSinks) {
        return std::make_unique<ScriptedSource>(heard_mic());
    };
    // The finaliser stays in its waveforms until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Takes the place of the finaliser's measuring step: it waits for the release and then
    // measures as usual. The shared future is captured by value, so the callback holds its own
    // copy.
    a.state->measure = [released](const std::filesystem::path& path, vault::ArchiveFormat format) {
        released.wait();
        return captures::scan_measure(path, format);
    };
    auto started = captures::begin_capture(a.app, true, std::nullopt, profile);
    ASSERT_TRUE(started) << started.error();
    // The stop returns while the finaliser is still held, so measuring the waveforms is not part
    // of what a caller waits for.
    ASSERT_TRUE(captures::end_capture(a.app));
    // A crash now leaves a queued job, not a finished capture nobody transcribes.
    auto job = a.vault->latest_job(*started->id);
    // Released after the job has been read and before the assertions. A job found at that point
    // can only come from the stop, and a failed assertion does not return with the finaliser still
    // held.
    release.set_value();
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->state, jobs::JobState::Queued);
    EXPECT_EQ((*job)->kind, jobs::JobKind::TranscribeCapture);
    // Counting the jobs makes sense only once the finaliser is through, as it could otherwise
    // still add a second one.
    a.state->finalizers->wait_for_none();
    auto jobs = a.vault->list_jobs();
    ASSERT_TRUE(jobs);
    EXPECT_EQ(jobs->size(), 1u);  // the finaliser queued none of its own
}

TEST(CaptureFullDiskTest, AStopTheLibraryCannotTakeIsReportedKeptAndWrittenOnceItCan) {
    testing::SmallDisk disk;
    // Where the small disk cannot be made, the test is skipped with the reason instead of failing.
    if (const std::string why = disk.make(); !why.empty()) GTEST_SKIP() << why;
    const CaptureProfile profile = transcribed_mic();
    CaptureApp a{{profile}};
    // The library has to lie on the small disk, otherwise filling it would prove nothing.
    ASSERT_EQ(a.dir.root.parent_path(), disk.folder());
    a.sources->make_mic = [](const std::optional<std::string>&, captures::SourceSinks) {
        return std::make_unique<ScriptedSource>(heard_mic());
    };
    auto started = captures::begin_capture(a.app, true, std::nullopt, profile);
    ASSERT_TRUE(started) << started.error();
    const std::string id = *started->id;
    auto track = a.vault->list_tracks(id).value().at(0);
    // Filled only after the start has written its rows and file, so that it is the stop that runs
    // out of room.
    disk.fill();

    const std::string full(location_status_text(LocationStatus::DiskFull));
    auto stopped = captures::end_capture(a.app);
    ASSERT_FALSE(stopped);
    // The error joins the stop's own sentence and the text for a full disk with a space; the alert
    // event must carry exactly the same message.
    EXPECT_EQ(stopped.error(), Error(ErrorKind::io, std::string(captures::kStopUnwritten) + " " + full));
    EXPECT_EQ(json::parse(a.named("capture-alert").back().payload), stopped.error().message());
    // The capture no longer counts as running although its final rows could not be written. The
    // audio file is still there, and the row still says Recording from the start.
    EXPECT_FALSE(a.state->status());
    EXPECT_TRUE(std::filesystem::exists(a.dir.root / track.audio_filepath));
    EXPECT_EQ(a.vault->get_capture_session(id).value()->state, CaptureSessionState::Recording);
    // The storage report and a new start say why, in words.
    EXPECT_EQ(a.slot->location_status(), LocationStatus::DiskFull);
    auto refused = captures::begin_capture(a.app, true, std::nullopt, profile);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              Error(ErrorKind::unavailable, std::string(captures::kStartUnwritable) + " " + full));

    disk.make_room();
    // A failed read counts as not complete yet, so the loop below simply tries again, up to 1000
    // times 10 ms or about ten seconds.
    auto complete = [&] {
        auto row = a.vault->get_capture_session(id);
        return row && *row && (*row)->state == CaptureSessionState::Complete;
    };
    // Written by the finaliser's next try, without a relaunch.
    for (int i = 0; i < 1000 && !complete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(complete());
    a.state->finalizers->wait_for_none();
    // The source's report was kept through the failed stop: its 1200 ms reach the row once there
    // is room.
    EXPECT_EQ(a.vault->list_tracks(id).value().at(0).duration_ms, 1200u);
    auto job = a.vault->latest_job(id);
    ASSERT_TRUE(job && *job);
    // The transcription is queued together with the late write, so a full disk does not lose it.
    EXPECT_EQ((*job)->state, jobs::JobState::Queued);
    // The full-disk state goes away by itself after a successful write, without the library being
    // opened again.
    EXPECT_EQ(a.slot->location_status(), LocationStatus::Ready);
}

TEST(CaptureProfileMemoryTest, TwoManualStartsSaveTheSettingsOnce) {
    // The settings get a folder and a real file of their own, so that a save can be seen from
    // whether the file exists.
    testing::VaultDir settings_dir;
    const auto path = settings_dir.root / "settings.json";
    auto p = testing::capture_profile("mine", {testing::mic_source()});
    CaptureApp a({p}, path);
    int published = 0;
    auto hooks = std::make_shared<captures::CaptureHooks>();
    // Replaces the publishing of offers with a counter.
    hooks->publish_offers = [&](const AppHandle&) { ++published; };
    a.app->manage(hooks);

    ASSERT_TRUE(captures::begin_capture(a.app, true, std::nullopt, p));
    ASSERT_TRUE(captures::end_capture(a.app));
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(a.settings->snapshot().captures.last_profile_id, "mine");
    EXPECT_NE(json::parse(std::ifstream(path)).dump().find("\"last_profile_id\":\"mine\""),
              std::string::npos);
    // With the file removed, a second save would bring it back, so its absence below shows that
    // nothing was written.
    std::filesystem::remove(path);

    ASSERT_TRUE(captures::begin_capture(a.app, true, std::nullopt, p));
    ASSERT_TRUE(captures::end_capture(a.app));
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing changed, nothing written
    // Two rounds of start and stop give two calls in all, not one for each start and each stop,
    // and the round that saved no settings does not lower the count.
    EXPECT_EQ(published, 2);
}

TEST(CaptureProfilesTest, LookupsShareOneRule) {
    // Two profiles share the id "dup", and the first one's device name is only blanks. The second
    // is renamed so that a lookup shows which of them it found.
    auto first = testing::capture_profile("dup", {testing::mic_source(" \t ")});
    auto second = testing::capture_profile("dup", {testing::mic_source("Other")});
    second.name = "second";
    auto detected = testing::capture_profile("det", {testing::system_source()}, true);
    auto manual = testing::capture_profile("man", {testing::mic_source("  Desk Mic ")});
    CaptureApp a({detected, first, second, manual});
    EXPECT_EQ(captures::find_capture_profile(a.settings.get(), std::string("dup"))->name, "Profile dup");
    // Ids are compared exactly, upper and lower case included.
    EXPECT_FALSE(captures::find_capture_profile(a.settings.get(), std::string("DUP")));
    EXPECT_FALSE(captures::find_capture_profile(a.settings.get(), std::nullopt));
    // Without settings there is no profile; the application's lookup finds its registered ones.
    EXPECT_FALSE(captures::find_capture_profile(nullptr, std::string("dup")));
    EXPECT_FALSE(captures::default_capture_profile(nullptr));
    EXPECT_EQ(captures::find_capture_profile(a.app, std::string("man"))->name, "Profile man");
    EXPECT_FALSE(captures::find_capture_profile(std::make_shared<AppStates>(), std::string("man")));

    // The first manual profile, until the remembered one exists.
    EXPECT_EQ(captures::default_capture_profile(a.settings.get())->id, "dup");
    ASSERT_TRUE(a.settings->update([](Settings& s) { s.captures.last_profile_id = "man"; }));
    EXPECT_EQ(captures::default_capture_profile(a.settings.get())->id, "man");
    // A remembered id that no longer matches a profile is ignored, and the first manual profile is
    // used again.
    ASSERT_TRUE(a.settings->update([](Settings& s) { s.captures.last_profile_id = "gone"; }));
    EXPECT_EQ(captures::default_capture_profile(a.settings.get())->id, "dup");

    // The profile's device name loses the blanks around it: "  Desk Mic " becomes "Desk Mic".
    EXPECT_EQ(captures::microphone_device(a.settings.get(), manual), "Desk Mic");
    // A name made only of blanks counts as no device, and the settings name none yet, so the
    // result is empty.
    EXPECT_FALSE(captures::microphone_device(a.settings.get(), first));
    // The device in the settings is used only where the profile names none; it does not replace
    // "Desk Mic" in the capture started below.
    ASSERT_TRUE(a.settings->update([](Settings& s) { s.input_device.named = "Headset"; }));
    EXPECT_EQ(captures::microphone_device(a.settings.get(), first), "Headset");
    // Without settings only the profile's own device is known.
    EXPECT_EQ(captures::microphone_device(nullptr, manual), "Desk Mic");
    EXPECT_FALSE(captures::microphone_device(nullptr, first));

    // A capture's profile through its session row.
    auto started = captures::begin_capture(a.app, true, std::nullopt, manual);
    ASSERT_TRUE(started) << started.error();
    // Goes from the capture's id to its session row and from the row's profile id to the profile.
    // An id without a row gives nothing.
    EXPECT_EQ(captures::profile_of_capture(a.settings.get(), *a.vault, *started->id)->id, "man");
    EXPECT_FALSE(captures::profile_of_capture(a.settings.get(), *a.vault, "no-such-capture"));
    ASSERT_TRUE(captures::end_capture(a.app));
    // The microphone was opened exactly once, with the trimmed name from the profile and not with
    // "Headset".
    EXPECT_EQ(a.sources->mic_devices, (std::vector<std::optional<std::string>>{"Desk Mic"}));
}

}  // namespace
}  // namespace kelo
