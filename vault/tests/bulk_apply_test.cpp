// Applying bulk actions and the job rows of a transcription batch: what the
// plan changes, that one failing statement changes nothing, that audio left
// on disk fails its item, and that each operation commits once.
#include <sqlite3.h>

#include <fstream>
#include <map>

#include "support/vault_fixture.h"
#include "vault/sqlite.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

using bulk::BulkAction;
using bulk::BulkActionKind;
using bulk::BulkOutcome;
using bulk::ItemOutcome;
using bulk::SkipReason;

// Adds to the vault fixture two counters fed by SQLite's own hooks, so the tests can check how
// often an operation commits and how it splits long id lists, not just its result. Tests call
// watch() after their setup so that the setup's commits are not counted.
class BulkApplyTest : public VaultTest {
protected:
    // Counts commits and the placeholders of each job select on the vault's connection.
    void watch() {
        // The guard is released when watch() returns, so the vault's methods can take the lock
        // afterwards. The hooks stay on the connection.
        auto guard = vault_->lock();
        sqlite3* db = GuardAccess::conn(guard).raw();
        sqlite3_commit_hook(
            db,
            [](void* n) {
                ++*static_cast<int*>(n);
                // Zero lets the commit go ahead; any other value would turn it into a rollback.
                return 0;
            },
            &commits_);
        sqlite3_trace_v2(
            db, SQLITE_TRACE_STMT,
            [](unsigned, void* ctx, void* stmt, void*) {
                // sqlite3_sql gives the text with its placeholders, not the bound values, so
                // counting '?' gives the number of ids in the group. Each run of such a select
                // adds one entry.
                std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
                if (sql.starts_with("SELECT j.id, j.kind, j.recording_id") &&
                    sql.find("FROM jobs j WHERE j.id IN") != sql.npos)
                    static_cast<BulkApplyTest*>(ctx)->job_selects_.push_back(
                        std::count(sql.begin(), sql.end(), '?'));
                return 0;
            },
            this);
    }
    // Works from the database path rather than the vault's connection, so it sees only committed
    // data and does not disturb the counters.
    std::string raw(const std::string& sql) { return RawDb(db_path()).one(sql); }
    std::string starred(int n) {
        return raw("SELECT is_starred FROM recordings WHERE id = '" + uid(n) + "'");
    }

    Job queued_job(std::string id, int rec, JobState state = JobState::Queued) {
        Job j;
        j.id = std::move(id);
        j.recording_id = uid(rec);
        j.profile_id = "p";
        j.state = state;
        return j;
    }

    // Rows only (no audio files): fast enough for large selections.
    std::vector<std::string> add_rows(int n) {
        std::vector<std::string> ids;
        auto guard = vault_->lock();
        auto& conn = guarded_connection(guard);
        // One transaction for all rows; without it each insert would be a commit of its own, which
        // is slow for ten thousand rows.
        EXPECT_TRUE(in_transaction(conn, [&]() -> VaultResult<void> {
            KELO_TRY_ASSIGN(
                auto stmt, conn.prepare("INSERT INTO recordings (id, kind, created_at, duration_ms, "
                                        "audio_filepath, is_starred) VALUES (?1, 'dictation', 1, 0, ?2, 0)"));
            for (int i = 0; i < n; ++i) {
                // Starting at 100000 keeps these ids apart from the small numbers the tests pass
                // to uid().
                ids.push_back(uid(100000 + i));
                // SQLite refuses new bindings on a statement that has run and not been reset. On
                // the first pass the reset has no effect.
                stmt.reset();
                stmt.bind(1, ids.back()).bind(2, "recordings/" + ids.back() + ".wav");
                KELO_TRY(stmt.run());
            }
            return {};
        }));
        return ids;
    }

    int commits_ = 0;
    std::vector<long> job_selects_;
};

// The selection mixes two unstarred items, one already starred, an unknown id and a repeat of the
// first. The repeat adds no outcome of its own, so five ids give four outcomes.
TEST_F(BulkApplyTest, StarChangesTheEligibleAndSkipsTheRest) {
    add_dictation(uid(1), "one");
    add_dictation(uid(2), "two");
    add_capture(uid(3), "recording");
    ASSERT_TRUE(vault_->set_starred(uid(2), true));
    watch();
    auto out =
        vault_->apply_bulk({uid(1), uid(2), uid(3), "gone", uid(1)}, BulkAction::of(BulkActionKind::Star));
    ASSERT_TRUE(out) << out.error().display();
    // The skipped items come first and the changed ones after them, each group in the order of the
    // selection. The vector comparison checks that order too.
    EXPECT_EQ(*out, (std::vector<ItemOutcome>{{uid(2), BulkOutcome::skipped(SkipReason::AlreadyStarred)},
                                              {"gone", BulkOutcome::skipped(SkipReason::Missing)},
                                              {uid(1), BulkOutcome::done()},
                                              {uid(3), BulkOutcome::done()}}));
    EXPECT_EQ(commits_, 1);
    EXPECT_EQ(starred(1), "1");
    EXPECT_EQ(starred(3), "1");
}

// Both refusals are errors of the whole call, not outcomes of single items.
TEST_F(BulkApplyTest, RefusesActionsThatChangeNoRowsAndNamelessTags) {
    add_dictation(uid(1), "one");
    for (auto kind :
         {BulkActionKind::Transcribe, BulkActionKind::Retranscribe, BulkActionKind::ExportAudio}) {
        auto out = vault_->apply_bulk({uid(1)}, BulkAction::of(kind));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().display(),
                  "vault operation failed: transcription and export are not changes to the library's rows");
    }
    // A space, a tab and the ideographic space U+3000: the name must count as empty for whitespace
    // beyond ASCII as well.
    auto out = vault_->apply_bulk({uid(1)}, BulkAction::add_tag(" \t\u3000"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "vault operation failed: A tag needs a name.");
    EXPECT_EQ(raw("SELECT count(*) FROM tags"), "0");
}

// A tag's id is its name with outer spaces trimmed, inner runs reduced to one space and letters
// lowered; the shown name keeps its case. "  Team   Sync " thus gives the id "team sync" and the
// name "Team Sync".
TEST_F(BulkApplyTest, TagsByNormalisedNameAndLinksTheSameTagInAnyCase) {
    add_dictation(uid(1), "one");
    add_dictation(uid(2), "two");
    auto first = vault_->apply_bulk({uid(1)}, BulkAction::add_tag("  Team   Sync "));
    ASSERT_TRUE(first);
    EXPECT_EQ(raw("SELECT id || '|' || name FROM tags"), "team sync|Team Sync");
    // Another spelling leads to the same id, so the first item is skipped as already tagged, the
    // second is linked, and no second tag row appears.
    auto second = vault_->apply_bulk({uid(1), uid(2)}, BulkAction::add_tag("TEAM SYNC"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::vector<ItemOutcome>{{uid(1), BulkOutcome::skipped(SkipReason::AlreadyTagged)},
                                                 {uid(2), BulkOutcome::done()}}));
    EXPECT_EQ(raw("SELECT count(*) FROM tags"), "1");
    EXPECT_EQ(raw("SELECT count(*) FROM recording_tags WHERE tag_id = 'team sync'"), "2");

    auto all_tagged = vault_->apply_bulk({uid(1), uid(2)}, BulkAction::add_tag("Other"));
    ASSERT_TRUE(all_tagged);
    auto none_new = vault_->apply_bulk({}, BulkAction::add_tag("Never"));
    ASSERT_TRUE(none_new);
    EXPECT_EQ(raw("SELECT count(*) FROM tags WHERE id = 'never'"), "0") << "no eligible item, no tag row";

    // remove_tag takes the tag's id and does not normalise it. "Team Sync" is the name, so both
    // links are still there for the next call to remove.
    auto removed = vault_->apply_bulk({uid(1), uid(2)}, BulkAction::remove_tag("Team Sync"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->size(), 2u);
    EXPECT_EQ((*removed)[0].outcome, BulkOutcome::skipped(SkipReason::NotTagged)) << "ids compare exactly";
    removed = vault_->apply_bulk({uid(1), uid(2)}, BulkAction::remove_tag("team sync"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(raw("SELECT count(*) FROM recording_tags WHERE tag_id = 'team sync'"), "0");
}

// The trigger refuses the third item. RAISE(ABORT) alone undoes only the failing statement, so
// anything an earlier statement starred returns to 0 only if the whole operation rolls back.
TEST_F(BulkApplyTest, AFailingStatementLeavesEveryItemAsItWas) {
    add_dictation(uid(1), "one");
    add_dictation(uid(2), "two");
    add_dictation(uid(3), "three");
    RawDb(db_path()).exec(
        "CREATE TRIGGER no_third BEFORE UPDATE OF is_starred ON recordings WHEN NEW.id = '" + uid(3) +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto out = vault_->apply_bulk({uid(1), uid(2), uid(3)}, BulkAction::of(BulkActionKind::Star));
    ASSERT_FALSE(out);
    // rfind with position 0 looks only at the start, so this checks the prefix and leaves SQLite's
    // own wording open.
    EXPECT_EQ(out.error().display().rfind("vault operation failed: ", 0), 0u) << out.error().display();
    for (int n : {1, 2, 3}) EXPECT_EQ(starred(n), "0") << n;
}

// Covers removal of the audio alone and of the whole item. In each pair one file can be removed
// and one cannot, and the failure must stay with its own item.
TEST_F(BulkApplyTest, AudioThatStaysOnDiskFailsItsItem) {
    add_dictation(uid(1), "one");
    add_dictation(uid(2), "two");
    add_dictation(uid(3), "three");
    add_dictation(uid(4), "four");
    // A non-empty folder where the WAV file was cannot be removed as a file,
    // whoever runs the test.
    for (int n : {2, 4}) {
        fs::path wav = dir_.path() / "recordings" / (uid(n) + ".wav");
        fs::remove(wav);
        fs::create_directories(wav);
        std::ofstream(wav / "keep") << "x";
    }
    auto audio = vault_->apply_bulk({uid(1), uid(2)}, BulkAction::of(BulkActionKind::DeleteAudio));
    ASSERT_TRUE(audio) << audio.error().display();
    // The call as a whole succeeds, and the first item stays done although the second fails.
    EXPECT_EQ(*audio,
              (std::vector<ItemOutcome>{{uid(1), BulkOutcome::done()},
                                        {uid(2), BulkOutcome::failed(std::string(bulk::kAudioRemains))}}));
    EXPECT_FALSE(fs::exists(dir_.path() / "recordings" / (uid(1) + ".wav")));

    auto whole = vault_->apply_bulk({uid(3), uid(4)}, BulkAction::of(BulkActionKind::Delete));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(*whole, (std::vector<ItemOutcome>{
                          {uid(3), BulkOutcome::done()},
                          {uid(4), BulkOutcome::failed(std::string(bulk::kAudioRemainsAfterDelete))}}));
    // Both rows are gone, including the one whose outcome is failed: a file that cannot be removed
    // does not bring its recording back.
    EXPECT_EQ(raw("SELECT count(*) FROM recordings WHERE id IN ('" + uid(3) + "', '" + uid(4) + "')"), "0");
}

// "taken" already exists as a primary key, so the middle insert fails. The other two must still be
// committed, together and once.
TEST_F(BulkApplyTest, JobInsertsShareOneCommitAndAFailedInsertFailsOnlyItsJob) {
    add_dictation(uid(1), "one");
    add_dictation(uid(2), "two");
    ASSERT_TRUE(vault_->insert_job(queued_job("taken", 1)));
    watch();
    auto results = vault_->insert_jobs({queued_job("a", 1), queued_job("taken", 2), queued_job("b", 2)});
    ASSERT_TRUE(results) << results.error().display();
    ASSERT_EQ(results->size(), 3u);
    // The results stand in the order of the request, one for each job.
    EXPECT_TRUE((*results)[0]);
    EXPECT_FALSE((*results)[1]);
    EXPECT_TRUE((*results)[2]);
    EXPECT_EQ(commits_, 1);
    auto jobs = vault_->list_jobs();
    ASSERT_TRUE(jobs);
    std::vector<std::string> order;
    for (const Job& j : *jobs) order.push_back(j.id + "@" + j.recording_id);
    // "taken" still belongs to recording 1 although the refused insert named recording 2, so the
    // existing row was not overwritten.
    EXPECT_EQ(order, (std::vector<std::string>{"taken@" + uid(1), "a@" + uid(1), "b@" + uid(2)}));
}

// Follows interrupted_runs through three paths: the batch insert, the read by id, and the jobs
// returned by a cancel. The values 2 and 0 differ so that a dropped or fixed column would show.
TEST_F(BulkApplyTest, BatchJobRowsKeepTheirInterruptedRunsWrittenAndRead) {
    add_dictation(uid(1), "one");
    Job again = queued_job("again", 1);
    again.interrupted_runs = 2;
    auto results = vault_->insert_jobs({again, queued_job("fresh", 1)});
    ASSERT_TRUE(results) << results.error().display();
    // The inner select orders by rowid so that group_concat joins the jobs in the order they were
    // inserted.
    EXPECT_EQ(raw("SELECT group_concat(id || ':' || interrupted_runs, ',') FROM (SELECT * FROM jobs ORDER BY "
                  "rowid)"),
              "again:2,fresh:0");

    auto read = vault_->jobs_by_ids({"again"});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().interrupted_runs, 2);
    auto canceled = vault_->cancel_queued_jobs({"again"}, 5);
    ASSERT_TRUE(canceled);
    ASSERT_EQ(canceled->size(), 1u);
    EXPECT_EQ(canceled->front().interrupted_runs, 2);
}

// The list holds a running job, two queued ones, a finished one, an unknown id and a repeat. Only
// q1 and q2 may change, and the repeated q1 is returned once.
TEST_F(BulkApplyTest, CancelTakesOnlyQueuedJobsOnceEach) {
    add_dictation(uid(1), "one");
    ASSERT_TRUE(vault_->insert_job(queued_job("run", 1, JobState::Running)));
    ASSERT_TRUE(vault_->insert_job(queued_job("q1", 1)));
    ASSERT_TRUE(vault_->insert_job(queued_job("q2", 1)));
    ASSERT_TRUE(vault_->insert_job(queued_job("done", 1, JobState::Done)));
    watch();
    auto canceled = vault_->cancel_queued_jobs({"run", "q1", "q2", "done", "nothing", "q1"}, 777);
    ASSERT_TRUE(canceled) << canceled.error().display();
    ASSERT_EQ(canceled->size(), 2u);
    for (const Job& j : *canceled) {
        EXPECT_EQ(j.state, JobState::Canceled);
        EXPECT_EQ(j.finished_at, 777);
    }
    EXPECT_EQ(commits_, 1);
    EXPECT_EQ(raw("SELECT group_concat(id || ':' || state, ',') FROM (SELECT * FROM jobs ORDER BY rowid)"),
              "run:running,q1:canceled,q2:canceled,done:done");
    // No job in this list is queued any more, so the result is empty, and the finish time stays
    // 777 instead of becoming 888.
    auto again = vault_->cancel_queued_jobs({"run", "q1", "q2"}, 888);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(raw("SELECT finished_at FROM jobs WHERE id = 'q1'"), "777");
}

// The 1200 ids split into groups of 500, 500 and 200. Indexes 10 and 1100 put the same job into
// the first and the third group, so a repeat cannot be caught within one group.
TEST_F(BulkApplyTest, LongJobListsAreReadInGroupsOf500AndARepeatIsCanceledOnce) {
    add_dictation(uid(1), "one");
    ASSERT_TRUE(vault_->insert_job(queued_job("twice", 1)));
    std::vector<std::string> ids;
    for (int i = 0; i < 1200; ++i) ids.push_back("none-" + std::to_string(i));
    ids[10] = "twice";
    ids[1100] = "twice";  // the third group
    watch();
    auto canceled = vault_->cancel_queued_jobs(ids, 5);
    ASSERT_TRUE(canceled);
    EXPECT_EQ(canceled->size(), 1u);
    EXPECT_EQ(job_selects_, (std::vector<long>{500, 500, 200}));

    job_selects_.clear();
    auto read = vault_->jobs_by_ids(ids);
    ASSERT_TRUE(read);
    // An IN list returns a row once however often its id appears, but the groups are separate
    // selects and jobs_by_ids does not merge them, hence 2. The cancel above returned the job
    // once.
    EXPECT_EQ(read->size(), 2u) << "each group finds the job once";
    EXPECT_EQ(job_selects_, (std::vector<long>{500, 500, 200}));
}

// Shows first that a refused operation commits nothing, then that each kind of operation commits
// exactly once however many items it has.
TEST_F(BulkApplyTest, TenThousandItemsCommitOncePerOperation) {
    std::vector<std::string> ids = add_rows(10000);
    // The trigger sits on the last id, so the refusal concerns just one of the 10000 items and
    // must still leave all of them unstarred.
    RawDb(db_path()).exec("CREATE TRIGGER no_last BEFORE UPDATE OF is_starred ON recordings WHEN NEW.id = '" +
                          ids.back() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    watch();
    auto refused = vault_->apply_bulk(ids, BulkAction::of(BulkActionKind::Star));
    ASSERT_FALSE(refused);
    EXPECT_EQ(raw("SELECT count(*) FROM recordings WHERE is_starred = 1"), "0");
    // SQLite does not call the commit hook for a rollback.
    EXPECT_EQ(commits_, 0);
    // Must go before the steps below, or the first of them would be refused as well.
    RawDb(db_path()).exec("DROP TRIGGER no_last");

    struct Step {
        const char* what;
        std::function<bool()> run;
    };
    std::vector<Job> jobs;
    std::vector<std::string> job_ids;
    for (const std::string& id : ids) {
        Job j;
        j.id = "job-" + id;
        j.recording_id = id;
        j.profile_id = "p";
        jobs.push_back(j);
        job_ids.push_back(j.id);
    }
    // The order matters: cancel needs the jobs inserted before it, and delete comes last because
    // it removes the recordings the others work on. bool() tells only that the call returned no
    // error; the outcomes of single items are not looked at.
    const Step steps[] = {
        {"star", [&] { return bool(vault_->apply_bulk(ids, BulkAction::of(BulkActionKind::Star))); }},
        {"add_tag", [&] { return bool(vault_->apply_bulk(ids, BulkAction::add_tag("Big"))); }},
        {"insert_jobs", [&] { return bool(vault_->insert_jobs(jobs)); }},
        {"cancel", [&] { return bool(vault_->cancel_queued_jobs(job_ids, 9)); }},
        {"delete", [&] { return bool(vault_->apply_bulk(ids, BulkAction::of(BulkActionKind::Delete))); }},
    };
    for (const Step& step : steps) {
        // Each step starts from zero, so an extra commit shows up in the step that made it.
        commits_ = 0;
        ASSERT_TRUE(step.run()) << step.what;
        EXPECT_EQ(commits_, 1) << step.what;
    }
    EXPECT_EQ(raw("SELECT count(*) FROM recordings"), "0");
    // The jobs go with their recordings through the cascade on jobs.recording_id.
    EXPECT_EQ(raw("SELECT count(*) FROM jobs"), "0");
}

}  // namespace
}  // namespace kelo::vault::testing
