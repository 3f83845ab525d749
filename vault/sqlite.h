// The vault's thin layer over SQLite's C interface: one connection, prepared
// statements with typed binds, and rows whose typed reads remember the first
// wrong-typed column. SQLite's failures become CoreError::vault with SQLite's
// own description; this is the only file pair that calls sqlite3_*.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/try.h"
#include "vault/vault.h"

namespace kelo::vault {

class Statement;

class Connection {
public:
    // Read-write, created when missing, URI names allowed, no SQLite mutex
    // (the vault's own serialises use), extended result codes, busy timeout
    // 5000 ms. `read_only` opens an existing file for reading.
    static VaultResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path,
                                                         bool read_only = false);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one or more statements given as one text.
    VaultResult<void> exec(const std::string& sql);
    VaultResult<Statement> prepare(std::string_view sql);
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    CoreError last_error() const;
    // The rows the last INSERT, UPDATE or DELETE changed.
    std::int64_t changes() { return sqlite3_changes64(db_); }
    sqlite3* raw() { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// After a transaction's last statement: rolls back (ignoring that failure)
// when the connection is still inside the transaction.
void sqlite_transaction_finish(Connection& conn);

// Runs `body` inside "BEGIN DEFERRED" … "COMMIT"; any failure rolls back.
template <class F>
VaultResult<void> in_transaction(Connection& conn, F&& body) {
    auto r = [&]() -> VaultResult<void> {
        KELO_TRY(conn.exec("BEGIN DEFERRED"));
        KELO_TRY(body());
        return conn.exec("COMMIT");
    }();
    sqlite_transaction_finish(conn);
    return r;
}

class Statement {
public:
    Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds are 1-based, as in the SQL text.
    Statement& bind(int i, std::string_view v);
    Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, std::int64_t v);
    Statement& bind(int i, int v) { return bind(i, std::int64_t{v}); }
    Statement& bind(int i, std::uint32_t v) { return bind(i, std::int64_t{v}); }
    Statement& bind(int i, bool v) { return bind(i, std::int64_t{v ? 1 : 0}); }
    Statement& bind(int i, double v);
    Statement& bind_null(int i);
    Statement& bind(int i, const std::optional<std::string>& v) { return v ? bind(i, *v) : bind_null(i); }
    Statement& bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }

    // True when a row is ready, false when done.
    VaultResult<bool> step();
    // Steps to the end, ignoring rows.
    VaultResult<void> run();
    // Makes the statement ready to run again (bindings are kept).
    void reset() { sqlite3_reset(stmt_); }

    // Typed column reads. A column of the wrong SQLite type sets the
    // statement's read error (the first one wins) and gives a default value.
    std::string text(int col);
    std::optional<std::string> opt_text(int col);
    std::int64_t int64(int col);
    std::optional<std::int64_t> opt_int64(int col);
    double real_or_int(int col);
    bool flag(int col) { return int64(col) != 0; }
    bool is_null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    // The first wrong-typed column of the current row, as an error.
    std::optional<CoreError> take_read_error();

private:
    friend class Connection;
    Statement(Connection& conn, sqlite3_stmt* stmt) : conn_(&conn), stmt_(stmt) {}
    void type_error(int col, int got);
    Connection* conn_;
    sqlite3_stmt* stmt_;
    std::optional<CoreError> read_error_;
};

// Reads every row of `stmt` through `map` (Statement& -> T); a wrong-typed
// column fails the whole read.
template <class T, class F>
VaultResult<std::vector<T>> collect(Statement& stmt, F&& map) {
    std::vector<T> out;
    while (true) {
        KELO_TRY_ASSIGN(bool row, stmt.step());
        if (!row) break;
        T value = map(stmt);
        if (auto e = stmt.take_read_error()) return std::unexpected(std::move(*e));
        out.push_back(std::move(value));
    }
    return out;
}

// How the vault's own code reaches the connection of a caller's lock hold.
struct GuardAccess {
    static Connection& conn(Vault::Guard& guard) { return *guard.conn_; }
};
inline Connection& guarded_connection(Vault::Guard& guard) {
    return GuardAccess::conn(guard);
}

// Columns 0..7 in the order "id, kind, title, created_at, duration_ms,
// audio_filepath, is_starred, current_version_id".
Recording recording_from_row(Statement& s);

// A capture_sessions row in the session column order; unknown words read
// back as "interrupted" and "detected".
CaptureSession capture_session_from_row(Statement& s);

// Whether `inner`, resolved as far as it exists (symbolic links followed),
// lies inside `outer`; `strictly` refuses `outer` itself.
bool lies_within(const std::filesystem::path& outer, const std::filesystem::path& inner, bool strictly);

// "?, ?, ?" for n placeholders.
std::string sql_placeholders(std::size_t n);

}  // namespace kelo::vault
