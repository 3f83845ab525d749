// Moving the library: by rename and by verified copy, and failed moves that
// leave the old library whole.
#include "vault/relocate.h"

#include <sys/stat.h>

#include <fstream>

#include "support/vault_fixture.h"
#include "vault/sqlite.h"
#include "vault/tracks.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

class RelocateTest : public ::testing::Test {
protected:
    // A library folder named "kelo" with two dictations, a capture with one
    // Ogg Opus track, and a foreign file of the user's.
    void SetUp() override {
        old_ = dir_.path() / "old" / "kelo";
        auto v = Vault::open(old_ / "vault.sqlite3", old_);
        ASSERT_TRUE(v) << v.error().display();
        auto& vault = **v;
        for (int i = 1; i <= 2; ++i) {
            Recording r;
            r.id = uid(i);
            r.audio_filepath = "recordings/" + r.id + ".wav";
            r.created_at = i;
            TranscriptVersion t;
            t.id = new_uuid();
            t.recording_id = r.id;
            t.model_used = "m";
            t.raw_transcript = t.cleaned_transcript = "words";
            ASSERT_TRUE(vault.insert_dictation(r, t, std::vector<float>(1600, 0.25f)));
        }
        {
            auto guard = vault.lock();
            ASSERT_TRUE(guarded_connection(guard).exec(
                "INSERT INTO recordings (id, kind, created_at, duration_ms, audio_filepath) VALUES ('" +
                uid(3) + "', 'capture', 3, 100, 'captures/" + uid(3) +
                "');"
                "INSERT INTO capture_sessions (id, title, state, started_at) VALUES ('" +
                uid(3) + "', 't', 'complete', 3);"));
        }
        fs::create_directories(old_ / "captures" / uid(3));
        track_ = "captures/" + uid(3) + "/microphone.opus";
        auto f = open_track_file(old_ / track_);
        ASSERT_TRUE(f);
        OpusTrackWriter w(*f, old_ / track_, TrackEncoding::lossy(32000), false);
        ASSERT_TRUE(w.set_format(48000, 1));
        ASSERT_TRUE(w.write(std::vector<float>(9600, 0.1f)));
        ASSERT_TRUE(w.finish());
        std::ofstream(old_ / "my-notes.txt") << "the user's own";
    }

    // Audio the library no longer knows, held in its holding folder.
    void add_held_audio() {
        fs::create_directories(old_ / "orphaned" / "recordings");
        std::ofstream(old_ / "orphaned" / "recordings" / "held.wav") << "held audio";
    }

    // Every recording of the library at `root` can be opened and read.
    void expect_openable(const fs::path& root) {
        auto v = Vault::open(root / "vault.sqlite3", root);
        ASSERT_TRUE(v) << v.error().display();
        auto list = (*v)->list_recordings({}, 100, false);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 3u);
        for (auto& e : *list) EXPECT_TRUE(e.audio_present) << e.recording.id;
        EXPECT_EQ((*v)->read_dictation_audio(uid(1))->size(), 1600u);
        auto track = opus::read_track(root / track_, 48000);
        ASSERT_TRUE(track) << track.error().display();
        EXPECT_GT(track->samples.size(), 9000u);
    }

    TempDir dir_;
    fs::path old_;
    std::string track_;
};

TEST_F(RelocateTest, RenameMovesOwnedEntriesAndLeavesForeignFiles) {
    add_held_audio();
    auto target = dir_.path() / "new" / "lib";
    ASSERT_TRUE(relocate::move_library(old_, target, true));
    expect_openable(target);
    EXPECT_TRUE(fs::exists(target / "orphaned" / "recordings" / "held.wav"));  // held audio moves along
    EXPECT_FALSE(fs::exists(target / "my-notes.txt"));
    EXPECT_TRUE(fs::exists(old_ / "my-notes.txt"));  // the folder stays: it is not empty
    EXPECT_FALSE(fs::exists(old_ / "vault.sqlite3"));
}

TEST_F(RelocateTest, CopyVerifiesAndTheOldLibraryIsRemovedAfterwards) {
    add_held_audio();
    std::ofstream(old_ / "vault.sqlite3-wal") << "stale log";
    fs::create_directory_symlink(dir_.path(), old_ / "recordings" / "link");
    auto target = dir_.path() / "elsewhere";
    ASSERT_TRUE(relocate::move_library(old_, target, false));
    expect_openable(target);
    expect_openable(old_);
    EXPECT_FALSE(fs::exists(target / "vault.sqlite3-wal"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "recordings" / "link")));
    EXPECT_FALSE(fs::exists(target / "my-notes.txt"));
    EXPECT_TRUE(fs::exists(target / "orphaned" / "recordings" / "held.wav"));

    relocate::remove_old_library(old_);
    EXPECT_FALSE(fs::exists(old_ / "recordings"));
    EXPECT_FALSE(fs::exists(old_ / "vault.sqlite3"));
    EXPECT_TRUE(fs::exists(old_ / "my-notes.txt"));
    fs::remove(old_ / "my-notes.txt");
    ASSERT_TRUE(relocate::move_library(target, dir_.path() / "third" / "kelo", true));
    relocate::remove_old_library(dir_.path() / "nothing-here");  // only logs
}

TEST_F(RelocateTest, RefusesExistingTargetsAndTargetsInsideTheLibrary) {
    fs::create_directories(dir_.path() / "empty");
    struct Case {
        fs::path target;
        std::string want;
    } cases[] = {
        {dir_.path() / "empty",
         (dir_.path() / "empty").string() + " already exists; the library is not moved onto anything"},
        {old_ / "recordings" / "sub", (old_ / "recordings" / "sub").string() +
                                          " lies inside the library at " + old_.string() +
                                          "; the library is not moved into itself"},
        {old_ / "moved", (old_ / "moved").string() + " lies inside the library at " + old_.string() +
                             "; the library is not moved into itself"},
    };
    for (const auto& c : cases)
        for (bool rename : {true, false}) {
            auto r = relocate::move_library(old_, c.target, rename);
            ASSERT_FALSE(r) << c.target;
            EXPECT_EQ(r.error().text(), c.want);
            EXPECT_FALSE(fs::exists(c.target / "vault.sqlite3"));
        }
    EXPECT_FALSE(fs::exists(old_ / "moved"));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "empty"));
    expect_openable(old_);
    EXPECT_EQ(relocate::move_library(dir_.path() / "none", dir_.path() / "x", false).error().text(),
              "the library's current location " + (dir_.path() / "none").string() + " cannot be read");
}

// The copy of the database is named to SQLite as UTF-8 text.
TEST_F(RelocateTest, CopyToPathThatIsNotValidUtf8IsRefused) {
    for (const fs::path& target : {dir_.path() / "lib-\xff\xfe", dir_.path() / "caf\xe9" / "kelo"}) {
        auto r = relocate::move_library(old_, target, false);
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error().text(), "the destination path is not valid text");
        EXPECT_FALSE(fs::exists(target));
    }
    expect_openable(old_);
    EXPECT_TRUE(fs::exists(old_ / "my-notes.txt"));
}

// A folder path of exactly `length` bytes under `base`: moves and copies into
// it fail where a file's full path passes the system's limit of 4095 bytes,
// which binds every user alike.
fs::path path_of_length(const fs::path& base, std::size_t length) {
    std::string p = base.string();
    while (p.size() < length) {
        std::size_t left = length - p.size() - 1;
        std::size_t part = left > 250 ? (left - 250 < 10 ? 200 : 250) : left;
        p += "/" + std::string(part, 'd');
    }
    return p;
}

TEST_F(RelocateTest, CopyThatFailsHalfWayLeavesTheOldLibraryWhole) {
    std::string long_name(200, 'n');
    std::ofstream(old_ / "recordings" / long_name) << "a file whose copy path is too long";
    auto target = path_of_length(dir_.path(), 3950);
    auto r = relocate::move_library(old_, target, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("copy " + (old_ / "recordings" / long_name).string() + ": "))
        << r.error().text();
    EXPECT_FALSE(fs::exists(target));
    expect_openable(old_);
}

TEST_F(RelocateTest, RenameThatFailsHalfWayPutsEverythingBack) {
    // Entries: captures, meetings, recordings, vault.sqlite3. With a target of
    // 4086 bytes, "<target>/captures" fits the limit and "<target>/recordings"
    // does not, so the third rename fails.
    fs::create_directories(old_ / "meetings");
    auto entries = relocate::owned_entries(old_);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4u);
    ASSERT_EQ((*entries)[2].filename(), "recordings");
    auto target = path_of_length(dir_.path(), 4086);
    auto r = relocate::move_library(old_, target, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("move recordings: ")) << r.error().text();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(old_ / "captures" / uid(3)));
    EXPECT_TRUE(fs::exists(old_ / "meetings"));
    expect_openable(old_);
}

}  // namespace
}  // namespace kelo::vault::testing
