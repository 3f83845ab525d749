// Moving the library: by rename and by verified copy, and failed moves that
// leave the old library whole.
#include "vault/relocate.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/vault_fixture.h"
#include "vault/paths.h"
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

// Renames an entry for real, except `refused` (by name), which fails with `error`.
relocate::RenameEntry refusing(std::string refused, std::errc error) {
    return [refused, error](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        if (from.filename() == refused) return std::make_error_code(error);
        fs::rename(from, to, ec);
        return ec;
    };
}

TEST_F(RelocateTest, RenameThatFailsHalfWayPutsEverythingBack) {
    // Entries: captures, meetings, recordings, vault.sqlite3: the third rename fails.
    fs::create_directories(old_ / "meetings");
    auto entries = relocate::owned_entries(old_);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4u);
    ASSERT_EQ((*entries)[2].filename(), "recordings");
    auto target = dir_.path() / "new" / "kelo";
    auto r = relocate::move_library(old_, target, true, refusing("recordings", std::errc::permission_denied));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("move recordings: ")) << r.error().text();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(old_ / "captures" / uid(3)));
    EXPECT_TRUE(fs::exists(old_ / "meetings"));
    EXPECT_FALSE(fs::exists(old_ / relocate::kMoveJournal));
    expect_openable(old_);
}

TEST_F(RelocateTest, ARenameAcrossMountsOfOneDeviceFallsBackToTheCopy) {
    add_held_audio();
    auto target = dir_.path() / "bind" / "kelo";
    // As a bind mount answers: the second entry cannot be renamed across.
    auto moved =
        relocate::move_library(old_, target, true, refusing("orphaned", std::errc::cross_device_link));
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, relocate::MoveMethod::Copied);
    expect_openable(target);
    expect_openable(old_);  // a copy leaves the old library until the new place is on record
    EXPECT_TRUE(fs::exists(target / "orphaned" / "recordings" / "held.wav"));
    EXPECT_TRUE(fs::exists(old_ / "orphaned" / "recordings" / "held.wav"));
    relocate::finish_move(old_, target);
    EXPECT_FALSE(fs::exists(old_ / "vault.sqlite3"));
    EXPECT_FALSE(fs::exists(old_ / "orphaned"));
    EXPECT_FALSE(fs::exists(old_ / relocate::kMoveJournal));
    EXPECT_FALSE(fs::exists(target / relocate::kMoveJournal));
    expect_openable(target);
}

// Runs the copy move in a child process that the kernel kills (SIGXFSZ)
// once a copied file passes 2000 bytes: what a crash mid-copy leaves.
void crash_during_copy(const fs::path& from, const fs::path& to) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit small{2000, 2000};
        ::signal(SIGXFSZ, SIG_DFL);
        ::setrlimit(RLIMIT_FSIZE, &small);
        (void)relocate::move_library(from, to, false);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy was not cut short";
}

TEST_F(RelocateTest, ACopyCutShortIsUndoneOrClearedForARetryAndFinishedOnceRecorded) {
    const fs::path picked = dir_.path() / "drive";
    const fs::path target = picked / "kelo";

    // A start at the old place removes the half copy.
    crash_during_copy(old_, target);
    ASSERT_TRUE(fs::exists(target));
    ASSERT_TRUE(relocate::recover_interrupted_move(old_));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(old_ / relocate::kMoveJournal));
    expect_openable(old_);

    // A half copy no start has seen yet is the move's own: a retry there
    // clears it and goes through.
    crash_during_copy(old_, target);
    EXPECT_EQ(inspect_folder(picked).kind, FolderInspection::Kind::Library);
    EXPECT_FALSE(relocate::clear_unfinished_move(dir_.path() / "elsewhere", picked));  // not this library's
    ASSERT_TRUE(fs::exists(target));
    EXPECT_TRUE(relocate::clear_unfinished_move(old_, picked));
    EXPECT_EQ(inspect_folder(picked).kind, FolderInspection::Kind::Empty);
    auto moved = relocate::move_library(old_, target, false);
    ASSERT_TRUE(moved) << moved.error().display();

    // Cut short after the new place was recorded: the start there removes
    // the old library, which would otherwise stay for good.
    ASSERT_TRUE(relocate::recover_interrupted_move(target));
    expect_openable(target);
    EXPECT_FALSE(fs::exists(old_ / "vault.sqlite3"));
    EXPECT_FALSE(fs::exists(old_ / "recordings"));
    EXPECT_TRUE(fs::exists(old_ / "my-notes.txt"));
    EXPECT_FALSE(fs::exists(old_ / relocate::kMoveJournal));
    EXPECT_FALSE(fs::exists(target / relocate::kMoveJournal));
}

// Runs the rename move in a child process that dies after `renames` entries
// have been renamed (none: after the whole move, before it is finished).
void crash_during_move(const fs::path& from, const fs::path& to, std::optional<int> renames) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int done = 0;
        auto dying = [&](const fs::path& a, const fs::path& b) {
            if (renames && done == *renames) ::_exit(0);
            ++done;
            std::error_code ec;
            fs::rename(a, b, ec);
            return ec;
        };
        (void)relocate::move_library(from, to, true, dying);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
}

TEST_F(RelocateTest, AMoveCutShortIsUndoneAtTheOldPlaceOrFinishedAtTheNewOne) {
    add_held_audio();
    const fs::path target = dir_.path() / "new" / "kelo";

    // Cut short after two renames, before the new place was recorded: the
    // old place is opened, and gets its whole library back.
    crash_during_move(old_, target, 2);
    ASSERT_FALSE(fs::exists(old_ / "captures"));  // the crash left the library split
    ASSERT_TRUE(fs::exists(target / "captures"));
    // The half-moved folder still counts as the library, not as a folder of other files.
    EXPECT_EQ(inspect_folder(old_.parent_path()),
              (FolderInspection{FolderInspection::Kind::Library, true, 0}));
    ASSERT_TRUE(relocate::recover_interrupted_move(old_));
    expect_openable(old_);
    EXPECT_TRUE(fs::exists(old_ / "orphaned" / "recordings" / "held.wav"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(old_ / relocate::kMoveJournal));
    ASSERT_TRUE(relocate::recover_interrupted_move(old_));  // nothing left to do

    // Cut short once every entry was renamed and the new place recorded:
    // the new place is opened, and the move is finished there.
    crash_during_move(old_, target, std::nullopt);
    ASSERT_TRUE(relocate::recover_interrupted_move(target));
    expect_openable(target);
    EXPECT_FALSE(fs::exists(target / relocate::kMoveJournal));
    EXPECT_FALSE(fs::exists(old_ / relocate::kMoveJournal));
    EXPECT_FALSE(fs::exists(old_ / "vault.sqlite3"));
    EXPECT_TRUE(fs::exists(old_ / "my-notes.txt"));
}

TEST_F(RelocateTest, AMoveWhoseNewPlaceCannotBeRecordedIsRolledBack) {
    const fs::path target = dir_.path() / "new" / "kelo";
    auto moved = relocate::move_library(old_, target, true);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, relocate::MoveMethod::Renamed);
    ASSERT_TRUE(relocate::roll_back_move(old_, target));
    expect_openable(old_);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(old_ / relocate::kMoveJournal));

    // A record that names neither folder, or cannot be read, keeps the library closed.
    std::ofstream(old_ / relocate::kMoveJournal) << "garbled";
    auto garbled = relocate::recover_interrupted_move(old_);
    ASSERT_FALSE(garbled);
    EXPECT_NE(garbled.error().text().find(old_.string()), std::string::npos) << garbled.error().text();
    EXPECT_TRUE(fs::exists(old_ / "vault.sqlite3"));
}

}  // namespace
}  // namespace kelo::vault::testing
