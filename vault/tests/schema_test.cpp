// Opening a library: the schema, migrations from older layouts and the
// folder tests.
#include <fstream>

#include "support/vault_fixture.h"
#include "vault/paths.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

// The layout of a library from before schema version 1: no `kind` or `title`
// on recordings, no trigger on sessions, no rate, scope or format
// on tracks, no version on segments, no full-text index.
constexpr const char* kOldLayout = R"sql(
CREATE TABLE recordings (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL,
    audio_filepath TEXT NOT NULL, is_starred INTEGER NOT NULL DEFAULT 0,
    current_version_id TEXT REFERENCES transcript_versions(id));
CREATE TABLE tags (id TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE recording_tags (recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE, PRIMARY KEY (recording_id, tag_id));
CREATE TABLE transcript_versions (id TEXT PRIMARY KEY,
    recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE, created_at INTEGER NOT NULL,
    kind TEXT NOT NULL, model_used TEXT NOT NULL, profile_id TEXT, profile_name TEXT, profile_snapshot TEXT,
    raw_transcript TEXT NOT NULL, cleaned_transcript TEXT NOT NULL);
CREATE TABLE jobs (id TEXT PRIMARY KEY, kind TEXT NOT NULL,
    recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE, profile_id TEXT NOT NULL,
    state TEXT NOT NULL, error TEXT, progress REAL NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
    started_at INTEGER, finished_at INTEGER);
CREATE TABLE capture_sessions (id TEXT PRIMARY KEY REFERENCES recordings(id) ON DELETE CASCADE,
    title TEXT NOT NULL, state TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER,
    self_audio_included INTEGER NOT NULL DEFAULT 0, error TEXT, profile_id TEXT);
CREATE TABLE audio_tracks (id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES capture_sessions(id) ON DELETE CASCADE, source TEXT NOT NULL,
    audio_filepath TEXT NOT NULL, sample_rate INTEGER NOT NULL, channels INTEGER NOT NULL,
    start_offset_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL, heard_audio INTEGER NOT NULL DEFAULT 0,
    peaks TEXT);
CREATE TABLE transcript_segments (id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES capture_sessions(id) ON DELETE CASCADE, track_id TEXT NOT NULL,
    speaker TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, text TEXT NOT NULL);
)sql";

// Rows of that older layout: a dictation with a transcript, a meeting with
// its session, track, segments and a queued job, and a take without text.
constexpr const char* kOldRows = R"sql(
INSERT INTO recordings VALUES ('d1', 100, 1000, 'recordings/d1.wav', 1, NULL);
INSERT INTO transcript_versions VALUES ('v1', 'd1', 100, 'capture', 'm', NULL, NULL, NULL,
    'raw pelican words', 'cleaned albatross words');
INSERT INTO recordings VALUES ('m1', 200, 5000, 'meetings/m1', 0, NULL);
INSERT INTO transcript_versions VALUES ('v2', 'm1', 200, 're-transcribe', 'm', NULL, NULL, NULL,
    'meeting notes', 'meeting notes');
INSERT INTO capture_sessions VALUES ('m1', 'Weekly', 'complete', 200, 300, 1, NULL, 'meeting');
INSERT INTO audio_tracks VALUES ('t1', 'm1', 'microphone', 'meetings/m1/mic.opus', 48000, 1, 0, 5000, 1,
    '0.000,0.500');
INSERT INTO transcript_segments VALUES ('s1', 'm1', 't1', 'Me', 0, 900, 'hello');
INSERT INTO transcript_segments VALUES ('s2', 'm1', 't1', 'Them', 1000, 1900, 'hi there');
INSERT INTO jobs VALUES ('j1', 'transcribe_meeting', 'm1', 'meeting', 'queued', NULL, 0, 250, NULL, NULL);
INSERT INTO recordings VALUES ('d2', 300, 2000, 'recordings/d2.wav', 0, NULL);
UPDATE recordings SET current_version_id = 'v1' WHERE id = 'd1';
UPDATE recordings SET current_version_id = 'v2' WHERE id = 'm1';
INSERT INTO tags VALUES ('work', 'Work');
INSERT INTO recording_tags VALUES ('d1', 'work');
)sql";

// The folder does not exist beforehand, so opening has to create it as well as the database.
// Tables, indexes and triggers are all listed by name in sqlite_master, so one query checks them
// alike, and a count of 1 also rules out duplicates.
TEST(VaultOpen, NewFolderGetsTheWholeSchemaAtVersionTwo) {
    TempDir dir;
    auto root = dir.path() / "lib";
    auto v = Vault::open(root / "vault.sqlite3", root);
    ASSERT_TRUE(v) << v.error().display();
    RawDb db(root / "vault.sqlite3");
    EXPECT_EQ(db.one("PRAGMA user_version"), "2");
    for (const char* name :
         {"recordings", "tags", "recording_tags", "transcript_versions", "jobs", "recordings_fts",
          "capture_sessions", "audio_tracks", "transcript_segments", "idx_recording_tags_tag",
          "idx_versions_recording", "idx_jobs_state", "idx_tracks_session", "idx_segments_session",
          "idx_segments_version", "idx_recordings_created", "versions_ai", "versions_ad", "versions_au"})
        EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + name + "'"), 1)
            << name;
}

// Builds a library in the old layout by hand, opens it, and checks the result both through raw SQL
// and through the vault's readers. SQLite reports user_version 0 for a database that never set it,
// which is how this file counts as older than version 1.
TEST(VaultOpen, OlderLayoutMigratesKeepsEveryRowAndSecondOpenChangesNothing) {
    TempDir dir;
    auto file = dir.path() / "vault.sqlite3";
    {
        // The block closes this connection before the vault opens the same file.
        RawDb old(file);
        old.exec(kOldLayout);
        old.exec(kOldRows);
    }
    // Gives the old track row a file at the path it stores, meetings/m1/mic.opus.
    fs::create_directories(dir.path() / "meetings" / "m1");
    std::ofstream(dir.path() / "meetings" / "m1" / "mic.opus") << "x";

    auto v = Vault::open(file, dir.path());
    ASSERT_TRUE(v) << v.error().display();
    {
        RawDb db(file);
        EXPECT_EQ(db.one("PRAGMA user_version"), "2");
        // The expected counts are those of kOldRows: d1, m1 and d2, then v1 and v2, then s1 and
        // s2, and one tag link. A migration that rebuilds a table must not drop or double rows.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM recordings"), 3);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_versions"), 2);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_segments"), 2);
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM recording_tags"), 1);
        // The meeting (it has a capture session) becomes a capture, the rest dictations.
        EXPECT_EQ(db.one("SELECT kind FROM recordings WHERE id = 'd1'"), "dictation");
        EXPECT_EQ(db.one("SELECT kind FROM recordings WHERE id = 'd2'"), "dictation");
        EXPECT_EQ(db.one("SELECT kind FROM recordings WHERE id = 'm1'"), "capture");
        // The queued job is renamed with its recording, so it can still run after the migration;
        // its new counter of interrupted runs starts at 0.
        EXPECT_EQ(db.one("SELECT kind FROM jobs WHERE id = 'j1'"), "transcribe_capture");
        EXPECT_EQ(db.one("SELECT interrupted_runs FROM jobs WHERE id = 'j1'"), "0");
        // The old session named the profile "meeting", which is replaced by the newer id. The
        // trigger column is new, and an old session gets "detected".
        EXPECT_EQ(db.one("SELECT profile_id FROM capture_sessions"), "microphone-system-audio");
        EXPECT_EQ(db.one("SELECT trigger FROM capture_sessions"), "detected");
        // Three new columns are checked in one comparison: "system", "ogg_opus" and 0 joined
        // together give systemogg_opus0. A NULL in one of them would make the whole result NULL.
        EXPECT_EQ(db.one("SELECT capture_scope || archive_format || rate_diverged FROM audio_tracks"),
                  "systemogg_opus0");
        // Old segments named no version. Both now belong to v2, the current version of their
        // session's recording m1.
        EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_segments WHERE version_id = 'v2'"), 2);
    }
    // Texts stored before the full-text index existed are found.
    auto found = (*v)->search_recordings(*fts_match_query("albatross"), {}, 10, false);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 1u);
    // The word stands only in the cleaned text of v1, so the hit must be d1, and it shows that the
    // cleaned text is indexed.
    EXPECT_EQ(found->front().recording.id, "d1");
    auto segs = (*v)->list_segments("m1");
    ASSERT_TRUE(segs);
    ASSERT_EQ(segs->size(), 2u);
    // Both segments name track t1, whose source is the microphone, so the track cannot tell them
    // apart. The speaker does: "Me" is read as the microphone and "Them" as the system output. The
    // list runs by time, 0 ms before 1000 ms.
    EXPECT_EQ((*segs)[0].source, CaptureSource::Microphone);
    EXPECT_EQ((*segs)[1].source, CaptureSource::SystemOutput);
    // Ends the first vault, so that the dump below is taken with no vault open on the file.
    v->reset();

    // The whole database is compared as text before and after a second open, which catches a
    // migration step that runs again on a library already at version 2.
    std::string before = RawDb(file).dump();
    auto again = Vault::open(file, dir.path());
    ASSERT_TRUE(again) << again.error().display();
    again->reset();
    EXPECT_EQ(RawDb(file).dump(), before);
}

// Starts from version 1, where the renaming of kinds counts as done. Only the step to version 2
// may run: segments get their version, while old names still in the rows are left as they are.
TEST(VaultOpen, VersionOneGetsSegmentVersionsButNoRenames) {
    TempDir dir;
    auto file = dir.path() / "vault.sqlite3";
    {
        RawDb old(file);
        old.exec(kOldLayout);
        old.exec(kOldRows);
        // The default makes all three recordings dictations, m1 included. The next line gives d1 a
        // kind that the migration from version 0 would not leave, so a rename that ran by mistake
        // would show.
        old.exec("ALTER TABLE recordings ADD COLUMN kind TEXT NOT NULL DEFAULT 'dictation'");
        old.exec("UPDATE recordings SET kind = 'recording' WHERE id = 'd1'; PRAGMA user_version = 1;");
    }
    auto v = Vault::open(file, dir.path());
    ASSERT_TRUE(v) << v.error().display();
    RawDb db(file);
    EXPECT_EQ(db.one("PRAGMA user_version"), "2");
    EXPECT_EQ(db.one("SELECT kind FROM recordings WHERE id = 'd1'"), "recording");
    // The stored name stays the old one here, unlike in the migration from version 0, where the
    // same job becomes transcribe_capture.
    EXPECT_EQ(db.one("SELECT kind FROM jobs"), "transcribe_meeting");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_segments WHERE version_id = 'v2'"), 2);
    // The lenient readers still see a dictation and a capture transcription.
    auto jobs = (*v)->list_jobs();
    ASSERT_TRUE(jobs);
    // The reader maps the old name transcribe_meeting to the present job kind, so the row needs no
    // rewrite to be usable.
    EXPECT_EQ(jobs->front().kind, JobKind::TranscribeCapture);
}

// A library on a removable drive must not be opened while the drive is away, or a new empty one
// could be created in the folder where it is normally mounted. The process id in the path makes it
// unlikely that such a folder exists.
TEST(VaultOpen, UnmountedVolumeIsRefusedWithTheRootNamed) {
    const std::string gone = "/media/kelo-gone-" + std::to_string(::getpid()) + "/lib";
    auto v = Vault::open(gone + "/vault.sqlite3", gone);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), "vault operation failed: the volume holding " + gone + " is not mounted");
    // These paths count as mounted because they do not lie below a media folder. /mediaX only
    // shares the first letters with /media, so paths have to be compared by whole components, and
    // /media itself is not a volume inside it.
    EXPECT_TRUE(volume_mounted("/tmp/lib"));
    EXPECT_TRUE(volume_mounted("/mediaX/Drive"));
    EXPECT_TRUE(volume_mounted("/media"));
    EXPECT_FALSE(volume_mounted(gone));
    EXPECT_FALSE(volume_mounted("/run/media/someone-" + std::to_string(::getpid()) + "/Drive"));

    // A folder below the root that is a mount point holds the drive; plain
    // folders below the root are a mount point left behind.
    TempDir dir;
    fs::create_directories(dir.path() / "user" / "Drive");
    // Passing roots of its own lets the test use a temporary folder in place of the system's media
    // folders. Nothing is mounted below it, so both the folder user and the deeper path are
    // refused, although they exist or could be created.
    const fs::path roots[] = {dir.path()};
    EXPECT_FALSE(volume_mounted(dir.path() / "user" / "Drive" / "lib", roots));
    EXPECT_FALSE(volume_mounted(dir.path() / "user", roots));
    // With / as the root, the search has to find the mount at /proc, a parent of the path asked
    // about and not the path itself.
    const fs::path system_root[] = {"/"};
    EXPECT_TRUE(volume_mounted("/proc/self", system_root));  // /proc is a mount of its own
}

// A regular file stands where a parent folder is needed, so creating the folder fails for root as
// well. Only the start of the message is compared, as the rest is the reason the system gives.
TEST(VaultOpen, FolderThatCannotBeCreatedFails) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    auto v = Vault::open(dir.path() / "file" / "lib" / "vault.sqlite3", dir.path() / "file" / "lib");
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with("create vault directory: ")) << v.error().text();
}

TEST(FolderInspection, JudgesCandidateFolders) {
    TempDir dir;
    using K = FolderInspection::Kind;
    // Creates the parents of each file too, so a name such as kelo/vault.sqlite3 yields a library
    // one level down.
    auto make = [&](const std::string& name, std::vector<std::string> files) {
        auto p = dir.path() / name;
        fs::create_directories(p);
        for (auto& f : files) {
            fs::create_directories((p / f).parent_path());
            std::ofstream(p / f) << "x";
        }
        return p;
    };
    // The expected values are the kind, whether the library lies in the subfolder kelo, and a
    // count of foreign entries. The two names in "ds" do not count as content. A library wins over
    // other files, so other.txt leaves the count at 0, while report.pdf alone makes the folder
    // unusable with 1. A path that is merely missing is empty, but one on an unmounted volume is
    // unusable.
    struct Case {
        fs::path path;
        FolderInspection want;
    } cases[] = {
        {dir.path() / "missing", {K::Empty, false, 0}},
        {make("ds", {".DS_Store", ".kelo-write-test"}), {K::Empty, false, 0}},
        {make("direct", {"vault.sqlite3", "other.txt"}), {K::Library, false, 0}},
        {make("nested", {"kelo/vault.sqlite3", "other.txt"}), {K::Library, true, 0}},
        {make("busy", {"report.pdf"}), {K::Unusable, false, 1}},
        {"/media/kelo-gone-" + std::to_string(::getpid()) + "/lib", {K::Unusable, false, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(inspect_folder(c.path), c.want) << c.path;

    // The folder ds exists because building the table above created it. A path that does not exist
    // has no device to compare, so the answer there is false.
    EXPECT_TRUE(same_device(dir.path(), dir.path() / "ds"));
    EXPECT_FALSE(same_device(dir.path(), dir.path() / "missing"));
    EXPECT_FALSE(is_network_volume(dir.path()));
}

TEST(FolderInspection, AFolderThatCannotBeListedIsUnusable) {
    if (::geteuid() == 0) GTEST_SKIP() << "root lists a folder whatever its permissions say";
    TempDir dir;
    const fs::path locked = dir.path() / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "a") << "x";
    // The file is written first, since nothing could be added once all permissions are gone.
    fs::permissions(locked, fs::perms::none);
    const FolderInspection got = inspect_folder(locked);
    // Permissions come back before the check, so the temporary folder can be cleaned up whether or
    // not the check passes.
    fs::permissions(locked, fs::perms::owner_all);
    // The count of 1 cannot come from seeing the file, as the folder could not be listed. An
    // unreadable folder is reported as holding something, so it is not mistaken for an empty one.
    EXPECT_EQ(got, (FolderInspection{FolderInspection::Kind::Unusable, false, 1}));
}

}  // namespace
}  // namespace kelo::vault::testing
