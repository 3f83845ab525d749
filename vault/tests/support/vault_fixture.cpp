/*
 * Gives each vault test its own folder, an open vault inside it and ways to fill or inspect the
 * database. SetUp opens vault_ through reopen(), and the add_ helpers need that pointer to be set:
 * add_dictation goes through the vault's own insert, while add_capture writes SQL on the vault's
 * connection under its lock. RawDb opens a separate connection to a database file. SQL and open
 * errors are recorded as test failures instead of being thrown.
 */
#include "vault_fixture.h"

#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include "testing/test_paths.h"
#include "vault/sqlite.h"

namespace fs = std::filesystem;

namespace kelo::vault::testing {

// The name joins test name, process id and a counter, as in "Foo-4242-0", so two folders in one
// test and tests running in parallel processes stay apart.
TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::path(KELO_BINARY_DIR) / "vault-test-tmp" /
            fmt::format("{}-{}-{}",
                        ::testing::UnitTest::GetInstance()->current_test_info()
                            ? ::testing::UnitTest::GetInstance()->current_test_info()->name()
                            : "t",
                        ::getpid(), counter++);
    // Process ids are reused, so a folder left by an earlier run may carry the same name; the test
    // must start empty.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken permissions away from the folder, which would block its removal. The
    // error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

RawDb::RawDb(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << file;
    // SQLite keeps this setting per connection, so it has to be set again on each open.
    exec("PRAGMA foreign_keys = 1");
}
RawDb::~RawDb() {
    sqlite3_close(db_);
}

void RawDb::exec(const std::string& sql) {
    char* err = nullptr;
    // Runs all statements in the string in turn and stops at the first error. The message is
    // allocated by SQLite and has to be released with sqlite3_free.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << "sql failed: " << (err ? err : "?") << "\n" << sql;
        sqlite3_free(err);
    }
}

std::string RawDb::one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db_) << "\n" << sql;
        return {};
    }
    std::string out;
    // sqlite3_column_text returns a null pointer for NULL, which must not be assigned to a
    // std::string.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

// Sorting the schema by name and the rows by rowid makes dumps of equal databases comparable as
// plain strings.
std::string RawDb::dump() {
    std::string out = "version " + one("PRAGMA user_version") + "\n";
    std::vector<std::string> tables;
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT name, sql FROM sqlite_master ORDER BY name", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            // The indexes SQLite creates by itself for keys have a NULL sql column.
            auto sql = sqlite3_column_text(st, 1);
            out += name + ": " + (sql ? reinterpret_cast<const char*>(sql) : "") + "\n";
            if (sql && std::string(reinterpret_cast<const char*>(sql)).starts_with("CREATE TABLE"))
                tables.push_back(name);
        }
        sqlite3_finalize(st);
    }
    for (const auto& t : tables) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, ("SELECT rowid, * FROM \"" + t + "\" ORDER BY rowid").c_str(), -1, &st,
                           nullptr);
        // st stays null if the statement could not be prepared; the loop is then skipped and
        // finalizing null does nothing.
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            out += t + " |";
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto v = sqlite3_column_text(st, i);
                out += v ? reinterpret_cast<const char*>(v) : "NULL";
                out += "|";
            }
            out += "\n";
        }
        sqlite3_finalize(st);
    }
    return out;
}

std::string uid(int n) {
    return fmt::format("00000000-0000-4000-8000-{:012d}", n);
}

void VaultTest::SetUp() {
    vault_ = reopen();
    ASSERT_TRUE(vault_);
}

// In `vault_ = reopen()` the new vault opens before the old pointer is released, so a test that
// needs the database closed first must reset vault_ beforehand.
std::shared_ptr<Vault> VaultTest::reopen() {
    auto v = Vault::open(db_path(), dir_.path());
    if (!v) {
        ADD_FAILURE() << v.error().display();
        return nullptr;
    }
    return *v;
}

Recording VaultTest::dictation(const std::string& id, std::int64_t created_at) const {
    Recording r;
    r.id = id;
    r.audio_filepath = "recordings/" + id + ".wav";
    r.created_at = created_at;
    r.duration_ms = 1000;
    return r;
}

TranscriptVersion VaultTest::version(const std::string& recording_id, const std::string& raw,
                                     const std::string& cleaned, std::int64_t created_at) const {
    TranscriptVersion v;
    v.id = new_uuid();
    v.recording_id = recording_id;
    v.created_at = created_at;
    v.model_used = "whisper-base";
    v.raw_transcript = raw;
    v.cleaned_transcript = cleaned;
    return v;
}

void VaultTest::add_dictation(const std::string& id, const std::string& text, std::int64_t created_at) {
    auto r = vault_->insert_dictation(dictation(id, created_at), version(id, text, text, created_at),
                                      std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(r) << r.error().display();
}

void VaultTest::add_capture(const std::string& id, const std::string& state, std::int64_t created_at) {
    // The guard lives to the end of the function, so both inserts run under one hold of the lock.
    auto guard = vault_->lock();
    auto& conn = guarded_connection(guard);
    auto rec = conn.prepare(
        "INSERT INTO recordings (id, kind, created_at, duration_ms, audio_filepath, is_starred, "
        "current_version_id) "
        "VALUES (?1, 'capture', ?2, 0, ?3, 0, NULL)");
    ASSERT_TRUE(rec);
    rec->bind(1, id).bind(2, created_at).bind(3, "captures/" + id);
    ASSERT_TRUE(rec->run());
    auto ses = conn.prepare(
        "INSERT INTO capture_sessions (id, title, state, started_at, ended_at, self_audio_included, trigger, "
        "profile_id, error) VALUES (?1, 'Standup', ?2, ?3, NULL, 0, 'manual', 'microphone', NULL)");
    ASSERT_TRUE(ses);
    ses->bind(1, id).bind(2, state).bind(3, created_at);
    ASSERT_TRUE(ses->run());
    fs::create_directories(dir_.path() / "captures" / id);
    std::ofstream(dir_.path() / "captures" / id / "microphone.opus") << "audio";
}

}  // namespace kelo::vault::testing
