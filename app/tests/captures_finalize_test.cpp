// After a capture: the waveform cache of a track, the finaliser's decision
// to transcribe, and recovery of captures a crash left unfinished. Tracks are
// measured by a double keyed by file name, so the cases stay small.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/captures/finalize.h"
#include "app/captures/recovery.h"
#include "app/captures/start.h"
#include "app/dictation/persistence.h"
#include "app/jobs/queue.h"
#include "support/capture_fixture.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"

namespace kelo {
namespace {

using capture_model::CaptureSessionState;
using captures::TrackMeasurement;

// Measurements by file name; a name it does not know fails to decode.
struct MeasureDouble {
    // Keyed by the bare file name, which is enough because add_track names files after fresh track
    // ids.
    std::map<std::string, TrackMeasurement> known;
    std::vector<std::string> calls;
    // Guards the map and the call list, since finalisers may measure while a test is still adding
    // entries through known_name.
    std::mutex mu;

    // The returned function holds a pointer to this double, so the double has to outlive
    // everything the function was handed to.
    captures::MeasureTrack fn() {
        return [this](const std::filesystem::path& path,
                      vault::ArchiveFormat) -> vault::VaultResult<TrackMeasurement> {
            std::lock_guard lock(mu);
            // Recorded before the lookup, so an attempt that fails to decode still counts as a
            // call.
            calls.push_back(path.filename().string());
            auto it = known.find(path.filename().string());
            if (it == known.end()) return std::unexpected(CoreError::vault("not an Ogg Opus stream"));
            return it->second;
        };
    }
};

struct Library {
    MeasureDouble measure;  // outlives the finalisers the capture app waits for
    testing::CaptureApp a;

    explicit Library(std::vector<CaptureProfile> profiles = {}) : a(std::move(profiles)) {
        // Replaces the app's own measuring, so recovery and finalisers started through the app use
        // the double too.
        a.state->measure = measure.fn();
    }

    // Inserts a recording and its session under one shared id. started_at matters where several
    // captures are recovered, as they are taken newest first.
    std::string add_capture(CaptureSessionState state, std::optional<std::string> profile_id = std::nullopt,
                            bool manual = true, std::int64_t started_at = 1000) {
        vault::Recording rec;
        rec.id = vault::new_uuid();
        rec.kind = vault::RecordingKind::Capture;
        rec.created_at = started_at;
        // For a capture this path is a folder; the files in it belong to the track rows.
        rec.audio_filepath = "captures/" + rec.id;
        vault::CaptureSession s;
        s.id = rec.id;
        s.title = "Recording";
        s.state = state;
        s.started_at = started_at;
        s.trigger = manual ? capture_model::CaptureTrigger::Manual : capture_model::CaptureTrigger::Detected;
        s.profile_id = std::move(profile_id);
        EXPECT_TRUE(a.vault->insert_capture(rec, s));
        return rec.id;
    }
    // A track row; its file is made (empty) unless `file` is false.
    vault::AudioTrack add_track(const std::string& capture, CaptureSource source, std::uint32_t offset = 0,
                                bool file = true, std::optional<std::string> path = std::nullopt) {
        vault::AudioTrack t;
        t.id = vault::new_uuid();
        t.session_id = capture;
        t.source = source;
        // Passing a path makes a row alone, with no file whatever `file` says; this is how a test
        // stores a path that leads out of the library.
        t.audio_filepath = path.value_or("captures/" + capture + "/" + t.id + ".opus");
        t.start_offset_ms = offset;
        // A recognisable stored length: a test that still reads 1234 afterwards knows the track
        // was not measured, or that its measurement was not taken. The heard flag starts true for
        // the same reason.
        t.duration_ms = 1234;
        t.heard_audio = true;
        EXPECT_TRUE(a.vault->insert_track(t));
        if (file && !path) {
            std::filesystem::create_directories(a.dir.root / "captures" / capture);
            // One byte is enough, because the double answers by name and never opens the file.
            std::ofstream(a.dir.root / t.audio_filepath).put('x');
        }
        return t;
    }
    // Frames are at 16 kHz, so 16 of them make a millisecond: 960,000 frames are 60,000 ms.
    void know(const vault::AudioTrack& t, std::uint64_t frames, bool heard,
              std::vector<float> peaks = {0.5f}) {
        known_name(std::filesystem::path(t.audio_filepath).filename().string(), frames, heard,
                   std::move(peaks));
    }
    void known_name(std::string name, std::uint64_t frames, bool heard, std::vector<float> peaks) {
        std::lock_guard lock(measure.mu);
        measure.known[name] = TrackMeasurement{frames, heard, std::move(peaks)};
    }
    // No value means nothing was cached, while an empty string means a track without samples was
    // cached; the tests rely on the difference.
    std::optional<std::string> peaks(const std::string& track) { return a.vault->read_peaks(track).value(); }
    // Reads the row again from the library, so changes made by recovery show up. A missing track
    // fails the test and returns an empty row instead of crashing.
    vault::AudioTrack track(const std::string& capture, const std::string& id) {
        const auto listed = a.vault->list_tracks(capture);
        if (listed)
            for (const auto& t : *listed)
                if (t.id == id) return t;
        ADD_FAILURE() << "no track " << id;
        return {};
    }
    vault::CaptureSession session(const std::string& id) {
        return a.vault->get_capture_session(id).value().value();
    }
    // The length of the capture as a whole, kept on its recording and separate from the tracks'
    // own lengths.
    std::uint32_t length(const std::string& id) {
        return a.vault->get_recording(id).value()->recording.duration_ms;
    }
};

// The cache is plain comma-separated decimals. One bad piece rejects the whole text instead of
// giving a shorter waveform: brackets, a space, an empty item and a trailing comma all count, and
// so does an empty text.
TEST(CapturePeaksTest, UsableCacheTexts) {
    struct Case {
        std::string text;
        std::optional<std::vector<float>> values;
    };
    const std::vector<Case> cases = {
        {"0.000,0.512,1.000", std::vector<float>{0.0f, 0.512f, 1.0f}},
        {"0.25", std::vector<float>{0.25f}},
        {"", std::nullopt},
        {"[0.1,0.2]", std::nullopt},
        {"0.1, 0.2", std::nullopt},
        {"0.1,,0.2", std::nullopt},
        {"0.1,", std::nullopt},
        {"zero", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(captures::parse_peaks_cache(c.text), c.values) << c.text;
}

// Takes one capture through a cache hit, an unusable cache, an empty waveform and two tracks that
// can't be rendered, using the double's call list to tell whether anything was measured.
TEST(CapturePeaksTest, TheCacheIsUsedWhenUsableAndRenderedOtherwise) {
    Library l;
    const std::string id = l.add_capture(CaptureSessionState::Complete);
    auto cached = l.add_track(id, CaptureSource::Microphone);
    ASSERT_TRUE(l.a.vault->store_peaks(cached.id, {0.0f, 0.512f, 1.0f}));
    EXPECT_EQ(captures::track_peaks(*l.a.vault, cached, l.measure.fn()),
              (std::vector<float>{0.0f, 0.512f, 1.0f}));
    // The stored text was enough, so the file was not measured. The double doesn't know this track
    // yet, so an attempt would have failed as well.
    EXPECT_TRUE(l.measure.calls.empty());

    // Bracketed text is not usable: rendered again and overwritten.
    testing::raw_exec(l.a.dir.root / "vault.sqlite3",
                      "UPDATE audio_tracks SET peaks = '[0.1,0.2]' WHERE id = '" + cached.id + "'");
    l.know(cached, 16000, true, {0.25f, 0.75f});
    EXPECT_EQ(captures::track_peaks(*l.a.vault, cached, l.measure.fn()), (std::vector<float>{0.25f, 0.75f}));
    // Values are stored with three decimals, so 0.25 becomes "0.250", and the bracketed text has
    // been replaced.
    EXPECT_EQ(l.peaks(cached.id), "0.250,0.750");

    // A track without samples caches an empty text, which is rendered again next time.
    auto empty = l.add_track(id, CaptureSource::SystemOutput);
    l.know(empty, 0, false, {});
    EXPECT_TRUE(captures::track_peaks(*l.a.vault, empty, l.measure.fn()).empty());
    EXPECT_EQ(l.peaks(empty.id), "");
    // An empty text is stored but parses as unusable, so each later request measures the file
    // again; the count taken here proves one more call.
    const std::size_t before = l.measure.calls.size();
    (void)captures::track_peaks(*l.a.vault, empty, l.measure.fn());
    EXPECT_EQ(l.measure.calls.size(), before + 1);

    // A file that does not decode, and a stored path outside the library:
    // a warning, no values, nothing cached; the second is never opened.
    testing::LogCapture logs;
    // The file exists but the double has no entry for it, which stands for a file that does not
    // decode.
    auto broken = l.add_track(id, CaptureSource::Microphone);
    EXPECT_TRUE(captures::track_peaks(*l.a.vault, broken, l.measure.fn()).empty());
    // A failure must leave no value at all: an empty text here would look like a track that has no
    // samples.
    EXPECT_FALSE(l.peaks(broken.id));
    auto outside = l.add_track(id, CaptureSource::Microphone, 0, false, "../elsewhere.opus");
    // Taken after the broken track's own call, so an unchanged count shows that the outside path
    // was refused before any measuring.
    const std::size_t calls = l.measure.calls.size();
    EXPECT_TRUE(captures::track_peaks(*l.a.vault, outside, l.measure.fn()).empty());
    EXPECT_EQ(l.measure.calls.size(), calls);
    const auto messages = logs.messages();
    // Matches the start of a message, so the reason that follows the outside path is left open;
    // the broken file's reason is spelled out in full.
    const auto warned = [&](const std::string& start) {
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& m) { return m.starts_with(start); });
    };
    EXPECT_TRUE(warned("could not render the waveform of " + (l.a.dir.root / broken.audio_filepath).string() +
                       ": vault operation failed: not an Ogg Opus stream"));
    EXPECT_TRUE(warned("could not render the waveform of " + (l.a.dir.root / "../elsewhere.opus").string()));
}

TEST(CaptureFinalizeTest, TheProfileDecidesWhetherTheCaptureIsTranscribed) {
    auto keep = testing::capture_profile("keep", {testing::mic_source()});
    // The other profile keeps the fixture's default policy, which transcribes when the capture
    // stops.
    keep.policy.transcribe_on_stop = false;
    auto transcribe = testing::capture_profile("transcribe", {testing::mic_source()});
    struct Case {
        std::optional<std::string> profile;
        bool manual;
        bool queued;
    };
    // A profile that still exists decides alone, however the capture began. With none, or with one
    // since deleted, a detected capture is transcribed and a manual one is just archived.
    const std::vector<Case> cases = {
        {"keep", false, false},      {"keep", true, false},    {"transcribe", true, true},
        {"deleted", true, false},    {"deleted", false, true}, {std::nullopt, true, false},
        {std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        // A fresh library for each case, so the counts of jobs and events start from zero.
        Library l({keep, transcribe});
        const std::string id = l.add_capture(CaptureSessionState::Complete, c.profile, c.manual);
        auto good = l.add_track(id, CaptureSource::Microphone);
        l.know(good, 32000, true, {0.5f, 1.0f});
        // A second track without a file must neither stop the finaliser nor change its decision.
        auto missing = l.add_track(id, CaptureSource::SystemOutput, 0, false);
        testing::LogCapture logs;
        captures::FinalizeContext context;
        context.app = l.a.app;
        context.capture_id = id;
        context.profile_id = c.profile;
        context.vault = l.a.vault;
        context.manual = c.manual;
        context.measure = l.a.state->measure;
        // Runs on this thread, so the results can be read straight away without waiting for a
        // finaliser.
        captures::finalize_capture(std::move(context));
        const auto jobs = l.a.vault->list_jobs().value();
        const auto job_events = l.a.named(jobs::kJobEvent);
        EXPECT_EQ(jobs.size(), c.queued ? 1u : 0u) << c.profile.value_or("-") << c.manual;
        EXPECT_EQ(job_events.size(), c.queued ? 1u : 0u);
        if (c.queued) {
            EXPECT_EQ(jobs[0].kind, jobs::JobKind::TranscribeCapture);
            EXPECT_EQ(jobs[0].recording_id, id);
        } else {
            const auto m = logs.messages();
            EXPECT_NE(std::find(m.begin(), m.end(), "capture " + id + " archived without transcribing"),
                      m.end());
        }
        // The waveform is cached in every case, transcribed or not, and the track whose file is
        // missing gets none.
        EXPECT_EQ(l.peaks(good.id), "0.500,1.000");
        EXPECT_FALSE(l.peaks(missing.id));
    }
}

// Three captures in the three unfinished states are recovered in one run, next to a complete one
// that must stay as it is and a dictation that shows whether retention was applied.
TEST(CaptureRecoveryTest, UnfinishedCapturesAreMeasuredAndMarkedInterrupted) {
    Library l;
    // A capture left recording: 60 s of microphone, 10 s of system audio from 250 ms.
    const std::string crashed = l.add_capture(CaptureSessionState::Recording, "p", true, 5000);
    auto mic = l.add_track(crashed, CaptureSource::Microphone, 0);
    auto system = l.add_track(crashed, CaptureSource::SystemOutput, 250);
    l.know(mic, 960000, true, {0.1f});
    // Half of 320,000 frames is 10,000 ms. Starting at 250 ms the track ends at 10,250, before the
    // microphone's 60,000, so the latest end sets the capture's length.
    l.know(system, 320000 / 2, false, {0.0f});
    // One left preparing whose only file is gone; one finalizing with a track
    // that does not decode and one that ends past the 32-bit limit.
    const std::string preparing = l.add_capture(CaptureSessionState::Preparing, std::nullopt, true, 4000);
    auto gone = l.add_track(preparing, CaptureSource::Microphone, 0, false);
    const std::string finalizing = l.add_capture(CaptureSessionState::Finalizing, std::nullopt, false, 3000);
    auto broken = l.add_track(finalizing, CaptureSource::Microphone, 100);
    // With 1000 ms measured, this track would end at 4,294,968,000, past the largest 32-bit value.
    // Wrapped around, that end would be 704 ms, less than the broken track's 100 + 1234.
    auto far = l.add_track(finalizing, CaptureSource::SystemOutput, 4'294'967'000u);
    l.know(far, 16000, true);
    const std::string done = l.add_capture(CaptureSessionState::Complete, std::nullopt, true, 2000);
    auto kept = l.add_track(done, CaptureSource::Microphone);
    // Known to the double as a single millisecond, so measuring this finished capture by mistake
    // would change its stored 1234.
    l.know(kept, 16, true);
    // Retention that drops every dictation shows whether a sweep ran.
    vault::Recording dictation;
    dictation.id = vault::new_uuid();
    dictation.audio_filepath = "recordings/" + dictation.id + ".wav";
    ASSERT_TRUE(l.a.vault->insert_recording(dictation, std::vector<float>(160, 0.1f)));
    RetentionPolicy drop;
    drop.transcripts.dictations = RetentionValue::never();
    drop.audio.dictations = RetentionValue::never();
    // Set on the open library after the dictation is in place; the recovery below is then what
    // should remove it.
    l.a.slot->set_retention(drop);

    testing::LogCapture logs;
    captures::recover_interrupted(l.a.app);

    EXPECT_EQ(l.session(crashed).state, CaptureSessionState::Interrupted);
    // When the capture really ended is unknown, so no end time is made up; the length comes from
    // the tracks.
    EXPECT_FALSE(l.session(crashed).ended_at);
    EXPECT_EQ(l.track(crashed, mic.id).duration_ms, 60000u);
    EXPECT_TRUE(l.track(crashed, mic.id).heard_audio);
    EXPECT_EQ(l.track(crashed, system.id).duration_ms, 10000u);
    // The measurement replaces the stored flag in both directions: this row was inserted as heard.
    EXPECT_FALSE(l.track(crashed, system.id).heard_audio);
    EXPECT_EQ(l.track(crashed, system.id).start_offset_ms, 250u);
    EXPECT_EQ(l.peaks(mic.id), "0.100");
    EXPECT_EQ(l.length(crashed), 60000u);

    EXPECT_EQ(l.session(preparing).state, CaptureSessionState::Interrupted);
    // A track whose file is gone adds nothing to the capture's length, although its row keeps the
    // stored 1234 ms.
    EXPECT_EQ(l.length(preparing), 0u);
    EXPECT_EQ(l.track(preparing, gone.id).duration_ms, 1234u);

    EXPECT_EQ(l.session(finalizing).state, CaptureSessionState::Interrupted);
    EXPECT_EQ(l.track(finalizing, broken.id).duration_ms, 1234u);  // stored length still counts
    // The end is held at the 32-bit maximum instead of wrapping around.
    EXPECT_EQ(l.length(finalizing), 4'294'967'295u);

    EXPECT_EQ(l.session(done).state, CaptureSessionState::Complete);
    EXPECT_EQ(l.track(done, kept.id).duration_ms, 1234u);
    // Recovery by itself queues no transcription, not even for the detected capture without a
    // profile, which a normal stop would have transcribed.
    EXPECT_TRUE(l.a.vault->list_jobs().value().empty());
    EXPECT_FALSE(l.a.vault->get_recording(dictation.id).value());  // swept once

    // Newest first, and the broken file named.
    std::vector<std::string> recovering;
    bool warned = false;
    for (const auto& m : logs.messages()) {
        // 31 is the length of the prefix with its trailing space, which leaves the bare capture
        // id.
        if (m.starts_with("recovering interrupted capture ")) recovering.push_back(m.substr(31));
        warned |= m == "could not read back " + (l.a.dir.root / broken.audio_filepath).string() +
                           ": vault operation failed: not an Ogg Opus stream";
    }
    // The order follows the start times 5000, 4000 and 3000, not the order of insertion or the
    // state.
    EXPECT_EQ(recovering, (std::vector<std::string>{crashed, preparing, finalizing}));
    EXPECT_TRUE(warned);

    // A second run finds nothing to do and sweeps nothing.
    ASSERT_TRUE(l.a.vault->insert_recording(dictation, std::vector<float>(160, 0.1f)));
    // The same dictation has just been put back, and no capture is unfinished any more. The second
    // run must therefore measure nothing and leave the dictation in place, even though the policy
    // would still drop it.
    const std::size_t calls = l.measure.calls.size();
    captures::recover_interrupted(l.a.app);
    EXPECT_EQ(l.measure.calls.size(), calls);
    EXPECT_TRUE(l.a.vault->get_recording(dictation.id).value());
}

// Two captures alike in state, trigger and missing profile; the note left for one of them is the
// sole difference, and it decides whether recovery queues a transcription.
TEST(CaptureRecoveryTest, AStopTheLibraryDidNotTakeIsQueuedAsItsStopWouldHaveDone) {
    Library l;
    testing::VaultDir data;
    // The notes live in the take spool's folder, here a directory apart from the library's, and
    // recovery finds it through the app.
    auto spool = std::make_shared<dictation::TakeSpoolFolder>(dictation::TakeSpoolFolder{data.root});
    l.a.app->manage(spool);
    // Manual captures without a profile are archived; detected ones transcribed.
    const std::string noted = l.add_capture(CaptureSessionState::Recording, std::nullopt, false);
    const std::string crashed = l.add_capture(CaptureSessionState::Recording, std::nullopt, false);
    const auto note = captures::unwritten_stop_note(spool.get(), noted);
    ASSERT_TRUE(note);
    // An empty file is enough: the note marks the capture by existing under its name.
    std::ofstream(*note).close();

    captures::recover_interrupted(l.a.app);
    EXPECT_EQ(l.session(noted).state, CaptureSessionState::Interrupted);
    EXPECT_EQ(l.session(crashed).state, CaptureSessionState::Interrupted);
    auto job = l.a.vault->latest_job(noted);
    // Checks both layers, the query's result and the job it may hold, before the job is read.
    ASSERT_TRUE(job && *job);
    EXPECT_EQ((*job)->kind, jobs::JobKind::TranscribeCapture);
    // A capture a crash cut short is left for the user to transcribe.
    EXPECT_FALSE(l.a.vault->latest_job(crashed).value());
    // The note is used up once its capture has been handled.
    EXPECT_FALSE(std::filesystem::exists(*note));
}

// Both captures are stored as recording, so the state can't tell them apart. Recovery has to spare
// the one this app is running now and still mark the other as interrupted.
TEST(CaptureRecoveryTest, TheRunningCaptureIsLeftAlone) {
    auto profile = testing::capture_profile("p", {testing::mic_source()});
    Library l({profile});
    auto started = captures::begin_capture(l.a.app, true, std::nullopt, profile);
    ASSERT_TRUE(started) << started.error();
    const std::string other = l.add_capture(CaptureSessionState::Recording);
    captures::recover_interrupted(l.a.app);
    EXPECT_EQ(l.session(*started->id).state, CaptureSessionState::Recording);
    EXPECT_EQ(l.session(other).state, CaptureSessionState::Interrupted);
}

TEST(CaptureRecoveryTest, NothingHappensWithoutAnOpenLibrary) {
    Library l;
    const std::string id = l.add_capture(CaptureSessionState::Recording);
    // Closes the library for the app while the test keeps its own handle to the vault, so the
    // untouched session can still be read afterwards.
    l.a.slot->open(false);
    captures::recover_interrupted(l.a.app);
    EXPECT_EQ(l.session(id).state, CaptureSessionState::Recording);
    // An app with no states registered at all, a step beyond a library that is merely closed.
    AppHandle bare = std::make_shared<AppStates>();
    captures::recover_interrupted(bare);  // no library state: nothing, no crash
}

}  // namespace
}  // namespace kelo
