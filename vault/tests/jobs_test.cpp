// Job rows: queue order, lenient words, progress, cascade.
#include "support/vault_fixture.h"

namespace kelo::vault::testing {
namespace {

// Checks the job table as a queue: jobs are inserted for a recording, listed in row order,
// claimed, updated and removed with their recording. Queue order rests on the rowid and not on
// created_at. The queries that pick jobs by state are compared with the plain functions in the
// jobs namespace, run over the full list, so both must change together. A recording has to exist
// before a job can refer to it, which is why the tests begin with add_dictation.
class JobsTest : public VaultTest {
protected:
    // The state is left at its default, which the claim test relies on being queued. Tests that
    // need another recording overwrite recording_id afterwards.
    Job job(const std::string& id, std::int64_t created_at) {
        Job j;
        j.id = id;
        j.recording_id = uid(1);
        j.profile_id = "default";
        j.created_at = created_at;
        return j;
    }
};

TEST_F(JobsTest, QueueOrderIsInsertionOrderWhateverTheTimes) {
    add_dictation(uid(1), "x");
    // The times fall while the rows are added, so sorting by created_at would give C, B, A.
    ASSERT_TRUE(vault_->insert_job(job("A", 300)));
    ASSERT_TRUE(vault_->insert_job(job("B", 200)));
    ASSERT_TRUE(vault_->insert_job(job("C", 100)));
    EXPECT_FALSE(vault_->insert_job(job("A", 50)));  // duplicate id
    auto orphan = job("D", 1);
    orphan.recording_id = "missing";
    // A job for a recording that does not exist is refused. Neither this row nor the duplicate "A"
    // is left behind, so three jobs remain.
    EXPECT_FALSE(vault_->insert_job(orphan));
    auto list = vault_->list_jobs();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "A");
    EXPECT_EQ((*list)[1].id, "B");
    EXPECT_EQ((*list)[2].id, "C");
    EXPECT_LT((*list)[0].rowid, (*list)[2].rowid);
}

TEST_F(JobsTest, UpdatesWriteEveryFieldAndUnknownWordsReadLeniently) {
    add_dictation(uid(1), "x");
    auto j = job("A", 1);
    ASSERT_TRUE(vault_->insert_job(j));
    j.state = JobState::Done;
    j.error = "the second track could not be read";
    j.progress = 0.5f;
    j.started_at = 10;
    j.finished_at = 20;
    j.profile_id = "other";
    j.interrupted_runs = 1;
    ASSERT_TRUE(vault_->update_job(j));
    auto list = vault_->list_jobs();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().state, JobState::Done);
    EXPECT_EQ(list->front().interrupted_runs, 1);
    EXPECT_EQ(list->front().error, j.error);
    EXPECT_FLOAT_EQ(list->front().progress, 0.5f);
    EXPECT_EQ(list->front().finished_at, 20);
    EXPECT_EQ(list->front().profile_id, "other");
    // Clearing the optional must write NULL; otherwise the old message would stay on the job.
    j.error.reset();
    ASSERT_TRUE(vault_->update_job(j));
    EXPECT_EQ(RawDb(db_path()).one("SELECT error IS NULL FROM jobs"), "1");
    auto ghost = job("nobody", 1);
    // As with capture sessions, updating an id that is not stored succeeds and changes nothing.
    EXPECT_TRUE(vault_->update_job(ghost));

    // 'transcribe_meeting' is still accepted as a name for TranscribeCapture, and the unknown
    // state 'paused' reads as Queued, so such a job would be run rather than lost.
    RawDb(db_path()).exec("UPDATE jobs SET kind = 'transcribe_meeting', state = 'paused', progress = 1");
    list = vault_->list_jobs();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().kind, JobKind::TranscribeCapture);
    EXPECT_EQ(list->front().state, JobState::Queued);
    EXPECT_FLOAT_EQ(list->front().progress, 1.0f);
    // Leniency covers words, not numbers: a progress that is text makes the whole list fail.
    RawDb(db_path()).exec("UPDATE jobs SET progress = 'half'");
    EXPECT_FALSE(vault_->list_jobs());
}

TEST_F(JobsTest, DeletingTheRecordingRemovesItsJobs) {
    add_dictation(uid(1), "x");
    ASSERT_TRUE(vault_->insert_job(job("A", 1)));
    ASSERT_TRUE(vault_->delete_recording(uid(1)));
    auto list = vault_->list_jobs();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(JobsTest, ARecordingAndTheJobThatOwesItsTextGoInTogetherOrTheJobAloneIsRefused) {
    add_dictation(uid(1), "x");
    ASSERT_TRUE(vault_->insert_job(job("A", 1)));
    const std::vector<float> second(16000, 0.0f);
    struct Case {
        const char* what;
        std::string recording_id;
        std::string job_id;
        bool job_written;
    };
    // "A" was inserted above, so the second case collides on the job id while its recording is
    // new.
    const Case cases[] = {
        {"both", uid(2), "B", true},
        {"job id taken", uid(3), "A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto owed = job(c.job_id, 2);
        owed.recording_id = c.recording_id;
        // The result has two layers: the outer one says whether the recording was stored, the
        // inner optional whether its job was too. A refused job does not undo the recording.
        auto stored = vault_->insert_recording(dictation(c.recording_id), second, owed);
        ASSERT_TRUE(stored) << stored.error().display();
        EXPECT_EQ(stored->has_value(), c.job_written);
        auto rec = vault_->get_recording(c.recording_id);
        ASSERT_TRUE(rec);
        EXPECT_TRUE(rec->has_value());
        auto latest = vault_->latest_job(c.recording_id);
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->has_value(), c.job_written);
    }
    // A recording that cannot be stored takes its job with it.
    auto again = job("C", 3);
    again.recording_id = uid(2);
    // uid(2) was stored by the first case, so this recording is a duplicate. Job "C" has a free id
    // but must not appear, leaving just A and B.
    EXPECT_FALSE(vault_->insert_recording(dictation(uid(2)), second, again));
    auto list = vault_->list_jobs();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
}

// The runner's and the queue view's own queries answer what the pure rules
// answer over the whole table.
TEST_F(JobsTest, TheQueueQueriesAgreeWithTheRules) {
    for (int r = 1; r <= 4; ++r) add_dictation(uid(r), "x");
    const struct {
        const char* id;
        int recording;
        JobState state;
    } rows[] = {
        {"a1", 1, JobState::Done},    {"b1", 2, JobState::Failed}, {"a2", 1, JobState::Queued},
        {"c1", 3, JobState::Queued},  {"d1", 4, JobState::Failed}, {"d2", 4, JobState::Canceled},
        {"c2", 3, JobState::Running}, {"b2", 2, JobState::Queued}, {"e0", 1, JobState::Done},
    };
    for (const auto& row : rows) {
        // The jobs share one created_at, so only the order of insertion can decide which is later.
        Job j = job(row.id, 1);
        j.recording_id = uid(row.recording);
        j.state = row.state;
        ASSERT_TRUE(vault_->insert_job(j));
    }
    // A word the rules read as queued.
    RawDb(db_path()).exec("UPDATE jobs SET state = 'paused' WHERE id = 'b2'");
    // b2 now holds a word other than 'queued', so a query that compared with that word alone would
    // miss it and differ from the rules.
    auto all = vault_->list_jobs();
    ASSERT_TRUE(all);
    auto ids = [](const std::vector<Job>& jobs) {
        std::vector<std::string> out;
        for (const auto& j : jobs) out.push_back(j.id);
        return out;
    };
    auto view = vault_->queue_view_jobs();
    ASSERT_TRUE(view);
    EXPECT_EQ(ids(*view), ids(jobs::queue_view(*all)));
    // A recording's newest job decides: a2 is hidden by the finished e0, c1 by the running c2, and
    // recording 4 ends in the canceled d2.
    EXPECT_EQ(ids(*view), (std::vector<std::string>{"b2", "c2"}));

    auto next = vault_->next_queued_job({});
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->id, jobs::next_queued(*all)->id);
    // The runner takes the earliest queued row, even though recording 1 has a later job, e0, that
    // is already done.
    EXPECT_EQ((*next)->id, "a2");
    // The argument lists ids to pass over. Without a2 and c1, the next in row order is b2.
    auto skipped = vault_->next_queued_job({"a2", "c1"});
    ASSERT_TRUE(skipped && *skipped);
    EXPECT_EQ((*skipped)->id, "b2");

    for (int r = 1; r <= 4; ++r) {
        auto latest = vault_->latest_job(uid(r));
        ASSERT_TRUE(latest && *latest);
        EXPECT_EQ((*latest)->id, jobs::latest_for_recording(*all, uid(r))->id);
    }
    auto running = vault_->running_jobs();
    ASSERT_TRUE(running);
    EXPECT_EQ(ids(*running), (std::vector<std::string>{"c2"}));
}

TEST_F(JobsTest, AClaimTakesOnlyAJobThatIsStillQueued) {
    add_dictation(uid(1), "x");
    Job j = job("A", 1);
    ASSERT_TRUE(vault_->insert_job(j));
    Job started = j;
    // start() changes only this copy; the stored row remains queued until claim_job writes it.
    ASSERT_TRUE(started.start(77));
    auto first = vault_->claim_job(started);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    // The row is now Running, so the second claim reports false. Losing a claim is a normal answer
    // and not an error, so a caller must check the value as well as the result.
    auto second = vault_->claim_job(started);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    auto list = vault_->list_jobs();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().state, JobState::Running);
    EXPECT_EQ(list->front().started_at, 77);
}

}  // namespace
}  // namespace kelo::vault::testing
