// Job rows: queue order, lenient words, progress, cascade.
#include "support/vault_fixture.h"

namespace kelo::vault::testing {
namespace {

class JobsTest : public VaultTest {
protected:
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
    ASSERT_TRUE(vault_->insert_job(job("A", 300)));
    ASSERT_TRUE(vault_->insert_job(job("B", 200)));
    ASSERT_TRUE(vault_->insert_job(job("C", 100)));
    EXPECT_FALSE(vault_->insert_job(job("A", 50)));  // duplicate id
    auto orphan = job("D", 1);
    orphan.recording_id = "missing";
    EXPECT_FALSE(vault_->insert_job(orphan));
    auto list = vault_->list_jobs();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "A");
    EXPECT_EQ((*list)[1].id, "B");
    EXPECT_EQ((*list)[2].id, "C");
    EXPECT_LT((*list)[0].queue_order, (*list)[2].queue_order);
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
    ASSERT_TRUE(vault_->update_job(j));
    auto list = vault_->list_jobs();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().state, JobState::Done);
    EXPECT_EQ(list->front().error, j.error);
    EXPECT_FLOAT_EQ(list->front().progress, 0.5f);
    EXPECT_EQ(list->front().finished_at, 20);
    EXPECT_EQ(list->front().profile_id, "other");
    j.error.reset();
    ASSERT_TRUE(vault_->update_job(j));
    EXPECT_EQ(RawDb(db_path()).one("SELECT error IS NULL FROM jobs"), "1");
    auto ghost = job("nobody", 1);
    EXPECT_TRUE(vault_->update_job(ghost));

    RawDb(db_path()).exec("UPDATE jobs SET kind = 'transcribe_meeting', state = 'paused', progress = 1");
    list = vault_->list_jobs();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().kind, JobKind::TranscribeCapture);
    EXPECT_EQ(list->front().state, JobState::Queued);
    EXPECT_FLOAT_EQ(list->front().progress, 1.0f);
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

}  // namespace
}  // namespace kelo::vault::testing
