// The commands on a recorded capture: queuing or retrying its transcription
// (dictation jobs never count), copying its timestamped transcript, re-cleaning
// it into a new current version, renaming it and deleting its audio; ids that
// are no UUID and a library that is off.
#include <gtest/gtest.h>

#include "app/captures/transcript_commands.h"
#include "app/library/commands.h"
#include "app/library/vault_slot.h"
#include "platform/fake/fake_delivery.h"
#include "support/capture_commands_fixture.h"

namespace kelo {
namespace {

using jobs::JobState;
using nlohmann::json;
using testing::CaptureCommandsApp;
using testing::failure;
using testing::segment;

// Builds the pair that a.answer() gives for a failed command: false, then the text as failure()
// encodes it. Comparing against it checks the flag and the exact wording together.
std::pair<bool, std::string> refused(std::string_view text) {
    return {false, failure(text)};
}

// Gives each test an app with one capture, which has no jobs and no transcript yet, and a second
// profile named "meeting". Tests add the tracks, jobs and transcripts they need themselves.
class CaptureTranscriptCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // If this update fails, the fatal assertion ends SetUp and gtest skips the test body, so
        // no test runs without its second profile.
        ASSERT_TRUE(a.capture.settings->update([](Settings& s) {
            // A copy, so the first profile stays as it was. The new one lands at index 1, and the
            // re-clean test edits it there as s.profiles[1]; a change to the order or number of
            // starting profiles would break that test.
            Profile meeting = s.profiles.front();
            meeting.id = "meeting";
            meeting.name = "Meeting notes";
            meeting.model = "meeting-model";
            s.profiles.push_back(meeting);
        }));
        id = a.add_capture();
    }
    // The payloads of the job events so far, in the order the event list holds them. Tests compare
    // them with command answers, because a queued job is announced with the same document that the
    // caller gets.
    std::vector<std::string> job_events() const {
        std::vector<std::string> out;
        for (const auto& e : a.capture.events->events())
            if (e.name == jobs::kJobEvent) out.push_back(e.payload);
        return out;
    }

    CaptureCommandsApp a;
    std::string id;
};

TEST_F(CaptureTranscriptCommands, ARunningJobIsAnsweredAsItIs) {
    // The third argument sets the age of a job: 2000 here against 3000 for the dictation job
    // below, which would win if the job's kind were not looked at.
    const auto running = a.add_job(id, JobState::Running, 2000);
    // A dictation job of the same id, newer, is not the capture's.
    a.add_job(id, JobState::Failed, 3000, jobs::JobKind::Transcribe);
    // nlohmann::json sorts object keys, so comparing the two dumps checks the values and not the
    // order in which the command wrote them. The raw text is compared further down for that.
    const json answer = a.ok("transcribe_capture", {{"id", id}});
    EXPECT_EQ(answer.dump(), json({{"error", nullptr},
                                   {"id", running.id},
                                   {"progress", 0.5},
                                   {"recording_id", id},
                                   {"state", "running"}})
                                 .dump());
    // Still the two seeded jobs and no event: the running job was reported, not queued again or
    // announced.
    EXPECT_EQ(a.jobs().size(), 2u);
    EXPECT_TRUE(job_events().empty());
    // The key order of a JobUpdate.
    EXPECT_EQ(a.answer("transcribe_capture", {{"id", id}}).second,
              R"({"id":")" + running.id + R"(","recording_id":")" + id +
                  R"(","state":"running","progress":0.5,"error":null})");

    // A profile always queues another job, under that profile.
    const json queued = a.ok("transcribe_capture", {{"id", id}, {"profileId", "meeting"}});
    // The first job is still running, yet naming a profile gives a job with a new id beside it.
    EXPECT_NE(queued["id"], running.id);
    EXPECT_EQ(queued["state"], "queued");
    const auto all = a.jobs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.back().profile_id, "meeting");
    EXPECT_EQ(all.back().kind, jobs::JobKind::TranscribeCapture);
    // One event for three calls: the two calls without a profile sent none, so the event belongs
    // to the job queued last.
    ASSERT_EQ(job_events().size(), 1u);
    EXPECT_EQ(json::parse(job_events()[0]), queued);
}

// The capture has a done job at 1000 and a failed one at 2000. The newer decides, so the failed
// row is reset in place; had the done job counted, a new row would have appeared.
TEST_F(CaptureTranscriptCommands, AFailedJobIsRetriedUnderItsOwnId) {
    a.add_job(id, JobState::Done, 1000);
    const auto failed =
        a.add_job(id, JobState::Failed, 2000, jobs::JobKind::TranscribeCapture, "engine broke");
    // Dictation jobs are left out even when they are newer and queued.
    a.add_job(id, JobState::Queued, 9000, jobs::JobKind::Transcribe);

    const json answer = a.ok("transcribe_capture", {{"id", id}});
    EXPECT_EQ(answer["id"], failed.id);
    EXPECT_EQ(answer["state"], "queued");
    // Progress and error start over, so the "engine broke" text of the failed run does not show on
    // the queued job.
    EXPECT_EQ(answer["progress"], 0.0);
    EXPECT_TRUE(answer["error"].is_null());
    ASSERT_EQ(job_events().size(), 1u);
    EXPECT_EQ(json::parse(job_events()[0]), answer);
    const auto all = a.jobs();
    // The count is still the three seeded jobs, and the retried one keeps its place at index 1.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].id, failed.id);
    EXPECT_EQ(all[1].state, JobState::Queued);
    // Both times are cleared along with the state, otherwise a queued job would carry the times of
    // a run that is over.
    EXPECT_FALSE(all[1].started_at);
    EXPECT_FALSE(all[1].finished_at);
    // Without a profileId the retry keeps the profile the job was made with.
    EXPECT_EQ(all[1].profile_id, failed.profile_id);
}

TEST_F(CaptureTranscriptCommands, ADoneJobOrNoneQueuesANewOne) {
    const json first = a.ok("transcribe_capture", {{"id", id}});
    EXPECT_EQ(first["state"], "queued");
    ASSERT_EQ(a.jobs().size(), 1u);
    EXPECT_EQ(a.jobs()[0].profile_id, "default");  // the active profile
    // Nothing works through the queue in this test, so the job is finished by hand. The lambda
    // runs at once and returns a copy of the stored row with only its state changed, which
    // update_job then writes back.
    ASSERT_TRUE(a.vault->update_job([&] {
        auto j = a.jobs()[0];
        j.state = JobState::Done;
        return j;
    }()));
    // An unknown profile is no error here, while reclean_capture refuses the same id with
    // library::kProfileGone.
    const json second = a.ok("transcribe_capture", {{"id", id}, {"profileId", "nobody"}});
    EXPECT_NE(second["id"], first["id"]);
    ASSERT_EQ(a.jobs().size(), 2u);
    EXPECT_EQ(a.jobs()[1].profile_id, "default");  // an unknown profile falls back
    EXPECT_EQ(job_events().size(), 2u);
}

TEST_F(CaptureTranscriptCommands, IdsThatNameNoCaptureQueueNothing) {
    // A path, a piece of SQL and a well-formed UUID without a row all get the same answer, so the
    // caller cannot tell a malformed id from one that is merely unknown.
    for (const std::string& bad : {std::string("../../etc"), std::string("x' OR 1=1 --"), vault::new_uuid()})
        EXPECT_EQ(a.answer("transcribe_capture", {{"id", bad}}), refused("That recording no longer exists."))
            << bad;
    EXPECT_TRUE(a.jobs().empty());
    EXPECT_TRUE(job_events().empty());
}

TEST_F(CaptureTranscriptCommands, CopyPutsTheTimestampedTranscriptOnTheClipboard) {
    auto clipboard = std::make_shared<platform::FakeClipboard>();
    // The cast registers the fake under the recorder::Clipboard interface, while the test keeps
    // its own pointer to the same object to read the writes and to make one fail.
    a.app->manage(std::static_pointer_cast<recorder::Clipboard>(clipboard));
    EXPECT_EQ(a.answer("copy_capture_transcript", {{"id", id}}),
              refused("This recording has no transcript yet."));
    EXPECT_TRUE(clipboard->writes().empty());

    const auto mic = a.add_track(id, CaptureSource::Microphone, 0, 60000);
    const auto system = a.add_track(id, CaptureSource::SystemOutput, 0, 60000);
    // Copied from the system track so that only the id differs. Its line still reads "System
    // audio" below, so a segment does not need its track's row to be labelled.
    vault::AudioTrack gone = system;
    gone.id = vault::new_uuid();  // a track whose row no longer exists
    // The segments are given out of time order and come out sorted by start. 1500 ms prints as
    // 00:00:01, cut down and not rounded; 62000 ms is 00:01:02; 3'723'000 ms is 3600 + 120 + 3
    // seconds, so 01:02:03.
    a.add_transcript(id,
                     {segment(mic, 1500, 2000, "hello"), segment(system, 3'723'000, 3'724'000, "hi there"),
                      segment(gone, 62000, 63000, "late")});
    // Success answers null: the text goes to the clipboard and not back to the caller.
    EXPECT_EQ(a.answer("copy_capture_transcript", {{"id", id}}), std::make_pair(true, std::string("null")));
    ASSERT_EQ(clipboard->writes().size(), 1u);
    EXPECT_EQ(
        clipboard->writes()[0],
        "[00:00:01] Microphone: hello\n[00:01:02] System audio: late\n[01:02:03] System audio: hi there\n");

    // The answer is the clipboard error with its "clipboard access failed: " prefix in front of
    // the message given here.
    clipboard->fail_write_with(CoreError::clipboard("the selection owner went away"));
    EXPECT_EQ(a.answer("copy_capture_transcript", {{"id", id}}),
              refused("clipboard access failed: the selection owner went away"));
}

TEST_F(CaptureTranscriptCommands, RecleanMakesANewCurrentVersionFromTheSegments) {
    // Index 1 is the "meeting" profile from SetUp. Its chain removes "um" and leaves the blanks
    // around it, so the trimming seen below is done by the re-clean itself.
    ASSERT_TRUE(a.capture.settings->update([](Settings& s) {
        s.profiles[1].text_chain = {TextStage(TextStage::FindReplace{true, {{"um", ""}}})};
    }));
    const auto mic = a.add_track(id, CaptureSource::Microphone, 0, 60000);
    const auto system = a.add_track(id, CaptureSource::SystemOutput, 500, 60000);
    // After the chain, "um hello" trims to "hello" and "world um" to "world", while " um " is left
    // blank and its segment is dropped. The two that remain, joined by a blank, make the cleaned
    // text "hello world".
    const std::string old_version =
        a.add_transcript(id,
                         {segment(mic, 0, 900, "um hello"), segment(system, 1000, 1500, " um "),
                          segment(system, 2000, 2500, "world um")},
                         "um hello um world um");
    // Read before the command runs, because afterwards list_segments returns the segments of the
    // new current version.
    const auto before = *a.vault->list_segments(id);

    EXPECT_EQ(a.answer("reclean_capture", {{"id", id}, {"profileId", "meeting"}}),
              std::make_pair(true, std::string("null")));
    auto entry = *a.vault->get_recording(id);
    ASSERT_TRUE(entry);
    const auto versions = *a.vault->list_versions(id);
    ASSERT_EQ(versions.size(), 2u);
    // Picks the version that is not the old one, so the test does not depend on the order of
    // list_versions.
    const auto& current = versions[0].id == old_version ? versions[1] : versions[0];
    EXPECT_EQ(entry->recording.current_version_id, current.id);
    EXPECT_EQ(current.kind, vault::VersionKind::ReClean);
    // The model of the old version is carried over. The profile's own "meeting-model" does not
    // appear, since re-cleaning works on stored text and transcribes nothing.
    EXPECT_EQ(current.model_used, "whisper-test");
    EXPECT_EQ(current.raw_transcript, "um hello um world um");
    EXPECT_EQ(current.cleaned_transcript, "hello world");
    EXPECT_EQ(current.profile_id, "meeting");
    EXPECT_EQ(current.profile_name, "Meeting notes");
    ASSERT_TRUE(current.profile_snapshot);
    EXPECT_EQ(json::parse(*current.profile_snapshot)["id"], "meeting");

    const auto after = *a.vault->list_segments(id);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].text, "hello");
    EXPECT_EQ(after[1].text, "world");
    // The second new segment is paired with before[2], because before[1] was the blank one that
    // was dropped. The new rows have ids of their own but keep track, source and times, so they
    // still point at the same audio.
    for (const auto& [s, source] : {std::pair{after[0], before[0]}, std::pair{after[1], before[2]}}) {
        EXPECT_NE(s.id, source.id);
        EXPECT_TRUE(vault::is_uuid(s.id));
        EXPECT_EQ(s.track_id, source.track_id);
        EXPECT_EQ(s.source, source.source);
        EXPECT_EQ(s.start_ms, source.start_ms);
        EXPECT_EQ(s.end_ms, source.end_ms);
        EXPECT_EQ(s.session_id, id);
    }

    // A chain that leaves nothing: an empty current version without segments.
    ASSERT_TRUE(a.capture.settings->update([](Settings& s) {
        // This works on the segments of the current version, "hello" and "world", and leaves
        // nothing. Run on the first segments it would have left an "um", so successive re-cleans
        // build on each other.
        s.profiles[1].text_chain = {TextStage(TextStage::FindReplace{true, {{"hello", ""}, {"world", ""}}})};
    }));
    EXPECT_EQ(a.answer("reclean_capture", {{"id", id}, {"profileId", "meeting"}}),
              std::make_pair(true, std::string("null")));
    entry = *a.vault->get_recording(id);
    EXPECT_EQ(entry->cleaned_transcript, "");
    EXPECT_EQ(entry->raw_transcript, "um hello um world um");  // still the first version's raw text
    EXPECT_TRUE(a.vault->list_segments(id)->empty());
    // The first version and the two re-cleans: a re-clean adds a version and removes none.
    EXPECT_EQ(a.vault->list_versions(id)->size(), 3u);
    // ... and nothing left to re-clean.
    EXPECT_EQ(a.answer("reclean_capture", {{"id", id}, {"profileId", "meeting"}}),
              refused("This capture has no transcript to re-clean."));
}

TEST_F(CaptureTranscriptCommands, RecleanRefusals) {
    struct Case {
        std::string id, profile, text;
    };
    const std::string untranscribed = a.add_capture();
    // The first case has no transcript either, yet the answer names the profile, so the profile is
    // checked before the transcript. The last text differs from the one in the test above: there a
    // current version exists but has no segments, here there is no version at all.
    for (const Case& c : {Case{id, "nobody", std::string(library::kProfileGone)},
                          Case{"not-an-id", "meeting", "That recording no longer exists."},
                          Case{vault::new_uuid(), "meeting", "That recording no longer exists."},
                          Case{untranscribed, "meeting", "That recording has no transcript to re-clean."}})
        EXPECT_EQ(a.answer("reclean_capture", {{"id", c.id}, {"profileId", c.profile}}), refused(c.text))
            << c.id;
    EXPECT_EQ(a.vault->list_versions(id)->size(), 0u);
}

TEST_F(CaptureTranscriptCommands, TitlesAreTrimmedAndBlankOnesCleared) {
    // Reads the row anew at each call, so it shows what was stored and not what the command
    // answered.
    auto title = [&] { return (*a.vault->get_recording(id))->recording.title; };
    struct Case {
        json args;
        std::optional<std::string> stored;
    };
    // The cases run in order on one recording. Each one that expects no title follows one that
    // stored a title, so it shows a title being cleared and not one that was never set. A missing
    // title counts the same as null.
    const std::vector<Case> cases = {
        {{{"id", id}, {"title", "  Weekly sync \t"}}, "Weekly sync"},
        {{{"id", id}, {"title", "\u00a0\u2003 "}}, std::nullopt},  // Unicode blanks only
        {{{"id", id}, {"title", "x'); DROP TABLE recordings; --"}}, "x'); DROP TABLE recordings; --"},
        {{{"id", id}, {"title", nullptr}}, std::nullopt},
        {{{"id", id}, {"title", "Back"}}, "Back"},
        {{{"id", id}}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(a.answer("set_capture_title", c.args), std::make_pair(true, std::string("null"))) << c.args;
        EXPECT_EQ(title(), c.stored) << c.args;
    }
    ASSERT_TRUE(a.answer("set_capture_title", {{"id", id}, {"title", "Kept"}}).first);
    // An id that names nothing changes nothing; one that is no UUID is refused.
    EXPECT_EQ(a.answer("set_capture_title", {{"id", vault::new_uuid()}, {"title", "Other"}}),
              std::make_pair(true, std::string("null")));
    // Unlike the unknown UUID above, which is answered as a success, an id of the wrong form is an
    // error. The title read afterwards shows that neither call reached this recording.
    EXPECT_EQ(a.answer("set_capture_title", {{"id", "%"}, {"title", "Other"}}),
              refused("That recording no longer exists."));
    EXPECT_EQ(title(), "Kept");
}

TEST_F(CaptureTranscriptCommands, DeletingAudioKeepsTheTranscriptAndWaitsForTheRecording) {
    const auto samples = testing::sine(4800, 1, 440, 0.5f);
    const auto mic = a.add_track(id, CaptureSource::Microphone, 0, 100, 1, &samples);
    a.add_transcript(id, {segment(mic, 0, 100, "words")});
    // Peaks are stored first so that finding none at the end means the command removed them.
    ASSERT_TRUE(a.vault->store_peaks(mic.id, {0.5f}));
    const auto file = a.vault->root() / mic.audio_filepath;
    // Without a file on disk at this point, the check at the end that it is gone would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::exists(file));

    // A second capture, still in the Recording state, with a file of its own that the refused
    // command has to leave in place.
    const std::string live = a.add_capture(std::nullopt, vault::CaptureSessionState::Recording);
    const auto live_track = a.add_track(live, CaptureSource::Microphone, 0, 100, 1, &samples);
    EXPECT_EQ(a.answer("delete_capture_audio", {{"id", live}}),
              refused("This capture is still being recorded. Stop the recording first."));
    EXPECT_TRUE(std::filesystem::exists(a.vault->root() / live_track.audio_filepath));

    // The first id ends in the real one but is no UUID as a whole, and it is refused without
    // touching the real capture's file.
    for (const std::string& bad : {std::string("../") + id, vault::new_uuid()})
        EXPECT_EQ(a.answer("delete_capture_audio", {{"id", bad}}),
                  refused("That recording no longer exists."));
    EXPECT_TRUE(std::filesystem::exists(file));

    EXPECT_EQ(a.answer("delete_capture_audio", {{"id", id}}), std::make_pair(true, std::string("null")));
    EXPECT_FALSE(std::filesystem::exists(file));
    // The file and the peaks go, while the track row and the segment stay, so the transcript keeps
    // the track it refers to.
    EXPECT_EQ(a.vault->list_tracks(id)->size(), 1u);
    EXPECT_EQ(a.vault->list_segments(id)->size(), 1u);
    EXPECT_EQ(*a.vault->read_peaks(mic.id), std::nullopt);
}

TEST(CaptureTranscriptCommandsOff, EveryCommandSaysTheLibraryIsOff) {
    testing::CommandApp a;  // its library is closed
    // A well-formed id, so the refusals cannot come from a check of the id's form.
    const std::string some = vault::new_uuid();
    // Each call carries the arguments its command requires; a missing one would be answered with
    // an "invalid args" text before the library is looked at.
    const std::pair<std::string, json> calls[] = {
        {"transcribe_capture", {{"id", some}}},
        {"copy_capture_transcript", {{"id", some}}},
        {"set_capture_title", {{"id", some}, {"title", "x"}}},
        {"delete_capture_audio", {{"id", some}}},
        {"get_capture", {{"id", some}}},
        {"get_capture_audio", {{"id", some}, {"startMs", 0}}},
    };
    for (const auto& [name, args] : calls)
        EXPECT_EQ(a.answer(name, args), refused("The Vault is unavailable.")) << name;
    // Kept out of the table because this command words the closed library differently.
    EXPECT_EQ(a.answer("reclean_capture", {{"id", some}, {"profileId", "default"}}),
              refused("The Audio Vault isn't on — enable History in Settings."));
}

}  // namespace
}  // namespace kelo
