// The library commands over a real temporary library: listing and its
// record, tags, stars, deletes and what they leave, versions, re-cleaning,
// re-transcribing, and the two queue commands.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/jobs/commands.h"
#include "app/library/commands.h"
#include "support/library_fixture.h"

namespace kelo {
namespace {

using nlohmann::json;
using testing::LibraryApp;

// A failed reply marks the test as failed and yields a null value, so nothing is read from a
// result that holds an error. The error text is built only when the check fails. A reply of "null"
// parses to the same null value, which is why commands with nothing to report are compared with
// json().
json ok(const library::Reply& r) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? json::parse(*r) : json();
}
// The failure of `r` (an empty unspecified one when it succeeded).
template <class T>
Error err(const Result<T>& r) {
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not compile
    // in a function that returns one.
    EXPECT_FALSE(r.has_value());
    return r ? Error(ErrorKind::unspecified, {}) : r.error();
}
// The failure a command gives with one of its own texts.
Error failure(ErrorKind kind, std::string_view text) {
    return Error(kind, std::string(text));
}

// A clipboard that can be told to refuse. It takes down the text before it looks at `refuse`, so
// `written` holds the last text offered, accepted or not.
class FailingClipboard final : public recorder::Clipboard {
public:
    Expected<std::optional<std::string>, CoreError> read_text() override { return std::nullopt; }
    Expected<void, CoreError> write_text(const std::string& text) override {
        written = text;
        if (refuse) return std::unexpected(CoreError::clipboard("the selection owner refused the text"));
        return {};
    }
    bool refuse = false;
    std::string written;
};

TEST(LibraryCommands, TheLibraryItemRecordHasItsKeysInOrder) {
    LibraryApp a;
    // The 1600 passed here comes back as a duration_ms of 100 in the record, 16 to the
    // millisecond, and the 42 comes back as created_at.
    const auto id = a.add_dictation(1600, "hello there", 42);
    const json items = ok(library::list_recordings(*a.slot, "", false, {}, {}));
    ASSERT_EQ(items.size(), 1u);
    const std::string golden =
        R"({"id":")" + id +
        R"(","kind":"dictation","title":null,"created_at":42,"duration_ms":100,)"
        R"("is_starred":false,"raw_transcript":"hello there","cleaned_transcript":"hello there",)"
        R"("is_transcribed":true,"model_used":"first-model","version_profile_id":null,)"
        R"("trigger":null,"capture_profile_id":null,"started_by_app":null,"audio_present":true})";
    // Compared as text because key order is part of the check. Parsing both sides into
    // nlohmann::json would sort the keys and hide a changed order. The listing has to be exactly
    // this record in brackets, and load_list_item has to dump the same bytes for the same id.
    EXPECT_EQ(*library::list_recordings(*a.slot, "", false, {}, {}), "[" + golden + "]");
    auto loaded = library::load_list_item(*a.vault, id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->dump(), golden);
    EXPECT_EQ(library::load_list_item(*a.vault, "nope").error(),
              failure(ErrorKind::not_found, library::kRecordingGone));
}

TEST(LibraryCommands, ListingFiltersByKindsWordsTagsAndSearch) {
    LibraryApp a;
    const auto older = a.add_dictation(160, "budget meeting notes", 1);
    const auto newer = a.add_dictation(160, "groceries", 2);
    const auto capture = a.add_capture();
    // Keeps the order of the listing, so the comparisons below check the sorting as well as the
    // filter.
    auto ids = [](const json& items) {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // "recording" picks the two dictations and "meeting" the capture. The dictation created at 2
    // comes before the one created at 1: newest first.
    EXPECT_EQ(ids(ok(library::list_recordings(*a.slot, "", false, {"recording"}, {}))), (V{newer, older}));
    EXPECT_EQ(ids(ok(library::list_recordings(*a.slot, "", false, {"meeting"}, {}))), (V{capture}));
    // A kind that is not known does not filter at all: all three recordings come back, not an
    // empty list.
    EXPECT_EQ(ok(library::list_recordings(*a.slot, "", false, {"typo"}, {})).size(), 3u);
    // The search matches the start of a word: "budg" finds "budget meeting notes".
    EXPECT_EQ(ids(ok(library::list_recordings(*a.slot, "budg", false, {}, {}))), (V{older}));
    EXPECT_EQ(ok(library::list_recordings(*a.slot, " ,;' ", false, {}, {})).size(), 3u);  // no word: listing
    ASSERT_TRUE(library::add_recording_tag(*a.slot, older, "Work"));
    ASSERT_TRUE(library::add_recording_tag(*a.slot, older, "Q3"));
    // The trailing space and the lower case do not make a new tag: this joins the "Work" added
    // above. Both recordings now carry it, and just `older` has "Q3" too.
    ASSERT_TRUE(library::add_recording_tag(*a.slot, newer, "work "));
    // Several tags narrow the list. `newer` has "work" but not "q3", so it drops out.
    EXPECT_EQ(ids(ok(library::list_recordings(*a.slot, "", false, {}, {"work", "q3"}))), (V{older}));
    ASSERT_TRUE(library::set_recording_starred(*a.slot, newer, true));
    EXPECT_EQ(ids(ok(library::list_recordings(*a.slot, "", true, {}, {}))), (V{newer}));
    // Starring an id that does not exist is not an error; the reply is null, as for a star that
    // was set.
    EXPECT_EQ(ok(library::set_recording_starred(*a.slot, "unknown", true)), json());

    // "capture" is accepted as a kind as well and finds the same recording as "meeting" did. With
    // no transcript yet, the raw text is an empty string while the model is null, so a reader of
    // the record must not treat the two alike.
    const json capture_item = ok(library::list_recordings(*a.slot, "", false, {"capture"}, {}))[0];
    EXPECT_TRUE(capture_item["title"].is_null());  // never named
    EXPECT_EQ(capture_item["trigger"], "manual");
    EXPECT_EQ(capture_item["is_transcribed"], false);
    EXPECT_EQ(capture_item["raw_transcript"], "");
    EXPECT_TRUE(capture_item["model_used"].is_null());
    EXPECT_TRUE(capture_item["started_by_app"].is_null());
}

TEST(LibraryCommands, TagsMergeByCaseAndCountTheirRecordings) {
    LibraryApp a;
    const auto one = a.add_dictation(160, "a");
    const auto two = a.add_dictation(160, "b");
    ASSERT_TRUE(library::add_recording_tag(*a.slot, one, "Work"));
    ASSERT_TRUE(library::add_recording_tag(*a.slot, two, "work "));
    ASSERT_TRUE(library::add_recording_tag(*a.slot, two, "   "));  // nothing to add, no failure
    // The id is the trimmed, lower-case form, and the name keeps the spelling that came first.
    // "Work" and "work " therefore make one tag used by two recordings.
    EXPECT_EQ(*library::list_tags(*a.slot, std::nullopt, std::nullopt),
              R"([{"id":"work","name":"Work","usage_count":2}])");
    EXPECT_EQ(*library::get_recording_tags(*a.slot, one), R"([{"id":"work","name":"Work","usage_count":2}])");
    EXPECT_EQ(*library::list_tags(*a.slot, std::nullopt, true), "[]");  // no starred recording carries it

    // Here an unknown recording does fail, unlike with stars: the database's foreign key refuses
    // the row, and its text reaches the caller behind the vault prefix.
    const std::string refused =
        err(library::add_recording_tag(*a.slot, "no-such-recording", "Other")).message();
    EXPECT_TRUE(refused.starts_with("vault operation failed: ")) << refused;
    EXPECT_NE(refused.find("FOREIGN KEY"), std::string::npos) << refused;
    // The refused call must not leave the tag "Other" behind without a recording, so the count of
    // tags is still one.
    EXPECT_EQ(ok(library::list_tags(*a.slot, std::nullopt, std::nullopt)).size(), 1u);

    // Removal goes by the tag's id, not its name. Taking off a tag the recording does not carry
    // succeeds, and the usage count drops from 2 to 1 for the one real removal.
    ASSERT_TRUE(library::remove_recording_tag(*a.slot, two, "work"));
    ASSERT_TRUE(library::remove_recording_tag(*a.slot, two, "never-there"));
    EXPECT_EQ(ok(library::list_tags(*a.slot, std::nullopt, std::nullopt))[0]["usage_count"], 1);
    EXPECT_EQ(*library::library_counts(*a.slot), R"({"dictations":2,"captures":0,"starred":0})");
}

TEST(LibraryCommands, AnUnusableLibraryListsNothingAndRefusesEdits) {
    testing::VaultDir dir;
    // The slot is built but not opened. The overall lists and counts then answer as an empty
    // library would, so a caller gets a valid reply, while commands on one recording fail.
    library::VaultSlot off(dir.root, RetentionPolicy{});
    EXPECT_EQ(*library::list_recordings(off, "x", false, {}, {}), "[]");
    EXPECT_EQ(*library::list_tags(off, std::nullopt, std::nullopt), "[]");
    EXPECT_EQ(*library::library_counts(off), R"({"dictations":0,"captures":0,"starred":0})");
    EXPECT_EQ(*jobs::list_transcription_jobs(off), "[]");
    // Reading the tags or versions of one recording is refused as well, not answered with an empty
    // list.
    for (const auto& refused :
         {library::get_recording_tags(off, "a"), library::add_recording_tag(off, "a", "b"),
          library::delete_recording(off, "a"), library::delete_recording_audio(off, "a"),
          library::list_recording_versions(off, "a"), library::restore_version(off, "a", "b")})
        EXPECT_EQ(err(refused), failure(ErrorKind::unavailable, library::kVaultOff));
    // Both pointers are null, so the check of the library has to come before any use of them.
    EXPECT_EQ(jobs::enqueue_transcription(nullptr, nullptr, off, "a", "p").error(),
              failure(ErrorKind::unavailable, library::kVaultOff));

    LibraryApp moved;
    // This library worked until it was marked as moved. Edits now fail with a text of their own,
    // not the one for a library that is off, and listing goes back to empty.
    moved.slot->mark_relocated(moved.dir.root / "elsewhere");
    EXPECT_EQ(err(library::delete_recording(*moved.slot, "a")),
              failure(ErrorKind::unavailable, library::kVaultMoved));
    EXPECT_EQ(*library::list_recordings(*moved.slot, "", false, {}, {}), "[]");
}

TEST(LibraryCommands, DeletesRefuseARunningCaptureAndSayWhatStayedOnDisk) {
    LibraryApp a;
    // In these three states a capture counts as running, and both kinds of delete must refuse it.
    // The folder is checked afterwards because the refusal has to come before anything is removed.
    for (std::string_view state : {"preparing", "recording", "finalizing"}) {
        const auto id = a.add_capture(state);
        EXPECT_EQ(err(library::delete_recording(*a.slot, id)),
                  failure(ErrorKind::busy, library::kStillRecording))
            << state;
        EXPECT_EQ(err(library::delete_recording_audio(*a.slot, id)),
                  failure(ErrorKind::busy, library::kStillRecording))
            << state;
        EXPECT_TRUE(std::filesystem::exists(a.dir.root / "captures" / id));
    }
    const auto done = a.add_capture("complete");
    // Deleting the audio removes the folder but keeps the recording. The next listing still has
    // four captures: the three refused ones and this one.
    EXPECT_EQ(ok(library::delete_recording_audio(*a.slot, done)), json());
    EXPECT_FALSE(std::filesystem::exists(a.dir.root / "captures" / done));
    EXPECT_EQ(ok(library::list_recordings(*a.slot, "", false, {"capture"}, {})).size(), 4u);
    EXPECT_EQ(ok(library::delete_recording(*a.slot, done)), json());

    // Audio that cannot be removed: a folder with contents where the file was.
    const auto stuck = a.add_dictation(160, "kept text");
    const auto wav = a.dir.root / "recordings" / (stuck + ".wav");
    std::filesystem::remove(wav);
    std::filesystem::create_directories(wav);
    // A folder with something in it cannot be removed by a plain file removal, so the delete fails
    // on the real file system without any change of permissions.
    std::ofstream(wav / "inside") << "x";
    // When the audio stays on disk the command reports an io failure, but the recording and its
    // text must still be there and searchable.
    EXPECT_EQ(err(library::delete_recording_audio(*a.slot, stuck)),
              failure(ErrorKind::io, library::kAudioRemains));
    EXPECT_EQ(ok(library::list_recordings(*a.slot, "kept", false, {}, {}))[0]["cleaned_transcript"],
              "kept text");
    // A full delete takes the recording out of the library even though its audio could not be
    // removed. The failure has a different text for that reason, and the lookup after it finds
    // nothing.
    EXPECT_EQ(err(library::delete_recording(*a.slot, stuck)),
              failure(ErrorKind::io, library::kAudioRemainsAfterDelete));
    EXPECT_EQ(library::load_list_item(*a.vault, stuck).error(),
              failure(ErrorKind::not_found, library::kRecordingGone));
    // Deleting an id that does not exist succeeds with null, so a repeated delete does no harm.
    EXPECT_EQ(ok(library::delete_recording(*a.slot, "unknown")), json());
}

TEST(LibraryCommands, TheClipboardWritesOrSaysWhyNot) {
    FailingClipboard clip;
    // Success is the JSON value null, not an empty string.
    EXPECT_EQ(*library::copy_to_clipboard(&clip, "some words"), "null");
    EXPECT_EQ(clip.written, "some words");
    clip.refuse = true;
    // The clipboard's own reason is kept behind the general prefix. Having no clipboard at all
    // gives a failure with the same prefix instead of a crash.
    EXPECT_EQ(
        err(library::copy_to_clipboard(&clip, "x")),
        failure(ErrorKind::unavailable, "clipboard access failed: the selection owner refused the text"));
    EXPECT_TRUE(
        err(library::copy_to_clipboard(nullptr, "x")).message().starts_with("clipboard access failed: "));
}

TEST(LibraryCommands, VersionsAreListedRestoredAndReCleaned) {
    LibraryApp a;
    const auto id = a.add_dictation(160, "um hello ,  world");
    json versions = ok(library::list_recording_versions(*a.slot, id));
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["kind"], "capture");
    EXPECT_EQ(versions[0]["is_current"], true);
    // Copied into a string of its own because `versions` is assigned again below, and this id is
    // needed for the restore at the end.
    const std::string first = versions[0]["id"];

    // The last argument is the time of the new version: 5000 shows up as its created_at.
    const json item = ok(library::reclean_recording(*a.slot, *a.settings, id, "second", 5000));
    EXPECT_EQ(item["id"], id);
    versions = ok(library::list_recording_versions(*a.slot, id));
    ASSERT_EQ(versions.size(), 2u);
    // Versions are listed oldest first, so the new one is at index 1. Re-cleaning runs no engine:
    // raw text and model are carried over from the version it started from, and the new version
    // becomes the current one.
    EXPECT_EQ(versions[1]["kind"], "re-clean");
    EXPECT_EQ(versions[1]["raw_transcript"], "um hello ,  world");
    EXPECT_EQ(versions[1]["model_used"], "first-model");
    EXPECT_EQ(versions[1]["profile_name"], "Second");
    EXPECT_EQ(versions[1]["created_at"], 5000);
    EXPECT_EQ(versions[0]["is_current"], false);
    EXPECT_EQ(versions[1]["is_current"], true);
    EXPECT_EQ(item["cleaned_transcript"], versions[1]["cleaned_transcript"]);

    const auto other = a.add_dictation(160, "other");
    // A version that exists but belongs to another recording. Restoring it here must fail like a
    // missing one, or this recording would end up showing the other's text.
    const std::string foreign = ok(library::list_recording_versions(*a.slot, other))[0]["id"];
    EXPECT_EQ(err(library::restore_version(*a.slot, id, foreign)),
              failure(ErrorKind::not_found, library::kVersionGone));
    EXPECT_EQ(err(library::restore_version(*a.slot, "unknown", first)),
              failure(ErrorKind::not_found, library::kVersionGone));
    EXPECT_EQ(err(library::list_recording_versions(*a.slot, "unknown")),
              failure(ErrorKind::not_found, library::kRecordingGone));
    EXPECT_EQ(ok(library::list_recording_versions(*a.slot, id))[1]["is_current"], true);  // nothing changed
    // Restoring replies with the whole item, which now shows the text of the first version again,
    // double space included.
    EXPECT_EQ(ok(library::restore_version(*a.slot, id, first))["cleaned_transcript"], "um hello ,  world");

    // Profile and recording are both unknown here, and the profile is the one reported. With a
    // valid profile, the next call gets as far as the recording.
    EXPECT_EQ(err(library::reclean_recording(*a.slot, *a.settings, "unknown", "gone", 1)),
              failure(ErrorKind::not_found, library::kProfileGone));
    EXPECT_EQ(err(library::reclean_recording(*a.slot, *a.settings, "unknown", "second", 1)),
              failure(ErrorKind::not_found, library::kRecordingGone));
    // Without a text the recording has no version at all. It can be listed, with an empty result,
    // but there is nothing to clean again.
    const auto bare = a.add_dictation(160);
    EXPECT_EQ(err(library::reclean_recording(*a.slot, *a.settings, bare, "second", 1)),
              failure(ErrorKind::not_found, library::kNoTranscriptToReclean));
    EXPECT_EQ(*library::list_recording_versions(*a.slot, bare), "[]");
}

TEST(LibraryCommands, ReTranscribingAddsACurrentVersionOrSaysWhy) {
    LibraryApp a;
    const auto id = a.add_dictation(16000, "old words");
    // Stands in for loading a model: whatever is asked for, the same scripted engine comes back,
    // so `answers` decides what the next transcription yields.
    auto load = [&](const std::string& model,
                    const LanguageChoice&) -> std::shared_ptr<recorder::Transcriber> {
        a.engine->model = model + "-loaded";
        return a.engine;
    };
    std::vector<std::string> retained;
    auto retention = [&](const std::string& rid) { retained.push_back(rid); };
    // Two spaces on purpose: the raw transcript must keep them, and the cleaned one comes out as
    // "new words".
    a.engine->answers = {recorder::TranscribeOutcome{"new  words", false}};
    const json item =
        ok(library::retranscribe_recording(*a.slot, *a.settings, id, "second", load, retention));
    EXPECT_EQ(item["raw_transcript"], "new  words");
    EXPECT_EQ(item["cleaned_transcript"], "new words");
    EXPECT_EQ(item["version_profile_id"], "second");
    // The retention callback runs once, with the id of the recording that got the new version.
    EXPECT_EQ(retained, std::vector<std::string>{id});
    const json versions = ok(library::list_recording_versions(*a.slot, id));
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[1]["kind"], "re-transcribe");
    EXPECT_EQ(versions[1]["is_current"], true);

    struct Row {
        std::string what;
        std::string id;
        std::string profile;
        std::string starts;
    };
    const auto capture = a.add_capture();
    const Row rows[] = {
        {"profile first", "unknown", "gone", std::string(library::kProfileGone)},
        {"unknown id", "unknown", "second", "vault operation failed: recording unknown not found"},
        // A capture's stored path names a folder, never read as a dictation's file.
        {"a capture", capture, "second", "vault operation failed: "},
    };
    for (const Row& r : rows) {
        const std::string text =
            err(library::retranscribe_recording(*a.slot, *a.settings, r.id, r.profile, load, retention))
                .message();
        EXPECT_TRUE(text.starts_with(r.starts)) << r.what << ": " << text;
    }
    // A failing engine comes back as an internal error, with its reason behind the transcription
    // prefix.
    a.engine->answers = {std::unexpected(CoreError::transcription("kelo is shutting down"))};
    EXPECT_EQ(err(library::retranscribe_recording(*a.slot, *a.settings, id, "second", load, retention)),
              failure(ErrorKind::internal, "transcription failed: kelo is shutting down"));
    EXPECT_EQ(ok(library::list_recording_versions(*a.slot, id)).size(), 2u);  // failures store nothing
    EXPECT_EQ(ok(library::list_recording_versions(*a.slot, capture)).size(), 0u);
}

TEST(LibraryCommands, EnqueueingFollowsTheLatestJobAndTheRecordingsKind) {
    LibraryApp a;
    const auto id = a.add_dictation(160);
    // A dictation without text, so there is something to transcribe. The reply is matched from its
    // end because the job id at its start is generated.
    const std::string reply = *jobs::enqueue_transcription(a.events.get(), nullptr, *a.slot, id, "p1");
    const json first = json::parse(reply);
    EXPECT_TRUE(
        reply.ends_with(R"(","recording_id":")" + id + R"(","state":"queued","progress":0.0,"error":null})"))
        << reply;
    // Queued again: the same job, no second one.
    const json again = json::parse(*jobs::enqueue_transcription(a.events.get(), nullptr, *a.slot, id, "p2"));
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(a.jobs().size(), 1u);

    // Takes a copy of the stored job through start, progress and failure, then writes it back,
    // since changes to the copy alone would not reach the vault.
    auto job = a.jobs().front();
    ASSERT_TRUE(job.start(1));
    ASSERT_TRUE(job.set_progress(0.5f));
    ASSERT_TRUE(job.fail(2, "engine broke"));
    ASSERT_TRUE(a.vault->update_job(job));
    // A failed job is used again under its old id: it is queued, its error is cleared and it takes
    // the newest profile.
    const json retried =
        json::parse(*jobs::enqueue_transcription(a.events.get(), nullptr, *a.slot, id, "p3"));
    EXPECT_EQ(retried["id"], first["id"]);
    EXPECT_EQ(retried["state"], "queued");
    EXPECT_EQ(retried["error"], nullptr);
    EXPECT_EQ(a.jobs().front().profile_id, "p3");
    // Three events for the three enqueue calls so far, the repeated one included.
    EXPECT_EQ(a.job_events().size(), 3u);

    const auto capture = a.add_capture();
    ASSERT_TRUE(jobs::enqueue_transcription(a.events.get(), nullptr, *a.slot, capture, "p1"));
    // The kind of job follows the kind of recording; the caller passes nothing to say which.
    EXPECT_EQ(a.jobs().back().kind, jobs::JobKind::TranscribeCapture);

    const auto done = a.add_dictation(160, "has text");
    EXPECT_EQ(jobs::enqueue_transcription(a.events.get(), nullptr, *a.slot, done, "p1").error(),
              failure(ErrorKind::already_exists, jobs::kAlreadyTranscribed));
    EXPECT_EQ(jobs::enqueue_transcription(a.events.get(), nullptr, *a.slot, "unknown", "p1").error(),
              failure(ErrorKind::not_found, library::kRecordingGone));

    // One job for the dictation and one for the capture. The two refused calls added none.
    EXPECT_EQ(ok(jobs::list_transcription_jobs(*a.slot)).size(), 2u);
}

TEST(LibraryCommands, TheJobUpdateRecord) {
    jobs::Job j;
    j.id = "j";
    j.recording_id = "r";
    j.state = jobs::JobState::Running;
    // 0.25 has an exact float value, so it prints the same at any precision. 0.1 below does not:
    // widened to double it would print as 0.10000000149011612, and the record has to say 0.1.
    j.progress = 0.25f;
    EXPECT_EQ(jobs::job_update_json(j).dump(),
              R"({"id":"j","recording_id":"r","state":"running","progress":0.25,"error":null})");
    j.progress = 0.1f;
    j.error = "why";
    EXPECT_EQ(jobs::job_update_json(j).dump(),
              R"({"id":"j","recording_id":"r","state":"running","progress":0.1,"error":"why"})");
    // JSON has no way to write NaN, so the progress becomes null and the record stays valid.
    j.progress = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(jobs::job_update_json(j).dump(),
              R"({"id":"j","recording_id":"r","state":"running","progress":null,"error":"why"})");
}

}  // namespace
}  // namespace kelo
