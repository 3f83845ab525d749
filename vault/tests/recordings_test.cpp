// Dictations in the library: store with WAV file and transcript, versions,
// tags, stars, deletes, reading audio back, and the checks on stored paths.
#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <set>

#include "support/vault_fixture.h"
#include "vault/sqlite.h"
#include "vault/wav.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

class RecordingsTest : public VaultTest {
protected:
    RawDb raw() { return RawDb(db_path()); }
    std::vector<std::string> search(const std::string& typed) {
        std::vector<std::string> ids;
        auto q = fts_match_query(typed);
        if (!q) return ids;
        auto r = vault_->search_recordings(*q, {}, 100, false);
        EXPECT_TRUE(r) << r.error().display();
        if (r)
            for (auto& e : *r) ids.push_back(e.recording.id);
        return ids;
    }
};

TEST_F(RecordingsTest, ALibraryFolderThatIsGoneIsNotMadeAnew) {
    // Renamed (or its drive unplugged) while open: a new item's file has
    // nowhere to go, and no empty library appears where it was.
    const fs::path away = dir_.path().string() + "-away";
    fs::rename(dir_.path(), away);
    const std::string id = uid(1);
    auto stored = vault_->insert_recording(dictation(id), {0.5f});
    EXPECT_FALSE(stored);
    EXPECT_FALSE(fs::exists(dir_.path()));
    fs::rename(away, dir_.path());
    // Inside the library, the item folder is made as before.
    fs::remove_all(dir_.path() / "recordings");
    ASSERT_TRUE(vault_->insert_recording(dictation(id), {0.5f}));
    EXPECT_TRUE(fs::exists(dir_.path() / "recordings" / (id + ".wav")));
}

TEST_F(RecordingsTest, DictationLifecycleRowsAndFileGoTogether) {
    std::string id = uid(1);
    auto rec = dictation(id);
    auto v = version(id, "the raw heron spoke", "The cleaned egret spoke.");
    std::vector<float> samples = {0.0f, 0.5f, -0.5f, 1.0f};
    ASSERT_TRUE(vault_->insert_dictation(rec, v, samples));
    auto wav = dir_.path() / "recordings" / (id + ".wav");
    EXPECT_TRUE(fs::exists(wav));

    EXPECT_EQ(search("heron"), std::vector<std::string>{id});
    EXPECT_EQ(search("egret"), std::vector<std::string>{id});
    EXPECT_EQ(search("EGR"), std::vector<std::string>{id});  // prefix, any case

    ASSERT_TRUE(vault_->add_tag(id, "  Work \t  Notes "));
    ASSERT_TRUE(vault_->set_starred(id, true));
    auto entry = vault_->get_recording(id);
    ASSERT_TRUE(entry && *entry);
    EXPECT_TRUE((*entry)->recording.is_starred);
    EXPECT_TRUE((*entry)->audio_present);
    EXPECT_EQ((*entry)->recording.current_version_id, v.id);
    EXPECT_EQ((*entry)->cleaned_transcript, "The cleaned egret spoke.");
    auto tags = vault_->recording_tags(id);
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ(tags->front().id, "work notes");
    EXPECT_EQ(tags->front().name, "Work Notes");

    auto audio = vault_->read_dictation_audio(id);
    ASSERT_TRUE(audio) << audio.error().display();
    ASSERT_EQ(audio->size(), 4u);
    EXPECT_FLOAT_EQ((*audio)[1], 16383.0f / 32767.0f);
    EXPECT_FLOAT_EQ((*audio)[3], 1.0f);

    ASSERT_TRUE(vault_->delete_recording(id));
    EXPECT_FALSE(fs::exists(wav));
    auto db = raw();
    for (const char* table : {"recordings", "transcript_versions", "recording_tags"})
        EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags"), 1);
    EXPECT_TRUE(search("heron").empty());
    EXPECT_TRUE(vault_->delete_recording(id));  // unknown id: success
}

TEST_F(RecordingsTest, FailedInsertLeavesNeitherFileNorRow) {
    add_dictation(uid(1), "first");
    auto existing = vault_->list_versions(uid(1));
    ASSERT_TRUE(existing);
    // A duplicate version id makes the version insert fail inside the transaction.
    auto v = version(uid(2), "second", "second");
    v.id = existing->front().id;
    auto r = vault_->insert_dictation(dictation(uid(2)), v, std::vector<float>(100, 0.1f));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("UNIQUE"), std::string::npos) << r.error().text();
    EXPECT_FALSE(fs::exists(dir_.path() / "recordings" / (uid(2) + ".wav")));
    EXPECT_EQ(raw().count("SELECT COUNT(*) FROM recordings WHERE id = '" + uid(2) + "'"), 0);

    // A take without transcript whose row fails (duplicate id) loses its own file.
    auto take = dictation(uid(1));
    take.audio_filepath = "recordings/other.wav";
    ASSERT_FALSE(vault_->insert_recording(take, {0.1f}));
    EXPECT_FALSE(fs::exists(dir_.path() / "recordings" / "other.wav"));
    EXPECT_TRUE(fs::exists(dir_.path() / "recordings" / (uid(1) + ".wav")));
}

// A take stored ahead of its text goes in with the job that transcribes
// it, or not at all: a crash after the store always finds the job, and a
// store that fails leaves no recording without one and no file.
TEST_F(RecordingsTest, ARecordingStoredWithItsJobGoesInWholeOrNotAtAll) {
    auto job_for = [](const std::string& recording, const std::string& id) {
        Job job;
        job.id = id;
        job.kind = jobs::JobKind::Transcribe;
        job.recording_id = recording;
        job.profile_id = "default";
        job.created_at = 5;
        (void)job.start(6);
        return job;
    };
    ASSERT_TRUE(vault_->insert_recording_with_job(dictation(uid(1)), {0.5f, -0.5f}, job_for(uid(1), "J1")));
    auto running = vault_->running_jobs();
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ(running->front().recording_id, uid(1));
    EXPECT_TRUE(fs::exists(dir_.path() / "recordings" / (uid(1) + ".wav")));

    // The job's row fails (its id is taken): the recording's row and file go too.
    auto failed = vault_->insert_recording_with_job(dictation(uid(2)), {0.5f}, job_for(uid(2), "J1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(raw().count("SELECT COUNT(*) FROM recordings WHERE id = '" + uid(2) + "'"), 0);
    EXPECT_FALSE(fs::exists(dir_.path() / "recordings" / (uid(2) + ".wav")));
    // The recording's row fails (its id is taken; its audio goes to a free
    // path, so the failure is the row's): no job is left behind, nor its file.
    auto again = dictation(uid(1));
    again.audio_filepath = "recordings/other.wav";
    ASSERT_FALSE(vault_->insert_recording_with_job(again, {0.5f}, job_for(uid(1), "J2")));
    EXPECT_EQ(raw().count("SELECT COUNT(*) FROM jobs"), 1);
    EXPECT_EQ(raw().count("SELECT COUNT(*) FROM recordings"), 1);
    EXPECT_FALSE(fs::exists(dir_.path() / "recordings" / "other.wav"));
}

// A store never writes over audio that is already there: a repeated id, or
// a path that names another item's file, fails and that file stays whole.
TEST_F(RecordingsTest, FailedInsertKeepsTheAudioAlreadyAtItsPath) {
    add_dictation(uid(1), "first");
    auto wav = dir_.path() / "recordings" / (uid(1) + ".wav");
    auto before = fs::file_size(wav);
    auto other = dictation(uid(2));
    other.audio_filepath = "recordings/" + uid(1) + ".wav";
    struct Case {
        const char* name;
        VaultResult<void> result;
    } cases[] = {
        {"same id", vault_->insert_dictation(dictation(uid(1)), version(uid(1), "again", "again"), {0.5f})},
        {"same id, no text", vault_->insert_recording(dictation(uid(1)), {0.5f})},
        {"another item's path", vault_->insert_dictation(other, version(uid(2), "b", "b"), {0.5f})},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name;
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_EQ(fs::file_size(wav), before);
    auto audio = vault_->read_dictation_audio(uid(1));
    ASSERT_TRUE(audio) << audio.error().display();
    EXPECT_EQ(audio->size(), 16000u);
    EXPECT_EQ(raw().count("SELECT COUNT(*) FROM recordings"), 1);
}

// A WAV file that cannot be written to the end is removed again.
TEST_F(RecordingsTest, FailedWavWriteLeavesNoFile) {
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 20000;  // a second of audio takes 32044 bytes
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = vault_->insert_dictation(dictation(uid(1)), version(uid(1), "a", "a"),
                                      std::vector<float>(16000, 0.1f));
    auto take = vault_->insert_recording(dictation(uid(2)), std::vector<float>(16000, 0.1f));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("write sample: ")) << r.error().text();
    ASSERT_FALSE(take);
    EXPECT_FALSE(fs::exists(dir_.path() / "recordings" / (uid(1) + ".wav")));
    EXPECT_FALSE(fs::exists(dir_.path() / "recordings" / (uid(2) + ".wav")));
    EXPECT_EQ(raw().count("SELECT COUNT(*) FROM recordings"), 0);
}

TEST_F(RecordingsTest, VersionsKeepInsertionOrderAndCurrentMustExist) {
    add_dictation(uid(1), "one", 5);
    auto later = version(uid(1), "two", "two", 5);  // same millisecond
    ASSERT_TRUE(vault_->insert_version(later));
    auto list = vault_->list_versions(uid(1));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].raw_transcript, "one");
    EXPECT_EQ((*list)[1].raw_transcript, "two");

    ASSERT_TRUE(vault_->set_current_version(uid(1), later.id));
    EXPECT_EQ((*vault_->get_recording(uid(1)))->raw_transcript, "two");
    EXPECT_FALSE(vault_->set_current_version(uid(1), "no-such-version"));
    EXPECT_TRUE(vault_->set_current_version("unknown", later.id));
    auto orphan = version("unknown", "x", "x");
    EXPECT_FALSE(vault_->insert_version(orphan));
    // The current version cannot be deleted behind the item's back.
    auto db = raw();
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_versions"), 2);
}

TEST_F(RecordingsTest, TagsNormaliseLinkOnceAndRemoveByIdOnly) {
    add_dictation(uid(1), "a");
    add_dictation(uid(2), "b");
    ASSERT_TRUE(vault_->add_tag(uid(1), " Work   Notes"));
    ASSERT_TRUE(vault_->add_tag(uid(2), "WORK notes"));
    ASSERT_TRUE(vault_->add_tag(uid(2), "work notes"));
    ASSERT_TRUE(vault_->add_tag(uid(2), " \t "));
    ASSERT_TRUE(vault_->add_tag(uid(1), "ÉTÉ"));
    auto db = raw();
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags"), 2);
    EXPECT_EQ(db.one("SELECT name FROM tags WHERE id = 'work notes'"), "Work Notes");
    EXPECT_EQ(db.one("SELECT name FROM tags WHERE id = 'été'"), "ÉTÉ");
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM recording_tags WHERE recording_id = '" + uid(2) + "'"), 1);

    ASSERT_TRUE(vault_->remove_tag(uid(2), "Work Notes"));  // the name, not the id
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM recording_tags WHERE recording_id = '" + uid(2) + "'"), 1);
    ASSERT_TRUE(vault_->remove_tag(uid(2), "work notes"));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM recording_tags WHERE recording_id = '" + uid(2) + "'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM tags"), 2);
    EXPECT_FALSE(vault_->add_tag("no-such-item", "Work"));
}

TEST_F(RecordingsTest, DeletingAudioKeepsRowsAndRepeats) {
    add_dictation(uid(1), "words");
    auto wav = dir_.path() / "recordings" / (uid(1) + ".wav");
    ASSERT_TRUE(vault_->delete_recording_audio(uid(1)));
    EXPECT_FALSE(fs::exists(wav));
    ASSERT_TRUE(vault_->delete_recording_audio(uid(1)));
    auto entry = vault_->get_recording(uid(1));
    ASSERT_TRUE(entry && *entry);
    EXPECT_FALSE((*entry)->audio_present);
    EXPECT_EQ((*entry)->cleaned_transcript, "words");

    auto audio = vault_->read_dictation_audio(uid(1));
    ASSERT_FALSE(audio);
    EXPECT_TRUE(audio.error().text().starts_with("read " + wav.string() + ": ")) << audio.error().text();
    auto unknown = vault_->read_dictation_audio("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "recording nope not found");
    ASSERT_TRUE(vault_->delete_recording(uid(1)));  // file already gone: still fine
}

TEST_F(RecordingsTest, AudioThatStaysOnDiskIsReported) {
    add_dictation(uid(1), "words");
    auto wav = dir_.path() / "recordings" / (uid(1) + ".wav");
    // A folder with contents where the file was cannot be removed as a file.
    fs::remove(wav);
    fs::create_directories(wav);
    std::ofstream(wav / "inside") << "x";
    auto kept = vault_->delete_recording_audio(uid(1));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, AudioRemoval::Remains);
    auto deleted = vault_->delete_recording(uid(1));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, AudioRemoval::Remains);
    EXPECT_FALSE(*vault_->get_recording(uid(1)));
    EXPECT_EQ(*vault_->delete_recording(uid(1)), AudioRemoval::Gone);  // unknown id

    add_dictation(uid(2), "words");
    EXPECT_EQ(*vault_->delete_recording(uid(2)), AudioRemoval::Gone);
}

TEST_F(RecordingsTest, DeletingACaptureRemovesItsFolder) {
    add_capture(uid(3));
    add_dictation(uid(4), "x");
    ASSERT_TRUE(vault_->delete_recording(uid(3)));
    EXPECT_FALSE(fs::exists(dir_.path() / "captures" / uid(3)));
    EXPECT_TRUE(fs::exists(dir_.path() / "recordings" / (uid(4) + ".wav")));
    EXPECT_EQ(raw().count("SELECT COUNT(*) FROM capture_sessions"), 0);
}

TEST_F(RecordingsTest, BadWavFilesAreReportedNotDecoded) {
    add_dictation(uid(1), "x");
    auto wav = dir_.path() / "recordings" / (uid(1) + ".wav");
    std::ofstream(wav, std::ios::binary) << "not a wave file at all";
    auto r = vault_->read_dictation_audio(uid(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read WAV header: no RIFF tag found");
}

// Stored paths that lead outside the library's folders are never read or
// removed; the rows still go.
TEST_F(RecordingsTest, StoredPathsOutsideTheLibraryAreLeftAlone) {
    fs::create_directories(dir_.path() / "recordings");
    TempDir outside;
    auto victim = outside.path() / "precious.wav";
    ASSERT_TRUE(write_dictation_wav(victim, {0.25f}));
    auto rel_up = fs::relative(victim, dir_.path()).string();  // "../.../precious.wav"
    const std::string paths[] = {victim.string(), rel_up, "recordings/../../precious.wav", "other/x.wav",
                                 "recordings"};
    int n = 10;
    for (const auto& p : paths) {
        std::string id = uid(n++);
        {
            RawDb db(db_path());
            db.exec("INSERT INTO recordings (id, created_at, duration_ms, audio_filepath) VALUES ('" + id +
                    "', 1, 1, '" + p + "')");
        }
        EXPECT_FALSE(vault_->read_dictation_audio(id)) << p;
        EXPECT_TRUE(vault_->delete_recording_audio(id)) << p;
        EXPECT_TRUE(vault_->delete_recording(id)) << p;
        EXPECT_TRUE(fs::exists(victim)) << p;
    }
    EXPECT_TRUE(fs::exists(dir_.path() / "recordings"));

    // A symbolic link inside the library that leads out is refused as well.
    fs::create_directory_symlink(outside.path(), dir_.path() / "recordings" / "link");
    RawDb(db_path()).exec(
        "INSERT INTO recordings (id, created_at, duration_ms, audio_filepath) VALUES ('L', 1, 1, "
        "'recordings/link/precious.wav')");
    EXPECT_FALSE(vault_->read_dictation_audio("L"));
    EXPECT_TRUE(vault_->delete_recording("L"));
    EXPECT_TRUE(fs::exists(victim));

    // Writing goes only to recordings/, for UUID ids.
    auto named = dictation("../../x");
    EXPECT_EQ(vault_->insert_recording(named, {0.0f}).error().text(),
              "recording id \"../../x\" is not a UUID");
    auto bad = dictation(uid(30));
    bad.audio_filepath = "../escape.wav";
    EXPECT_FALSE(vault_->insert_dictation(bad, version(bad.id, "a", "a"), {0.0f}));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.wav"));
}

// 8-4-4-4-12 lowercase hex digits, version 4, RFC 4122 variant.
bool uuid_v4_form(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (id[i] == '-')) return false;
        if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
        if (std::isupper(static_cast<unsigned char>(id[i]))) return false;
    }
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(RecordIds, AreRandomVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = new_uuid();
        EXPECT_TRUE(uuid_v4_form(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST_F(RecordingsTest, CaptureIdsMustBeUuidsToBecomePaths) {
    fs::create_directories(dir_.path() / "captures" / "x");
    auto r = vault_->delete_capture_audio("..");
    ASSERT_FALSE(r);
    EXPECT_FALSE(vault_->delete_capture_audio("x"));
    EXPECT_TRUE(fs::exists(dir_.path() / "captures" / "x"));
    EXPECT_TRUE(is_uuid(new_uuid()));
    EXPECT_FALSE(is_uuid("00000000-0000-4000-8000-00000000000g"));
}

}  // namespace
}  // namespace kelo::vault::testing
