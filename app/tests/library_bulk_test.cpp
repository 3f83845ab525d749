// The bulk commands over a real temporary library: previews agree with the
// plan, tags are listed in name order, applying reports per item, a
// selection is queued as a batch that can be read and stopped, and the
// routed commands read their action and answer the reader's texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/bulk/commands.h"
#include "app/library/commands.h"
#include "support/command_fixture.h"
#include "support/library_fixture.h"
#include "support/log_capture.h"

namespace kelo {
namespace {

using bulk::BulkAction;
using bulk::BulkActionKind;
using nlohmann::json;
using testing::LibraryApp;

// The message is put together only if the expectation fails, so error() is not called on a good
// reply. A failed reply comes back as a null value and the test goes on.
json ok(const bulk::Reply& r) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? json::parse(*r) : json();
}

// The word is the one sent to the interface, and "none" tells a job that does not exist from one
// in any state.
std::string state_of(LibraryApp& a, const std::string& job_id) {
    for (const auto& j : a.jobs())
        if (j.id == job_id) return std::string(jobs::job_state_word(j.state));
    return "none";
}

// The summary's counts and the plan of each action are two ways to the same answer, and a
// difference would show the user a number that the action does not keep. The selection mixes
// texts, a blank text, a lost file, an unknown id, a repeated id and a capture still recording.
TEST(LibraryBulk, SummaryAgreesWithThePlanOfEachActionOverAMixedSelection) {
    LibraryApp a;
    const auto plain = a.add_dictation(1600);
    const auto texted = a.add_dictation(1600, "some words");
    const auto empty_text = a.add_dictation(1600, "   ");
    const auto gone = a.add_dictation(1600, "no audio");
    // Removes the file and leaves the row, so the recording is still found but has no audio.
    std::filesystem::remove(a.dir.root / "recordings" / (gone + ".wav"));
    const auto live = a.add_capture("recording");
    const auto done = a.add_capture("complete");
    ASSERT_TRUE(library::set_recording_starred(*a.slot, texted, true));
    ASSERT_TRUE(a.vault->add_tag(texted, "beta"));
    ASSERT_TRUE(a.vault->add_tag(plain, "beta"));
    ASSERT_TRUE(a.vault->add_tag(plain, "alpha2"));
    ASSERT_TRUE(a.vault->add_tag(done, "Alpha"));
    ASSERT_TRUE(a.vault->add_tag(live, "unselected"));
    // Written directly as running, since the plans have to deal with a recording whose job is
    // under way.
    jobs::Job j;
    j.id = "running";
    j.recording_id = empty_text;
    j.profile_id = a.profile_id();
    j.state = jobs::JobState::Running;
    ASSERT_TRUE(a.vault->insert_job(j));

    // `plain` is listed twice on purpose: it must count once in the totals and once for each tag.
    const std::vector<std::string> ids = {plain, texted, "unknown", empty_text, gone, done, plain, live};
    std::vector<std::string> tag_source = ids;
    tag_source.pop_back();  // the live capture's tag is not carried by the selection below
    const auto raw_summary = bulk::bulk_summary(*a.slot, tag_source);
    const json summary = ok(raw_summary);
    // Seven ids, one of them repeated, make 6. The unknown id is counted here but is neither a
    // dictation nor a capture, so the kinds add up to 5.
    EXPECT_EQ(summary["selected"], 6);
    EXPECT_EQ(summary["dictations"], 4);
    EXPECT_EQ(summary["captures"], 1);
    // Checked on the raw text, because parsing sorts the keys and would hide the order in which
    // the reply wrote them.
    EXPECT_TRUE(raw_summary->starts_with(R"({"selected":6,"dictations":4,"captures":1,"star":{"eligible":)"))
        << *raw_summary;
    EXPECT_TRUE(raw_summary->ends_with(
        R"("tags":[{"id":"alpha","name":"Alpha","carried":1},{"id":"alpha2","name":"alpha2",)"
        R"("carried":1},{"id":"beta","name":"beta","carried":2}]})"))
        << *raw_summary;

    const json full = ok(bulk::bulk_summary(*a.slot, ids));
    const std::pair<const char*, BulkActionKind> actions[] = {
        {"star", BulkActionKind::Star},
        {"unstar", BulkActionKind::Unstar},
        {"transcribe", BulkActionKind::Transcribe},
        {"retranscribe", BulkActionKind::Retranscribe},
        {"delete_audio", BulkActionKind::DeleteAudio},
        {"export_audio", BulkActionKind::ExportAudio},
        {"delete", BulkActionKind::Delete},
    };
    // The summary holds only a number and the grouped reasons, while the plan lists the ids, so
    // the size of the plan's list is compared with the number.
    for (const auto& [key, kind] : actions) {
        const json plan = ok(bulk::plan_bulk_action(*a.slot, ids, BulkAction::of(kind)));
        EXPECT_EQ(full[key]["eligible"], plan["eligible"].size()) << key;
        EXPECT_EQ(full[key]["excluded"], plan["reasons"]) << key;
    }
    const json transcribe =
        ok(bulk::plan_bulk_action(*a.slot, ids, BulkAction::of(BulkActionKind::Transcribe)));
    EXPECT_EQ(transcribe["eligible"], json({plain, done}));
    // The exclusions follow the selection's order. The blank text counts as a transcript, and the
    // recording with text but no file is reported for its text, not for the missing audio.
    EXPECT_EQ(transcribe["excluded"].dump(),
              json::array({{{"id", texted}, {"reason", "already_transcribed"}},
                           {{"id", "unknown"}, {"reason", "missing"}},
                           {{"id", empty_text}, {"reason", "already_transcribed"}},
                           {{"id", gone}, {"reason", "already_transcribed"}},
                           {{"id", live}, {"reason", "still_recording"}}})
                  .dump());
}

// The star on `one` is set beforehand, so that a single call gives a change, an unknown id and an
// item that needs no change.
TEST(LibraryBulk, ApplyReportsInSelectionOrderAndLogsTheTally) {
    LibraryApp a;
    const auto one = a.add_dictation(1600, "one");
    const auto two = a.add_dictation(1600, "two");
    ASSERT_TRUE(library::set_recording_starred(*a.slot, one, true));
    testing::LogCapture logs;
    // `one` is listed twice and reported once, at its last place: two, gone, one.
    const json report =
        ok(bulk::apply_bulk_action(*a.slot, {one, two, "gone", one}, BulkAction::of(BulkActionKind::Star)));
    EXPECT_EQ(report.dump(), json::parse(R"({"outcomes":[{"id":")" + two +
                                         R"(","outcome":{"status":"done"}},{"id":"gone",)"
                                         R"("outcome":{"status":"skipped","reason":"missing"}},{"id":")" +
                                         one +
                                         R"(","outcome":{"status":"skipped","reason":"already_starred"}}],)"
                                         R"("done":1,"skipped":2,"failed":0})")
                                 .dump());
    // The log counts the ids as given, 4 with the repeated one, while the tally covers the 3
    // different ones.
    EXPECT_TRUE(
        logs.contains("INFO  kelo_app_lib::bulk] bulk Star over 4 items: 1 changed, 2 skipped, 0 failed"))
        << ::testing::PrintToString(logs.lines());
    // Refused as a whole with an error, not item by item in a report, because this action does not
    // change rows and has a command of its own.
    auto refused = bulk::apply_bulk_action(*a.slot, {one}, BulkAction::of(BulkActionKind::Transcribe));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "vault operation failed: transcription and export are not changes to the library's rows");
}

// Queues two of three recordings, then stops the batch while one of them is running. No runner is
// started, so the states change only where the test changes them.
TEST(LibraryBulk, TranscribeQueuesABatchThatCanBeReadAndStopped) {
    LibraryApp a;
    const auto first = a.add_dictation(1600);
    const auto done = a.add_dictation(1600, "already");
    const auto third = a.add_dictation(1600);
    testing::LogCapture logs;
    const auto profile = a.profile_id();
    const json queued = ok(bulk::bulk_transcribe(
        a.app->try_state<EventSink>().get(), a.app->try_state<jobs::JobQueue>().get(), *a.slot, *a.settings,
        {first, done, third, first}, BulkAction::of(BulkActionKind::Transcribe), profile, 4242));
    EXPECT_EQ(queued["report"]["done"], 2);
    EXPECT_EQ(queued["report"]["skipped"], 1);
    // The skipped recording comes first in the report because `first`, which is repeated, is
    // reported at its last place. The jobs below still follow its first place.
    EXPECT_EQ(queued["report"]["outcomes"][0]["id"], done);
    EXPECT_EQ(queued["report"]["outcomes"][0]["outcome"]["reason"], "already_transcribed");
    ASSERT_EQ(queued["job_ids"].size(), 2u);
    EXPECT_EQ(a.job_events().size(), 2u);
    const auto jobs = a.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].recording_id, first) << "queue order is selection order";
    EXPECT_EQ(jobs[1].recording_id, third);
    for (const auto& j : jobs) {
        EXPECT_EQ(j.created_at, 4242);
        EXPECT_EQ(j.profile_id, profile);
    }
    EXPECT_TRUE(
        logs.contains("INFO  kelo_app_lib::bulk] bulk Transcribe: queued 2 of 4 under profile " + profile));

    // One of the two starts running; stopping cancels only the other.
    auto running = jobs[0];
    ASSERT_TRUE(running.start(5000));
    ASSERT_TRUE(a.vault->update_job(running));
    // The unknown id stands for a job whose row is no longer there, which a batch must be able to
    // hold without failing.
    const std::vector<std::string> batch = {queued["job_ids"][0], queued["job_ids"][1], "never-existed"};
    const bulk::Reply stopped =
        bulk::stop_transcription_batch(a.app->try_state<EventSink>().get(), *a.slot, batch, 6000);
    // Two are counted as canceled: the job stopped by this call and the id that has no row. The
    // running job is left alone and stays active.
    EXPECT_EQ(stopped, R"({"queued":0,"active":1,"succeeded":0,"failed":0,"canceled":2,"failures":[]})");
    EXPECT_EQ(state_of(a, jobs[1].id), "canceled");
    // Two "queued" events and one for the cancelled job; the running one and the unknown id give
    // none.
    EXPECT_EQ(a.job_events().size(), 3u);
    EXPECT_TRUE(logs.contains("INFO  kelo_app_lib::bulk] stopped a bulk transcription: 1 canceled"));
    // Stopping again gives the same answer, since the counts describe the batch as it stands. Only
    // the log tells how many this call cancelled.
    EXPECT_EQ(bulk::stop_transcription_batch(a.app->try_state<EventSink>().get(), *a.slot, batch, 7000),
              stopped);
    EXPECT_TRUE(logs.contains("INFO  kelo_app_lib::bulk] stopped a bulk transcription: 0 canceled"));
    EXPECT_EQ(bulk::transcription_batch(*a.slot, batch), stopped);

    auto wrong = bulk::bulk_transcribe(a.app->try_state<EventSink>().get(),
                                       a.app->try_state<jobs::JobQueue>().get(), *a.slot, *a.settings,
                                       {first}, BulkAction::of(BulkActionKind::Star), profile, 1);
    EXPECT_EQ(wrong.error().message(), "Only a transcription can be queued.");
    auto no_profile = bulk::bulk_transcribe(
        a.app->try_state<EventSink>().get(), a.app->try_state<jobs::JobQueue>().get(), *a.slot, *a.settings,
        {first}, BulkAction::of(BulkActionKind::Retranscribe), "deleted", 1);
    EXPECT_EQ(no_profile.error().message(), "That profile no longer exists — pick another.");
    // Neither refusal above left a row behind: the action and the profile are checked before
    // anything is queued.
    EXPECT_EQ(a.jobs().size(), 2u);
}

// With the library off, the first three rows must still get the text about their action, which
// shows that it is read first. The last two have nothing wrong in their arguments and so reach the
// library and its message.
TEST(LibraryBulk, RoutedCommandsReadTheActionBeforeTheLibrary) {
    testing::CommandApp app;  // the library is off
    struct Row {
        const char* command;
        json args;
        std::string answer;
    };
    const Row rows[] = {
        {"plan_bulk_action",
         {{"ids", json::array()}, {"action", {{"action", "burn"}}}},
         "invalid args `action` for command `plan_bulk_action`: unknown variant `burn`, expected one of `star`, "
         "`unstar`, `add_tag`, `remove_tag`, `transcribe`, `retranscribe`, `delete_audio`, `export_audio`, "
         "`delete`"},
        {"apply_bulk_action",
         {{"ids", json::array()}, {"action", {{"action", "add_tag"}}}},
         "invalid args `action` for command `apply_bulk_action`: missing field `name`"},
        {"bulk_transcribe",
         {{"ids", json::array()}, {"action", {{"action", "star"}}}, {"profileId", "p"}},
         "Only a transcription can be queued."},
        {"bulk_summary", {{"ids", json::array()}}, "The Audio Vault isn't on — enable History in Settings."},
        {"transcription_batch",
         {{"jobIds", json::array()}},
         "The Audio Vault isn't on — enable History in Settings."},
    };
    for (const Row& row : rows) {
        auto [ok, text] = app.answer(row.command, row.args);
        EXPECT_FALSE(ok) << row.command;
        EXPECT_EQ(text, testing::failure(row.answer)) << row.command;
    }
    app.vault->open();
    // With the library open the same route answers. The unknown id is not an error but an
    // exclusion, listed by itself and again in the count of reasons. The comparison is on raw
    // text, so it fixes the order of the keys too.
    auto [ok, text] = app.answer("plan_bulk_action", {{"ids", {"x"}}, {"action", {{"action", "delete"}}}});
    EXPECT_TRUE(ok);
    EXPECT_EQ(text,
              R"({"eligible":[],"dictations":0,"captures":0,"excluded":[{"id":"x","reason":"missing"}],)"
              R"("reasons":[{"reason":"missing","count":1}]})");
}

}  // namespace
}  // namespace kelo
