// Shared helpers for the vault tests: a temporary library folder, row
// builders and a raw SQLite connection for looking behind the vault's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vault/vault.h"

namespace kelo::vault::testing {

// A fresh folder under the build tree, removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Raw access to a database file, for building older layouts and checking rows.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file);
    ~RawDb();
    void exec(const std::string& sql);
    // The first column of the first row as text ("" for none or NULL).
    std::string one(const std::string& sql);
    std::int64_t count(const std::string& sql) { return std::stoll(one(sql)); }
    // Every row of every table, for comparing whole databases.
    std::string dump();

private:
    sqlite3* db_ = nullptr;
};

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::filesystem::path db_path() const { return dir_.path() / "vault.sqlite3"; }
    std::shared_ptr<Vault> reopen();

    Recording dictation(const std::string& id, std::int64_t created_at = 1'000) const;
    TranscriptVersion version(const std::string& recording_id, const std::string& raw,
                              const std::string& cleaned, std::int64_t created_at = 1'000) const;
    // Stores a dictation with one second of silence and a first transcript.
    void add_dictation(const std::string& id, const std::string& text, std::int64_t created_at = 1'000);
    // Inserts a capture's recording and session rows (state as given) and
    // makes its folder captures/<id>.
    void add_capture(const std::string& id, const std::string& state = "complete",
                     std::int64_t created_at = 1'000);

    TempDir dir_;
    std::shared_ptr<Vault> vault_;
};

// A deterministic UUID-form id for test rows: n in the last group.
std::string uid(int n);

}  // namespace kelo::vault::testing
