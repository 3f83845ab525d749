// Retention: the plan a policy yields, its summary, and the purge.
#include <fstream>

#include "support/vault_fixture.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

using A = PurgeKind;

// Times are in milliseconds: 24 * 60 * 60 * 1000 = 86'400'000. With now at day 100, a row made 300
// days ago lies at day -200, so some rows carry negative times.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 100 * kDay;

// The planning tests measure ages against a fixed now, so their results do not depend on the
// clock.
class RetentionTest : public VaultTest {
protected:
    // A failed call is recorded as a test failure before the empty plan is returned, so a case
    // that expects an empty plan cannot pass by accident. The guard is released on return, before
    // the test writes again.
    RetentionPlan plan(const RetentionPolicy& p, std::int64_t now = kNow) {
        auto guard = vault_->lock();
        auto r = vault_->plan_retention(guard, p, now);
        EXPECT_TRUE(r) << r.error().display();
        return r ? *r : RetentionPlan{};
    }
    // Each pair holds the rule for dictations first and for captures second. Here both kinds get
    // the same rule; a test that needs them to differ fills the pairs itself.
    static RetentionPolicy policy(RetentionValue text, RetentionValue audio, bool coupled = false) {
        RetentionPolicy p;
        p.transcripts = {text, text};
        p.audio = {audio, audio};
        p.audio_coupled_to_text = {coupled, coupled};
        return p;
    }
    // Goes around the vault's own methods through a separate connection that lasts for this one
    // call.
    void sql(const std::string& s) { RawDb(db_path()).exec(s); }
};

// Five dictations and a capture are set up so that each differs in one respect that matters to the
// plan. The starred dictation and the capture still in state "recording" are 300 days old, yet no
// case may list them.
TEST_F(RetentionTest, PlansFollowTheRules) {
    using V = RetentionValue;
    add_dictation(uid(1), "old with text", kNow - 31 * kDay);
    add_dictation(uid(2), " ", kNow - 31 * kDay);  // no text
    add_dictation(uid(3), "file gone", kNow - 31 * kDay);
    // Only the file goes; the row stays. An audio rule then has nothing to remove for uid(3),
    // while a text rule can still take the item.
    fs::remove(dir_.path() / "recordings" / (uid(3) + ".wav"));
    add_dictation(uid(4), "yesterday", kNow - kDay);
    add_dictation(uid(5), "starred", kNow - 300 * kDay);
    ASSERT_TRUE(vault_->set_starred(uid(5), true));
    add_capture(uid(6), "recording", kNow - 300 * kDay);

    // With audio at 30 days, uid(2) is spared although it is 31 days old: it has no text, so
    // nothing would remain of it. With text at never, uid(4) is one day old and loses only its
    // transcripts, unless coupling takes the audio too and makes it a whole item. An age of
    // exactly 31 days does not pass a limit of 31 days.
    struct Case {
        const char* name;
        RetentionPolicy p;
        RetentionPlan want;
    } cases[] = {
        {"audio 30 days", policy(V::forever(), V::days(30)), {{uid(1), A::Audio}}},
        {"text 7 days, audio follows",
         policy(V::days(7), V::follow_item()),
         {{uid(1), A::Item}, {uid(2), A::Item}, {uid(3), A::Item}}},
        {"text never, audio 30 days",
         policy(V::never(), V::days(30)),
         {{uid(1), A::Item}, {uid(2), A::Item}, {uid(3), A::Item}, {uid(4), A::Transcripts}}},
        {"text never, audio 30 days, coupled",
         policy(V::never(), V::days(30), true),
         {{uid(1), A::Item}, {uid(2), A::Item}, {uid(3), A::Item}, {uid(4), A::Item}}},
        {"exactly at the limit", policy(V::forever(), V::days(31)), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan(c.p), c.want) << c.name;
}

TEST_F(RetentionTest, CountsKeepTheNewestAndUnfinishedCapturesTakeAPlace) {
    using V = RetentionValue;
    // All three share one instant, so only the tie break decides: count(2) keeps uid(1) and
    // uid(2), and uid(3) goes although it was inserted first.
    for (int i = 3; i >= 1; --i) add_dictation(uid(i), "same instant", kNow - kDay);
    EXPECT_EQ(plan(policy(V::count(2), V::follow_item())), (RetentionPlan{{uid(3), A::Item}}));

    add_capture(uid(10), "recording", kNow);
    add_capture(uid(11), "complete", kNow - kDay);
    RetentionPolicy p;
    // Dictations are kept forever here, so the three from above stay out of the plan and only the
    // captures compete for the single place.
    p.transcripts = {V::forever(), V::count(1)};
    p.audio = {V::follow_item(), V::follow_item()};
    // The running capture is the newest: it keeps its place and is never planned.
    EXPECT_EQ(plan(p), (RetentionPlan{{uid(11), A::Item}}));
}

// A job can be done and still carry an error. While that is the last run, the audio is held back
// even under a rule of never, since another run may need it.
TEST_F(RetentionTest, PartlyFailedRunKeepsAudioUntilALaterRun) {
    using V = RetentionValue;
    add_dictation(uid(1), "text", kNow - kDay);
    Job j;
    j.id = "j";
    j.recording_id = uid(1);
    j.profile_id = "default";
    j.state = JobState::Done;
    j.error = "one track failed";
    j.finished_at = kNow - kDay + 10;
    ASSERT_TRUE(vault_->insert_job(j));
    auto p = policy(V::forever(), V::never());
    EXPECT_EQ(plan(p), RetentionPlan{});
    // Dated 20 ms after the dictation, so after the job's end at 10 ms. The date stays the same
    // for both versions below, which leaves the kind as the only difference.
    auto later = version(uid(1), "again", "again", kNow - kDay + 20);
    later.kind = VersionKind::ReClean;
    ASSERT_TRUE(vault_->insert_version(later));
    EXPECT_EQ(plan(p), RetentionPlan{});  // a re-clean is not a new run
    later.id = new_uuid();
    later.kind = VersionKind::ReTranscribe;
    ASSERT_TRUE(vault_->insert_version(later));
    EXPECT_EQ(plan(p), (RetentionPlan{{uid(1), A::Audio}}));
}

TEST_F(RetentionTest, SummaryIdIsOrderFree) {
    // Each part of the id is the length of the recording's id, that id and a letter for the kind,
    // and the parts are sorted: "bb" with Item gives 2:bb:i and comes last. Any order of the same
    // entries must give the same id.
    RetentionPlan a{{"bb", A::Item}, {"a", A::Audio}, {"a", A::Transcripts}};
    RetentionPlan b{a[2], a[0], a[1]};
    auto s = retention::plan_summary(a);
    EXPECT_EQ(s.plan_id, "1:a:a|1:a:t|2:bb:i");
    EXPECT_EQ(retention::plan_summary(b).plan_id, s.plan_id);
    EXPECT_EQ(s.items, 1u);
    EXPECT_EQ(s.audio, 1u);
    EXPECT_EQ(s.transcripts, 1u);
    EXPECT_EQ(retention::plan_summary({}).plan_id, "");
}

TEST_F(RetentionTest, PurgeLeavesExactlyWhatThePlanSays) {
    add_dictation(uid(1), "audio goes", 1);
    add_dictation(uid(2), "text goes", 2);
    add_dictation(uid(3), "all goes", 3);
    add_dictation(uid(4), "stays", 4);
    add_capture(uid(5), "complete", 5);
    sql("INSERT INTO audio_tracks (id, session_id, source, audio_filepath, sample_rate, channels, "
        "start_offset_ms, "
        "duration_ms, peaks) VALUES ('t', '" +
        uid(5) + "', 'microphone', 'captures/x', 48000, 1, 0, 0, '0.5')");
    // One entry for each kind of purge, plus an id that has no row, which must not make the purge
    // fail.
    RetentionPlan p{{uid(1), A::Audio},
                    {uid(2), A::Transcripts},
                    {uid(3), A::Item},
                    {uid(5), A::Audio},
                    {"missing", A::Item}};
    {
        auto guard = vault_->lock();
        ASSERT_TRUE(vault_->purge(guard, p));
    }
    auto rec = dir_.path() / "recordings";
    EXPECT_FALSE(fs::exists(rec / (uid(1) + ".wav")));
    EXPECT_TRUE(fs::exists(rec / (uid(2) + ".wav")));
    EXPECT_FALSE(fs::exists(rec / (uid(3) + ".wav")));
    EXPECT_TRUE(fs::exists(rec / (uid(4) + ".wav")));
    EXPECT_FALSE(fs::exists(dir_.path() / "captures" / uid(5)));
    RawDb db(db_path());
    // Five recordings less uid(3) leaves four: only an Item entry deletes the row.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM recordings"), 4);
    EXPECT_EQ(
        db.one("SELECT cleaned_transcript FROM transcript_versions WHERE recording_id = '" + uid(1) + "'"),
        "audio goes");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_versions WHERE recording_id = '" + uid(2) + "'"), 0);
    // The pointer to the current version has to be cleared along with the versions, or it would
    // name a deleted row.
    EXPECT_EQ(db.one("SELECT current_version_id IS NULL FROM recordings WHERE id = '" + uid(2) + "'"), "1");
    EXPECT_EQ(db.one("SELECT peaks IS NULL FROM audio_tracks"), "1");
    auto found = vault_->search_recordings(*fts_match_query("goes"), {}, 10, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);  // only the item that kept its text
}

TEST_F(RetentionTest, FailedPurgeTouchesNoRowAndNoFile) {
    add_dictation(uid(1), "first", 1);
    add_dictation(uid(2), "second", 2);
    // The trigger refuses only the second item, so the deletion of uid(1) is allowed by itself and
    // has to be undone when uid(2) aborts the purge.
    sql("CREATE TRIGGER refuse BEFORE DELETE ON recordings WHEN old.id = '" + uid(2) +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    {
        auto guard = vault_->lock();
        auto r = vault_->purge(guard, {{uid(1), A::Item}, {uid(2), A::Item}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "refused");
    }
    // If files went before the rows were settled, uid(1) would keep its row and lose its audio.
    EXPECT_TRUE(fs::exists(dir_.path() / "recordings" / (uid(1) + ".wav")));
    EXPECT_EQ(RawDb(db_path()).count("SELECT COUNT(*) FROM recordings"), 2);
}

}  // namespace
}  // namespace kelo::vault::testing
