// The bulk planner: every action against the facts that decide it, repeats
// and unknown ids, the report's order, tag-name normalising, the action's JSON
// reader and the batch summary.
#include <gtest/gtest.h>

#include "core/bulk/bulk.h"
#include "core/json/json.h"

namespace kelo::bulk {
namespace {

using enum SkipReason;
using K = BulkActionKind;

// An item that has audio, a version and text, and is neither starred, tagged nor busy.
// Retranscribe, delete_audio and export_audio accept it as it is, so a test changes just the facts
// it is about.
BulkItem item(std::string id) {
    BulkItem b;
    b.id = std::move(id);
    b.audio_present = true;
    b.has_version = true;
    b.has_text = true;
    return b;
}

// Plans for a single item that is asked for by its own id, so the first exclusion is the verdict
// on it. No value means that the action may run.
std::optional<SkipReason> verdict(const BulkItem& b, const BulkAction& action) {
    BulkPlan p = plan({b.id}, {b}, action);
    if (p.excluded.empty()) return std::nullopt;
    return p.excluded.front().reason;
}

// Several reasons can hold for one item, and the plan gives one. Rows that set more than one fact
// therefore pin the order in which the reasons are checked; changing that order changes what the
// user is told.
TEST(BulkPlan, EachActionGivesTheFirstReasonThatHolds) {
    struct Row {
        const char* what;
        BulkAction action;
        std::function<void(BulkItem&)> facts;
        std::optional<SkipReason> want;
    };
    auto star = BulkAction::of(K::Star);
    auto unstar = BulkAction::of(K::Unstar);
    auto tr = BulkAction::of(K::Transcribe);
    auto re = BulkAction::of(K::Retranscribe);
    auto da = BulkAction::of(K::DeleteAudio);
    auto ex = BulkAction::of(K::ExportAudio);
    auto del = BulkAction::of(K::Delete);
    // Shared by the rows on captures in progress. Star, unstar and add_tag go ahead regardless,
    // while transcribe, export_audio and delete refuse.
    auto recording = [](BulkItem& b) {
        b.is_capture = true;
        b.still_recording = true;
    };
    const Row rows[] = {
        {"star a starred item", star, [](BulkItem& b) { b.is_starred = true; }, AlreadyStarred},
        {"star ignores still recording", star, recording, std::nullopt},
        {"unstar an unstarred item", unstar, [](BulkItem&) {}, NotStarred},
        {"unstar a starred capture still recording", unstar,
         [&](BulkItem& b) {
             recording(b);
             b.is_starred = true;
         },
         std::nullopt},
        {"add_tag ignores still recording", BulkAction::add_tag("x"), recording, std::nullopt},
        {"transcribe: recording beats everything", tr,
         [&](BulkItem& b) {
             // Four reasons hold at once here, as the item also has a version from item().
             // StillRecording has to come out first.
             recording(b);
             b.job_active = true;
             b.audio_present = false;
         },
         StillRecording},
        {"transcribe: version and running job", tr, [](BulkItem& b) { b.job_active = true; },
         AlreadyTranscribed},
        {"transcribe: job before missing audio", tr,
         [](BulkItem& b) {
             // Without a version AlreadyTranscribed drops out, which leaves the running job
             // against the missing audio.
             b.has_version = false;
             b.job_active = true;
             b.audio_present = false;
         },
         Transcribing},
        {"transcribe: audio gone", tr,
         [](BulkItem& b) {
             b.has_version = false;
             b.audio_present = false;
         },
         AudioRemoved},
        {"transcribe: fits", tr, [](BulkItem& b) { b.has_version = false; }, std::nullopt},
        {"retranscribe: no version and no audio", re,
         [](BulkItem& b) {
             // Retranscribe looks for a version before it looks for audio, so NotTranscribed wins
             // over AudioRemoved.
             b.has_version = false;
             b.audio_present = false;
         },
         NotTranscribed},
        {"retranscribe: job", re, [](BulkItem& b) { b.job_active = true; }, Transcribing},
        {"retranscribe: audio gone", re, [](BulkItem& b) { b.audio_present = false; }, AudioRemoved},
        {"retranscribe: fits", re, [](BulkItem&) {}, std::nullopt},
        {"delete_audio: audio gone, text empty", da,
         [](BulkItem& b) {
             // Together with the next row this fixes the order for delete_audio: AudioRemoved,
             // then NoTranscript, then Transcribing.
             b.audio_present = false;
             b.has_text = false;
         },
         AudioRemoved},
        {"delete_audio: empty text before job", da,
         [](BulkItem& b) {
             b.has_text = false;
             b.job_active = true;
         },
         NoTranscript},
        {"delete_audio: job", da, [](BulkItem& b) { b.job_active = true; }, Transcribing},
        {"delete_audio: fits", da, [](BulkItem&) {}, std::nullopt},
        {"export: recording", ex, recording, StillRecording},
        {"export: audio gone", ex, [](BulkItem& b) { b.audio_present = false; }, AudioRemoved},
        {"export: fits without text", ex, [](BulkItem& b) { b.has_text = b.has_version = false; },
         std::nullopt},
        {"delete: recording", del, recording, StillRecording},
        {"delete: an ordinary dictation", del,
         [](BulkItem& b) {
             // Neither missing audio nor a running job stops a delete; of the facts tried here, a
             // recording in progress does.
             b.audio_present = false;
             b.job_active = true;
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        // A fresh item for each row, so that facts set by one row do not leak into the next.
        BulkItem b = item("r");
        row.facts(b);
        EXPECT_EQ(verdict(b, row.action), row.want) << row.what;
    }
}

// Adding compares names after normalising and lower-casing them, while removing compares the tag
// id exactly. No value from verdict means "not tagged yet" for add_tag but "tag is there" for
// remove_tag.
TEST(BulkPlan, TagsCompareByNormalisedLowerCaseNameAndById) {
    BulkItem b = item("r");
    // The tag made of white space is there for the add_tag("   ") check below: a blank name
    // normalises to nothing and must not match another blank one.
    b.tags = {{"x", "  \t "}, {"work notes", "work notes"}};
    // "  Work   Notes " collapses to "Work Notes" and lower-cases to "work notes", which the item
    // has.
    EXPECT_EQ(verdict(b, BulkAction::add_tag("  Work   Notes ")), AlreadyTagged);
    // U+00A0 is a no-break space and counts as a space like the ordinary one.
    EXPECT_EQ(verdict(b, BulkAction::add_tag("WORK\u00a0NOTES")), AlreadyTagged);
    // Names match as a whole: "work" is just the start of "work notes".
    EXPECT_EQ(verdict(b, BulkAction::add_tag("work")), std::nullopt);
    EXPECT_EQ(verdict(b, BulkAction::add_tag("   ")), std::nullopt);
    EXPECT_EQ(verdict(b, BulkAction::remove_tag("work notes")), std::nullopt);
    // One capital letter is enough to miss, as ids are not lower-cased.
    EXPECT_EQ(verdict(b, BulkAction::remove_tag("Work notes")), NotTagged);
    BulkItem greek = item("g");
    greek.tags = {{"σοφος", "ΣΟΦΟΣ"}};
    // A capital sigma at the end of a word lower-cases to the final form ς. Mapping letter by
    // letter would give σοφοσ and miss the tag.
    EXPECT_EQ(verdict(greek, BulkAction::add_tag("σοφος")), AlreadyTagged) << "full lower-case mapping";
}

TEST(BulkPlan, RepeatsAreCountedOnceAndUnknownIdsAreMissing) {
    BulkItem a = item("A");
    BulkItem c = item("C");
    c.is_capture = true;
    BulkItem starred = item("S");
    starred.is_starred = true;
    // The request is walked in order: A and C fit, the second A is a repeat, X is unknown, S is
    // already starred, Y is unknown, and the second X is a repeat again.
    BulkPlan p = plan({"A", "C", "A", "X", "S", "Y", "X"}, {a, c, starred}, BulkAction::of(K::Star));
    EXPECT_EQ(p.eligible, (std::vector<std::string>{"A", "C"}));
    // C has is_capture set and counts as a capture; A does not and counts as a dictation.
    EXPECT_EQ(p.dictations, 1u);
    EXPECT_EQ(p.captures, 1u);
    // Exclusions stand in request order at the first place of their id, so the repeated X comes
    // before S and is listed once.
    EXPECT_EQ(p.excluded,
              (std::vector<BulkExclusion>{{"X", Missing}, {"S", AlreadyStarred}, {"Y", Missing}}));
    // Missing counts ids and not mentions: X and Y make 2, although X was asked for twice.
    EXPECT_EQ(p.reasons, (std::vector<ReasonCount>{{Missing, 2}, {AlreadyStarred, 1}}));

    // The summary has to agree with the full plan for the same input; it carries the number of
    // eligible ids instead of the ids.
    ActionSummary s =
        summarize_action({"A", "C", "A", "X", "S", "Y", "X"}, {a, c, starred}, BulkAction::of(K::Star));
    EXPECT_EQ(s.eligible, 2u);
    EXPECT_EQ(s.excluded, p.reasons);

    // The known item "A" is not in the request, so it appears nowhere: the ids asked for drive the
    // plan, not the items supplied.
    BulkPlan empty = plan({}, {a}, BulkAction::of(K::Delete));
    EXPECT_TRUE(empty.eligible.empty() && empty.excluded.empty() && empty.reasons.empty());
    // Empty lists and zero counts are written out, so a reader of the JSON finds the same keys in
    // both cases.
    EXPECT_EQ(json::dump_compact(plan_json(empty)),
              R"({"eligible":[],"dictations":0,"captures":0,"excluded":[],"reasons":[]})");
    EXPECT_EQ(
        json::dump_compact(plan_json(p)),
        R"({"eligible":["A","C"],"dictations":1,"captures":1,"excluded":[{"id":"X","reason":"missing"},)"
        R"({"id":"S","reason":"already_starred"},{"id":"Y","reason":"missing"}],"reasons":[{"reason":)"
        R"("missing","count":2},{"reason":"already_starred","count":1}]})");
}

TEST(BulkPlan, ReportFollowsTheLastPlaceOfEachIdAndCounts) {
    // A stands at places 0 and 2, and B at 1. By its last place A comes after B, which is the
    // reverse of the eligible order checked below.
    const std::vector<std::string> ids = {"A", "B", "A"};
    PlannedSkips planned = plan_with_skips(ids, {item("A"), item("B")}, BulkAction::of(K::Star));
    EXPECT_EQ(planned.eligible, (std::vector<std::string>{"A", "B"}));
    // The planner's outcomes hold the items it skipped. Both items fit, so there are none yet.
    EXPECT_TRUE(planned.outcomes.empty());

    // Handed over in an order that matches neither the request nor the expected report, so that
    // the sorting shows.
    std::vector<ItemOutcome> outcomes = {{"Z", BulkOutcome::failed("boom")},
                                         {"A", BulkOutcome::done()},
                                         {"B", BulkOutcome::skipped(NotStarred)}};
    BulkReport r = finish_report(ids, outcomes);
    ASSERT_EQ(r.outcomes.size(), 3u);
    EXPECT_EQ(r.outcomes[0].id, "B");
    EXPECT_EQ(r.outcomes[1].id, "A");
    EXPECT_EQ(r.outcomes[2].id, "Z") << "an id the request does not hold sorts last";
    // The keys depend on the status: "reason" goes with skipped, "error" with failed, and done has
    // neither. The three counts cover Z too, although the request does not hold it.
    EXPECT_EQ(
        json::dump_compact(report_json(r)),
        R"({"outcomes":[{"id":"B","outcome":{"status":"skipped","reason":"not_starred"}},)"
        R"({"id":"A","outcome":{"status":"done"}},{"id":"Z","outcome":{"status":"failed","error":"boom"}}],)"
        R"("done":1,"skipped":1,"failed":1})");
    EXPECT_EQ(json::dump_compact(report_json(finish_report({}, {}))),
              R"({"outcomes":[],"done":0,"skipped":0,"failed":0})");
}

TEST(BulkPlan, TagNamesCollapseEveryUnicodeSpace) {
    // The leading tab and the trailing U+3000 are cut off, and the mixed run in the middle becomes
    // one ordinary space. Letters keep their case; lower-casing belongs to the comparison.
    EXPECT_EQ(normalize_tag_name("\tWork\u00a0\u3000 notes\u3000"), "Work notes");
    EXPECT_EQ(normalize_tag_name("  Work   Notes "), "Work Notes");
    EXPECT_EQ(normalize_tag_name("a\u0085b\u2028c\u202fd"), "a b c d");
    // Nothing is left after trimming, and the result is no name at all instead of an empty one.
    EXPECT_EQ(normalize_tag_name("\t\u00a0\u3000 "), std::nullopt);
    EXPECT_EQ(normalize_tag_name(""), std::nullopt);
}

TEST(BulkAction, ReadsTheTaggedObjectAndRefusesWithTheReadersTexts) {
    struct Accept {
        const char* json;
        BulkAction want;
    };
    // The position of "action" among the keys does not matter, and unknown keys are passed over.
    // Fields that belong to another action are not even checked for type, as with the number in
    // "tag_id" for add_tag. Names are taken as written: "  a  " keeps its spaces, because
    // normalising happens later.
    const Accept accepted[] = {
        {R"({"action":"star"})", BulkAction::of(K::Star)},
        {R"({"extra":[1,2],"action":"delete"})", BulkAction::of(K::Delete)},
        {R"({"name":"Work","action":"add_tag","tag_id":5})", BulkAction::add_tag("Work")},
        {R"({"action":"add_tag","name":"  a  "})", BulkAction::add_tag("  a  ")},
        {R"({"action":"remove_tag","tag_id":"work"})", BulkAction::remove_tag("work")},
        {R"({"action":"export_audio","name":7})", BulkAction::of(K::ExportAudio)},
    };
    for (const Accept& a : accepted) {
        auto r = bulk_action_from_value(nlohmann::json::parse(a.json));
        // Stops here on a refusal, since the next line reads the value.
        ASSERT_TRUE(r) << a.json << ": " << r.error();
        EXPECT_EQ(*r, a.want) << a.json;
    }
    struct Refuse {
        const char* json;
        const char* text;
    };
    // The action is read before its fields. In an array the first element is the action, so
    // ["add_tag"] gets past the tag and then fails with length 0 for what remains, whereas []
    // fails on the enum itself.
    const Refuse refused[] = {
        {R"({})", "missing field `action`"},
        {R"({"action":"burn"})",
         "unknown variant `burn`, expected one of `star`, `unstar`, `add_tag`, `remove_tag`, `transcribe`, "
         "`retranscribe`, `delete_audio`, `export_audio`, `delete`"},
        {R"({"action":"add_tag"})", "missing field `name`"},
        {R"({"action":"add_tag","name":3})", "invalid type: integer `3`, expected a string"},
        {R"({"action":"remove_tag","name":"x"})", "missing field `tag_id`"},
        {R"("star")", "invalid type: string \"star\", expected internally tagged enum BulkAction"},
        {R"([])", "invalid length 0, expected internally tagged enum BulkAction"},
        {R"(["add_tag"])", "invalid length 0, expected struct variant BulkAction::AddTag"},
        {R"(["remove_tag"])", "invalid length 0, expected struct variant BulkAction::RemoveTag"},
        {R"({"action":true})", "invalid type: boolean `true`, expected variant identifier"},
    };
    for (const Refuse& r : refused) {
        auto got = bulk_action_from_value(nlohmann::json::parse(r.json));
        ASSERT_FALSE(got) << r.json;
        EXPECT_EQ(got.error().kind(), ErrorKind::invalid_argument) << r.json;
        // Compared as a whole, backticks and the list of variants included, so adding an action
        // changes the expected text too.
        EXPECT_EQ(got.error().message(), r.text) << r.json;
    }
}

TEST(BulkAction, DebugTextNamesTheVariantAndQuotesItsField) {
    EXPECT_EQ(debug_text(BulkAction::of(K::Retranscribe)), "Retranscribe");
    EXPECT_EQ(debug_text(BulkAction::of(K::DeleteAudio)), "DeleteAudio");
    // Quotes inside the value are escaped with a backslash. The raw string shows the text exactly
    // as it is printed.
    EXPECT_EQ(debug_text(BulkAction::add_tag("a \"b\"")), R"(AddTag { name: "a \"b\"" })");
    EXPECT_EQ(debug_text(BulkAction::remove_tag("t")), R"(RemoveTag { tag_id: "t" })");
}

TEST(BulkBatch, SummaryCountsEachListedJobOnceByState) {
    auto job = [](std::string id, jobs::JobState state, std::optional<std::string> error = std::nullopt) {
        jobs::Job j;
        j.id = std::move(id);
        // Built from j.id, because id has been moved from by now.
        j.recording_id = "rec-" + j.id;
        j.state = state;
        j.error = std::move(error);
        return j;
    };
    // No job is known here, and a listed id without a job counts as canceled. "a" is listed twice
    // and counted once, which makes 2.
    BatchSummary none = summarize_batch({}, {"a", "b", "a"});
    EXPECT_EQ(none.canceled, 2u);
    EXPECT_EQ(none.queued + none.active + none.succeeded + none.failed, 0u);

    using S = jobs::JobState;
    // The error texts are chosen on purpose: "d" is done in spite of having one, and the failed
    // jobs have none, an empty one and a real one.
    const std::vector<jobs::Job> all = {job("q", S::Queued),
                                        job("r", S::Running),
                                        job("d", S::Done, "partly"),
                                        job("c", S::Canceled),
                                        job("f1", S::Failed),
                                        job("f2", S::Failed, ""),
                                        job("f3", S::Failed, "no model")};
    // Ten entries with eight different ids: 1 queued, 1 active, 1 succeeded, 3 failed and 2
    // canceled add up to 8.
    BatchSummary s = summarize_batch(all, {"f3", "q", "r", "d", "c", "gone", "f1", "f2", "q", "f3"});
    EXPECT_EQ(s.queued, 1u);
    EXPECT_EQ(s.active, 1u);
    EXPECT_EQ(s.succeeded, 1u);
    EXPECT_EQ(s.failed, 3u);
    // "c" was canceled, and "gone" has no job in the list.
    EXPECT_EQ(s.canceled, 2u);
    // Failures follow the order of the ids asked for, so f3 comes first although it is last in the
    // job list. The stock sentence replaces a missing error, not an empty one: f2 keeps "".
    EXPECT_EQ(s.failures, (std::vector<BatchFailure>{{"f3", "rec-f3", "no model"},
                                                     {"f1", "rec-f1", "The transcription failed."},
                                                     {"f2", "rec-f2", ""}}));
    EXPECT_EQ(json::dump_compact(batch_summary_json(summarize_batch(all, {"f1"}))),
              R"({"queued":0,"active":0,"succeeded":0,"failed":1,"canceled":0,"failures":[{"job_id":"f1",)"
              R"("recording_id":"rec-f1","error":"The transcription failed."}]})");
}

}  // namespace
}  // namespace kelo::bulk
