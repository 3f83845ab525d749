// The orphan sweeps at open: what no row knows is held in "orphaned/", and a
// database that is new, empty, damaged or wrong never costs a file.
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "support/vault_fixture.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {
namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Every file of a library except its database, by relative path, with its bytes.
using Snapshot = std::map<fs::path, std::string>;

Snapshot audio_files(const fs::path& root) {
    Snapshot out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        auto rel = fs::relative(e.path(), root);
        if (e.is_regular_file() && !rel.string().starts_with("vault.sqlite3")) out[rel] = read_file(e.path());
    }
    return out;
}

// Each file of `before` is still in `root` with its bytes: in its place, or,
// when `held_allowed`, at the same relative path in the holding folder.
void expect_kept(const Snapshot& before, const fs::path& root, bool held_allowed) {
    for (const auto& [rel, bytes] : before) {
        if (fs::exists(root / rel) && read_file(root / rel) == bytes) continue;
        fs::path held = root / "orphaned" / rel;
        EXPECT_TRUE(held_allowed && fs::exists(held) && read_file(held) == bytes) << rel << " was lost";
    }
    if (!held_allowed) {
        EXPECT_FALSE(fs::exists(root / "orphaned"));
    }
}

class SweepTest : public VaultTest {
protected:
    // Two dictations and a capture with their rows, an orphan dictation file
    // and an orphan capture folder; the vault is closed afterwards.
    void make_library() {
        add_dictation(uid(1), "first");
        add_dictation(uid(2), "second");
        add_capture(uid(7));
        write_file(dir_.path() / "recordings" / "stray.wav", "stray");
        write_file(dir_.path() / "captures" / "abc" / "microphone.opus", "abandoned");
        vault_.reset();
    }

    // Replaces the only occurrence of `from` inside the database file's page
    // `page` (1-based), or anywhere when `page` is 0, with `to`.
    void patch_database(const std::string& from, const std::string& to, std::int64_t page = 0) {
        ASSERT_EQ(from.size(), to.size());
        std::string bytes = read_file(db_path());
        std::size_t begin = 0, end = bytes.size();
        if (page > 0) {
            auto size = static_cast<std::size_t>(RawDb(db_path()).count("PRAGMA page_size"));
            begin = static_cast<std::size_t>(page - 1) * size;
            end = begin + size;
        }
        auto at = bytes.find(from, begin);
        ASSERT_NE(at, std::string::npos);
        ASSERT_LE(at + from.size(), end);
        ASSERT_EQ(bytes.find(from, at + 1), std::string::npos) << "more than one copy";
        bytes.replace(at, from.size(), to);
        write_file(db_path(), bytes);
    }
};

TEST_F(SweepTest, OrphanDictationFilesAreHeldOthersStay) {
    add_dictation(uid(1), "kept");
    auto rec = dir_.path() / "recordings";
    for (const char* name : {"x.wav", "x.WAV", "notes.txt", ".wav"}) write_file(rec / name, "new x");
    // An earlier open held a file of the same name: it is never written over.
    write_file(dir_.path() / "orphaned" / "recordings" / "x.wav", "older x");
    vault_.reset();
    vault_ = reopen();
    ASSERT_TRUE(vault_);
    EXPECT_FALSE(fs::exists(rec / "x.wav"));
    EXPECT_EQ(read_file(dir_.path() / "orphaned" / "recordings" / "x.wav"), "older x");
    EXPECT_EQ(read_file(dir_.path() / "orphaned" / "recordings" / "x.1.wav"), "new x");
    EXPECT_TRUE(fs::exists(rec / "x.WAV"));
    EXPECT_TRUE(fs::exists(rec / "notes.txt"));
    EXPECT_TRUE(fs::exists(rec / ".wav"));
    EXPECT_TRUE(fs::exists(rec / (uid(1) + ".wav")));
}

TEST_F(SweepTest, OrphanCaptureFoldersAreHeldKnownOnesAndPlainFilesStay) {
    add_capture(uid(7));
    write_file(dir_.path() / "captures" / "abc" / "inner" / "system.opus", "abc");
    fs::create_directories(dir_.path() / "meetings" / "old");
    write_file(dir_.path() / "captures" / "stray.txt", "x");
    vault_.reset();
    vault_ = reopen();
    ASSERT_TRUE(vault_);
    EXPECT_FALSE(fs::exists(dir_.path() / "captures" / "abc"));
    EXPECT_FALSE(fs::exists(dir_.path() / "meetings" / "old"));
    EXPECT_EQ(read_file(dir_.path() / "orphaned" / "captures" / "abc" / "inner" / "system.opus"), "abc");
    EXPECT_TRUE(fs::is_directory(dir_.path() / "orphaned" / "meetings" / "old"));
    EXPECT_TRUE(fs::exists(dir_.path() / "captures" / uid(7) / "microphone.opus"));
    EXPECT_TRUE(fs::exists(dir_.path() / "captures" / "stray.txt"));
}

TEST_F(SweepTest, FoldersLinkedOutsideTheLibraryAreNeverSwept) {
    add_dictation(uid(1), "kept");  // a database that knows its library, so the sweeps run
    TempDir outside;
    std::ofstream(outside.path() / "song.wav") << "music";
    fs::create_directories(outside.path() / "project");
    vault_.reset();
    fs::remove_all(dir_.path() / "recordings");
    fs::create_directory_symlink(outside.path(), dir_.path() / "recordings");
    fs::create_directory_symlink(outside.path(), dir_.path() / "captures");
    vault_ = reopen();
    ASSERT_TRUE(vault_);
    EXPECT_TRUE(fs::exists(outside.path() / "song.wav"));
    EXPECT_TRUE(fs::exists(outside.path() / "project"));
    EXPECT_FALSE(fs::exists(dir_.path() / "orphaned"));
}

// A holding folder that leads out of the library is not used: the orphan stays.
TEST_F(SweepTest, HoldingFolderLinkedOutsideTheLibraryIsNotUsed) {
    add_dictation(uid(1), "kept");
    write_file(dir_.path() / "recordings" / "x.wav", "x");
    TempDir outside;
    fs::create_directory_symlink(outside.path(), dir_.path() / "orphaned");
    vault_.reset();
    vault_ = reopen();
    ASSERT_TRUE(vault_);
    EXPECT_EQ(read_file(dir_.path() / "recordings" / "x.wav"), "x");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A database this open creates, or one without a single recording, is not
// the library's own record of its audio: nothing is swept.
TEST_F(SweepTest, NewOrEmptyDatabaseKeepsEveryFile) {
    make_library();
    Snapshot before = audio_files(dir_.path());
    ASSERT_EQ(before.size(), 5u);
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& db);
    } cases[] = {
        {"missing", [](const fs::path& db) { fs::remove(db); }},
        {"empty file", [](const fs::path& db) { fs::resize_file(db, 0); }},
        {"no recording rows", [](const fs::path& db) { RawDb(db).exec("DELETE FROM recordings; VACUUM;"); }},
    };
    std::string pristine = read_file(db_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(db_path(), pristine);
        c.prepare(db_path());
        auto v = Vault::open(db_path(), dir_.path());
        ASSERT_TRUE(v) << v.error().display();
        v->reset();
        expect_kept(before, dir_.path(), false);
    }
}

// SQLite answers "SELECT id FROM capture_sessions" from the primary key's
// index alone. An index page that names a different id reads without error,
// and only the integrity check sees it.
TEST_F(SweepTest, DamagedIndexKeepsEveryFile) {
    make_library();
    Snapshot before = audio_files(dir_.path());
    auto page = RawDb(db_path()).count(
        "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_capture_sessions_1'");
    patch_database(uid(7), uid(8), page);
    {
        RawDb db(db_path());
        ASSERT_EQ(db.one("SELECT id FROM capture_sessions"), uid(8)) << "the damage is not seen by a query";
        ASSERT_NE(db.one("PRAGMA integrity_check"), "ok");
    }
    vault_ = reopen();
    ASSERT_TRUE(vault_);
    expect_kept(before, dir_.path(), false);
}

// One flipped bit in a stored path passes every check SQLite has: the file
// the row named is then an orphan, and is held rather than lost.
TEST_F(SweepTest, FlippedBitInStoredPathLosesNothing) {
    make_library();
    Snapshot before = audio_files(dir_.path());
    std::string path = "recordings/" + uid(1) + ".wav";
    std::string flipped = path;
    flipped[flipped.size() - 5] ^= 0x01;  // the id's last digit
    patch_database(path, flipped);
    ASSERT_EQ(RawDb(db_path()).one("PRAGMA integrity_check"), "ok");
    vault_ = reopen();
    ASSERT_TRUE(vault_);
    expect_kept(before, dir_.path(), true);
    EXPECT_EQ(read_file(dir_.path() / "orphaned" / path), before.at(path));
    // The real orphans beside the intact rows are held too.
    EXPECT_TRUE(fs::exists(dir_.path() / "orphaned" / "recordings" / "stray.wav"));
    EXPECT_TRUE(fs::exists(dir_.path() / "orphaned" / "captures" / "abc" / "microphone.opus"));
    EXPECT_TRUE(fs::exists(dir_.path() / "recordings" / (uid(2) + ".wav")));
    EXPECT_TRUE(fs::exists(dir_.path() / "captures" / uid(7) / "microphone.opus"));
}

// The capture folder cannot be listed after the dictation files were
// judged: the open fails, and it has moved nothing.
TEST_F(SweepTest, RefusedOpenMovesNothing) {
    make_library();
    std::ofstream(dir_.path() / "meetings") << "a file where a folder belongs";
    Snapshot before = audio_files(dir_.path());
    auto v = Vault::open(db_path(), dir_.path());
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with("read the capture directory: ")) << v.error().text();
    expect_kept(before, dir_.path(), false);
}

// Opens damaged copies of one library: bits flipped, runs of bytes
// overwritten, pages zeroed. Whether the open succeeds or is refused, no
// audio is lost, and a refused open leaves every file in its place.
TEST_F(SweepTest, DamagedDatabasesNeverLoseAudio) {
    make_library();
    const std::string pristine = read_file(db_path());
    const auto page_size = static_cast<std::size_t>(RawDb(db_path()).count("PRAGMA page_size"));
    TempDir scratch;
    const fs::path run = scratch.path() / "lib";
    std::mt19937 rng(20261217);
    int opened = 0, refused = 0;
    for (int i = 0; i < 90; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        fs::remove_all(run);
        fs::copy(dir_.path(), run, fs::copy_options::recursive);
        Snapshot before = audio_files(run);
        std::string bytes = pristine;
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        switch (i % 3) {
            case 0:
                bytes[pick(bytes.size())] ^= static_cast<char>(1 << pick(8));
                break;
            case 1: {
                std::size_t at = pick(bytes.size()), n = 1 + pick(64);
                for (std::size_t k = at; k < std::min(bytes.size(), at + n); ++k) bytes[k] = char(pick(256));
                break;
            }
            case 2:
                std::fill_n(bytes.begin() + std::ptrdiff_t(pick(bytes.size() / page_size) * page_size),
                            page_size, '\0');
                break;
        }
        write_file(run / "vault.sqlite3", bytes);
        auto v = Vault::open(run / "vault.sqlite3", run);
        bool ok = v.has_value();
        (ok ? opened : refused)++;
        if (ok) v->reset();
        expect_kept(before, run, ok);
        if (::testing::Test::HasFailure()) break;
    }
    RecordProperty("opened", opened);
    RecordProperty("refused", refused);
}

}  // namespace
}  // namespace kelo::vault::testing
