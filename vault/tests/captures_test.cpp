// Capture rows: sessions, tracks, segments per version, peaks, audio folders.
#include "support/vault_fixture.h"
#include "vault/sqlite.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

// Checks how capture data is stored and read back: sessions, audio tracks, segments, versions,
// peaks and the folders that hold the audio. Most tests write through the vault and read through
// it again, while raw SQL supplies words the vault has to tolerate and looks at columns directly.
// Segments hang on a version, and list_segments answers for the recording's current version, so
// the order of insert_version, set_current_version and replace_segments matters. Several tests
// force a later write to fail and then check that the earlier ones were undone.
class CapturesTest : public VaultTest {
protected:
    void sql(const std::string& s) { RawDb(db_path()).exec(s); }
    // Inserts the row directly so that a test can store source, scope and format words that the
    // enums do not cover. The values are spliced into the SQL unescaped, so an argument must not
    // contain a single quote.
    void add_track(const std::string& id, const std::string& session, const std::string& source,
                   const std::string& scope = "system", const std::string& format = "ogg_opus") {
        sql("INSERT INTO audio_tracks (id, session_id, source, capture_scope, audio_filepath, "
            "archive_format, "
            "sample_rate, channels, start_offset_ms, duration_ms, heard_audio, rate_diverged) VALUES ('" +
            id + "', '" + session + "', '" + source + "', '" + scope + "', 'captures/" + session + "/" + id +
            ".opus', '" + format + "', 48000, 2, 0, 0, 0, 0)");
    }
    // Builds a segment of uid(1) that lasts 500 ms, so seg("s2", 900) runs from 900 to 1400. The
    // id is also put in the text.
    TranscriptSegment seg(const std::string& id, std::uint32_t start,
                          CaptureSource src = CaptureSource::Microphone) {
        return TranscriptSegment{id, uid(1), "t1", "text " + id, start, start + 500, src};
    }
};

TEST_F(CapturesTest, SessionsRoundTripAndUnknownWordsFallBack) {
    add_capture(uid(1), "recording", 100);
    add_capture(uid(2), "complete", 200);
    CaptureSession s;
    s.id = uid(1);
    s.title = "Planning";
    s.state = CaptureSessionState::Complete;
    s.started_at = 100;
    s.ended_at = 5100;
    s.self_audio_included = true;
    s.trigger = CaptureTrigger::Detected;
    s.error = "mic lost";
    // The duration is passed separately because it belongs to the recordings row, not to the
    // session; here it equals 5100 - 100. One call therefore updates two tables.
    ASSERT_TRUE(vault_->update_capture_session(s, 5000));
    auto got = vault_->get_capture_session(uid(1));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->title, "Planning");
    EXPECT_EQ((*got)->ended_at, 5100);
    EXPECT_EQ((*got)->profile_id, std::nullopt);
    EXPECT_EQ((*got)->error, "mic lost");
    EXPECT_EQ(RawDb(db_path()).one("SELECT duration_ms FROM recordings WHERE id = '" + uid(1) + "'"), "5000");

    auto ghost = s;
    ghost.id = "nobody";
    // An update that matches no row is still a success, so callers cannot use the result to learn
    // whether the session exists.
    EXPECT_TRUE(vault_->update_capture_session(ghost, 1));

    // Neither word is known: 'paused' reads as Interrupted, and 'Manual' with a capital reads as
    // Detected because the comparison is case-sensitive. The row is still listed instead of
    // failing the read.
    sql("UPDATE capture_sessions SET state = 'paused', trigger = 'Manual' WHERE id = '" + uid(2) + "'");
    auto list = vault_->list_capture_sessions();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Newest first: uid(2) was added with 200, uid(1) with 100.
    EXPECT_EQ((*list)[0].id, uid(2));
    EXPECT_EQ((*list)[0].state, CaptureSessionState::Interrupted);
    EXPECT_EQ((*list)[0].trigger, CaptureTrigger::Detected);
    // An unknown id gives a successful result holding an empty optional, so the error and the
    // absence are checked separately.
    auto none = vault_->get_capture_session("x");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(CapturesTest, FailedSecondUpdateKeepsTheSessionAsItWas) {
    add_capture(uid(1), "recording", 100);
    // A trigger that refuses the recordings update makes the second statement fail.
    sql("CREATE TRIGGER no_duration BEFORE UPDATE OF duration_ms ON recordings BEGIN SELECT RAISE(ABORT, "
        "'no'); END");
    CaptureSession s;
    s.id = uid(1);
    s.title = "Changed";
    s.state = CaptureSessionState::Complete;
    EXPECT_FALSE(vault_->update_capture_session(s, 10));
    auto got = vault_->get_capture_session(uid(1));
    ASSERT_TRUE(got && *got);
    // The title is the one the fixture gave the capture. The session update had already been made
    // when the trigger refused the duration, so both statements must share one transaction.
    EXPECT_EQ((*got)->title, "Standup");
    EXPECT_EQ((*got)->state, CaptureSessionState::Recording);
}

TEST_F(CapturesTest, TracksReadBackWithLenientWords) {
    add_capture(uid(1));
    // The short name "zoom" is stored here and read back as the full app id "us.zoom.xos".
    add_track("b", uid(1), "system_output", "client:zoom", "flac");
    // Three words that fall back: "Microphone" reads as SystemOutput, "FLAC" as OggOpus, and
    // "client:" without an app as the default scope.
    add_track("a", uid(1), "Microphone", "client:", "FLAC");
    add_track("c", uid(1), "microphone", "client:com.example.app");
    auto tracks = vault_->list_tracks(uid(1));
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->size(), 3u);
    // Order by source text: "Microphone" < "microphone" < "system_output".
    EXPECT_EQ((*tracks)[0].id, "a");
    EXPECT_EQ((*tracks)[0].source, CaptureSource::SystemOutput);
    EXPECT_EQ((*tracks)[0].archive_format, ArchiveFormat::OggOpus);
    EXPECT_EQ((*tracks)[0].capture_scope, CaptureScope{});
    EXPECT_EQ((*tracks)[1].capture_scope.app_id, "com.example.app");
    EXPECT_EQ((*tracks)[1].source, CaptureSource::Microphone);
    EXPECT_EQ((*tracks)[2].archive_format, ArchiveFormat::Flac);
    EXPECT_EQ((*tracks)[2].capture_scope.app_id, "us.zoom.xos");

    // Index 1 is track "c". The copy changes measured values and also sample_rate, to show that
    // update_track leaves the format columns as they were inserted.
    auto t = (*tracks)[1];
    t.duration_ms = 777;
    t.heard_audio = true;
    t.start_offset_ms = 12;
    t.rate_diverged = true;
    t.sample_rate = 1;  // not rewritten
    ASSERT_TRUE(vault_->update_track(t));
    tracks = vault_->list_tracks(uid(1));
    EXPECT_EQ((*tracks)[1].duration_ms, 777u);
    EXPECT_TRUE((*tracks)[1].heard_audio && (*tracks)[1].rate_diverged);
    EXPECT_EQ((*tracks)[1].sample_rate, 48000u);
}

TEST_F(CapturesTest, SegmentsAreReplacedPerVersionAndReadForTheCurrentOne) {
    add_capture(uid(1));
    EXPECT_TRUE(vault_->list_segments(uid(1))->empty());  // no current version
    auto v1 = version(uid(1), "a", "a");
    auto v2 = version(uid(1), "b", "b");
    ASSERT_TRUE(vault_->insert_version(v1));
    ASSERT_TRUE(vault_->insert_version(v2));
    ASSERT_TRUE(vault_->set_current_version(uid(1), v1.id));
    // The segments are handed over out of order, 900 before 100, and are read back sorted by
    // start. Replacing v2's segments afterwards must not touch these, which is why two are still
    // listed.
    ASSERT_TRUE(vault_->replace_segments(uid(1), v1.id,
                                         {seg("s2", 900), seg("s1", 100, CaptureSource::SystemOutput)}));
    ASSERT_TRUE(vault_->replace_segments(uid(1), v2.id, {seg("s3", 50)}));
    auto segs = vault_->list_segments(uid(1));
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 2u);
    EXPECT_EQ((*segs)[0].id, "s1");
    EXPECT_EQ((*segs)[0].source, CaptureSource::SystemOutput);

    // A batch that fails half-way leaves the old segments.
    EXPECT_FALSE(vault_->replace_segments(uid(1), v1.id, {seg("s9", 1), seg("s3", 2)}));
    // The id s3 already belongs to v2, so the batch fails after s9. Both the removal of v1's old
    // segments and the insert of s9 have to be rolled back.
    EXPECT_EQ(vault_->list_segments(uid(1))->size(), 2u);

    // An empty list clears the segments of this version alone; v2 still has its one segment once
    // it becomes current.
    ASSERT_TRUE(vault_->replace_segments(uid(1), v1.id, {}));
    EXPECT_TRUE(vault_->list_segments(uid(1))->empty());
    ASSERT_TRUE(vault_->set_current_version(uid(1), v2.id));
    EXPECT_EQ(vault_->list_segments(uid(1))->size(), 1u);
}

TEST_F(CapturesTest, AVersionWithItsSegmentsIsStoredWholeOrNotAtAll) {
    add_capture(uid(1));
    auto v1 = version(uid(1), "a", "a");
    // This one call inserts the version, writes its segments and makes it current, so no
    // set_current_version follows.
    ASSERT_TRUE(vault_->store_capture_version(v1, {seg("s1", 100), seg("s2", 900)}));
    auto entry = vault_->get_recording(uid(1)).value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->recording.current_version_id, v1.id);
    EXPECT_EQ(vault_->list_segments(uid(1))->size(), 2u);

    // A segment that cannot be written (its id taken) leaves no new version
    // behind, and the current one with its segments as they were.
    auto v2 = version(uid(1), "b", "b");
    // The free id s3 comes before the taken s1, so the failure does not come from the first
    // segment of the batch.
    EXPECT_FALSE(vault_->store_capture_version(v2, {seg("s3", 50), seg("s1", 60)}));
    EXPECT_EQ(vault_->list_versions(uid(1))->size(), 1u);
    EXPECT_EQ(vault_->get_recording(uid(1)).value()->recording.current_version_id, v1.id);
    EXPECT_EQ(vault_->list_segments(uid(1))->size(), 2u);
}

TEST_F(CapturesTest, PeaksAreFormattedParsedAndClearedWithTheAudio) {
    add_capture(uid(1));
    add_track("t1", uid(1), "microphone");
    // Values are clamped to 0 through 1 and written with three decimals: -0.5 becomes 0.000 and
    // 1.5 becomes 1.000.
    ASSERT_TRUE(vault_->store_peaks("t1", {-0.5f, 0.25f, 1.5f}));
    EXPECT_EQ(RawDb(db_path()).one("SELECT peaks FROM audio_tracks"), "0.000,0.250,1.000");
    ASSERT_TRUE(vault_->store_peaks("t1", {}));
    // quote() tells empty text from NULL. An empty list is stored as '', whereas deleting the
    // audio sets the column to NULL.
    EXPECT_EQ(RawDb(db_path()).one("SELECT quote(peaks) FROM audio_tracks"), "''");
    EXPECT_TRUE(vault_->store_peaks("missing", {0.1f}));

    // next() returns an empty optional both at the end and on bad input, so failed() has to be
    // asked after the loop.
    PeaksParser ok("0.000,0.412,1.000");
    std::vector<float> got;
    while (auto v = ok.next()) got.push_back(*v);
    EXPECT_FALSE(ok.failed());
    EXPECT_EQ(got, (std::vector<float>{0.0f, 0.412f, 1.0f}));
    // An empty field, a field that is no number and a trailing comma are each refused.
    for (const char* bad : {"0.1,,0.2", "0.1,x", "0.5,"}) {
        PeaksParser p(bad);
        while (p.next()) {
        }
        EXPECT_TRUE(p.failed()) << bad;
    }

    // Peaks are stored again first, so the NULL found after the deletion shows that they were
    // cleared.
    ASSERT_TRUE(vault_->store_peaks("t1", {0.5f}));
    // Audio may also lie under "meetings", and deletion has to remove that folder as well as the
    // one under "captures".
    fs::create_directories(dir_.path() / "meetings" / uid(1));
    ASSERT_TRUE(vault_->delete_capture_audio(uid(1)));
    EXPECT_EQ(RawDb(db_path()).one("SELECT peaks IS NULL FROM audio_tracks"), "1");
    EXPECT_FALSE(fs::exists(dir_.path() / "captures" / uid(1)));
    EXPECT_FALSE(fs::exists(dir_.path() / "meetings" / uid(1)));
    EXPECT_TRUE(vault_->delete_capture_audio(uid(1)));   // already gone
    EXPECT_EQ(vault_->list_tracks(uid(1))->size(), 1u);  // rows stay
}

TEST_F(CapturesTest, UnfinishedCapturesAreTheThreeRunningStates) {
    const char* states[] = {"preparing", "recording",   "finalizing", "complete",
                            "failed",    "interrupted", "Recording"};
    // State i goes to uid(i + 1), so the first three words belong to uid(1) to uid(3). "Recording"
    // with a capital is not matched and stays out.
    for (int i = 0; i < 7; ++i) add_capture(uid(i + 1), states[i]);
    // capture_states is static and works through the guard, so the caller must already hold the
    // vault's lock.
    auto guard = vault_->lock();
    auto set = Vault::capture_states(guard);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, (std::unordered_set<std::string>{uid(1), uid(2), uid(3)}));
}

}  // namespace
}  // namespace kelo::vault::testing
