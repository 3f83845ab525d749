/*
 * Wraps SQLite's calls so that failures come back as values. Connection opens the database and
 * prepares Statements, which are bound, stepped and then read column by column. Failures of open,
 * exec, prepare and step return at once, while a column of the wrong type is only noted in the
 * statement. The caller has to collect that note with take_read_error before the next step, which
 * clears it.
 */
#include "vault/sqlite.h"

#include <fmt/format.h>

namespace kelo::vault {

namespace {

// Without a handle only the code can be described. With one, the text is that of the connection's
// latest call, so it must be fetched before another call replaces it.
CoreError sqlite_error(sqlite3* db, int code) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return CoreError::vault(msg ? msg : sqlite3_errstr(code));
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

}  // namespace

VaultResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, bool read_only) {
    const std::string& name = path.native();
    // c_str() ends at the first nul, so "a\0b" would open the file "a".
    if (name.find('\0') != std::string::npos)
        return std::unexpected(CoreError::vault("file name contains a nul byte: " + path.string()));
    sqlite3* db = nullptr;
    int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    // SQLite usually returns a handle even when opening fails. It holds the message and still has
    // to be closed, in that order.
    if (rc != SQLITE_OK) {
        auto err = sqlite_error(db, rc);
        sqlite3_close(db);
        return std::unexpected(err);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
    // Unlike sqlite3_close, this defers the actual close until the last statement is finalized.
    sqlite3_close_v2(db_);
}

CoreError Connection::last_error() const {
    return sqlite_error(db_, sqlite3_extended_errcode(db_));
}

VaultResult<void> Connection::exec(const std::string& sql) {
    char* msg = nullptr;
    // Stops at the first failing statement; outside a transaction, the ones before it stay
    // committed.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return std::unexpected(CoreError::vault(text));
    }
    return {};
}

VaultResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement of the text. The explicit length means the view needs no
    // terminating nul.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    return Statement(*this, stmt);
}

void sqlite_transaction_finish(Connection& conn) {
    // After a successful COMMIT this does nothing. SQLite also ends the transaction itself on some
    // errors, and a ROLLBACK would then fail.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary may be bound.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Statement& Statement::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
}
Statement& Statement::bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
}
Statement& Statement::bind_null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
}

VaultResult<bool> Statement::step() {
    read_error_.reset();
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(conn_->raw(), rc));
}

VaultResult<void> Statement::run() {
    while (true) {
        KELO_TRY_ASSIGN(auto r, step());
        if (!r) return {};
    }
}

void Statement::type_error(int col, int got) {
    if (read_error_) return;
    const char* name = sqlite3_column_name(stmt_, col);
    read_error_ = CoreError::vault(
        fmt::format("Invalid column type {} at index: {}, name: {}", type_name(got), col, name ? name : "?"));
}

std::string Statement::text(int col) {
    // The type is asked first because sqlite3_column_text may convert the value, after which the
    // type is undefined. A number is therefore an error here, not its digits as text.
    int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_TEXT) {
        type_error(col, type);
        return {};
    }
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // The length is read after the text pointer and keeps any embedded nuls.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::int64_t Statement::int64(int col) {
    int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_INTEGER) {
        type_error(col, type);
        return 0;
    }
    return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

// Takes either numeric type: an Integer 3 reads as 3.0.
double Statement::real_or_int(int col) {
    int type = sqlite3_column_type(stmt_, col);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    type_error(col, type);
    return 0;
}

std::optional<CoreError> Statement::take_read_error() {
    auto e = std::move(read_error_);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    read_error_.reset();
    return e;
}

std::string sql_placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

}  // namespace kelo::vault
