// The database format and its migrations: creating the schema, bringing an
// older library up to schema version 2, and opening a `Vault` on it.
#include <fmt/format.h>

#include "vault/paths.h"
#include "vault/sqlite.h"

namespace kelo::vault {

namespace {

// Every statement has IF NOT EXISTS, so the text runs at each open and adds only what is absent.
// recordings_fts stores no text of its own: it finds its content in transcript_versions by rowid,
// and the three triggers keep it in step. Its 'delete' command must be given the old texts exactly
// as they were indexed, which is why an update removes the old row before it adds the new one.
// current_version_id has no ON DELETE action, so with foreign keys on, a version that is still
// current cannot be deleted alone, but deleting the recording takes its versions along.
constexpr const char* kSchemaFirst = R"sql(
CREATE TABLE IF NOT EXISTS recordings (
    id TEXT PRIMARY KEY,
    created_at INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    audio_filepath TEXT NOT NULL,
    is_starred INTEGER NOT NULL DEFAULT 0,
    current_version_id TEXT REFERENCES transcript_versions(id),
    kind TEXT NOT NULL DEFAULT 'dictation',
    title TEXT
);
-- The library lists newest first; without this index every page of the
-- list sorts the whole library.
CREATE INDEX IF NOT EXISTS idx_recordings_created ON recordings(created_at);
CREATE TABLE IF NOT EXISTS tags (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS recording_tags (
    recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
    tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (recording_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_recording_tags_tag ON recording_tags(tag_id);
CREATE TABLE IF NOT EXISTS transcript_versions (
    id TEXT PRIMARY KEY,
    recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
    created_at INTEGER NOT NULL,
    kind TEXT NOT NULL,
    model_used TEXT NOT NULL,
    profile_id TEXT,
    profile_name TEXT,
    profile_snapshot TEXT,
    raw_transcript TEXT NOT NULL,
    cleaned_transcript TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_versions_recording ON transcript_versions(recording_id);
CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,
    profile_id TEXT NOT NULL,
    state TEXT NOT NULL,
    error TEXT,
    progress REAL NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    interrupted_runs INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_jobs_state ON jobs(state, created_at);
CREATE INDEX IF NOT EXISTS idx_jobs_recording ON jobs(recording_id);
CREATE VIRTUAL TABLE IF NOT EXISTS recordings_fts USING fts5(
    raw_transcript, cleaned_transcript,
    content='transcript_versions', content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS versions_ai AFTER INSERT ON transcript_versions BEGIN
    INSERT INTO recordings_fts(rowid, raw_transcript, cleaned_transcript)
    VALUES (new.rowid, new.raw_transcript, new.cleaned_transcript);
END;
CREATE TRIGGER IF NOT EXISTS versions_ad AFTER DELETE ON transcript_versions BEGIN
    INSERT INTO recordings_fts(recordings_fts, rowid, raw_transcript, cleaned_transcript)
    VALUES ('delete', old.rowid, old.raw_transcript, old.cleaned_transcript);
END;
CREATE TRIGGER IF NOT EXISTS versions_au AFTER UPDATE ON transcript_versions BEGIN
    INSERT INTO recordings_fts(recordings_fts, rowid, raw_transcript, cleaned_transcript)
    VALUES ('delete', old.rowid, old.raw_transcript, old.cleaned_transcript);
    INSERT INTO recordings_fts(rowid, raw_transcript, cleaned_transcript)
    VALUES (new.rowid, new.raw_transcript, new.cleaned_transcript);
END;
)sql";

// A capture session shares its recording's id, so deleting the recording cascades to the session
// and from there to its tracks and segments. version_id in transcript_segments and both columns of
// retention_kept carry no foreign key: deleting a version or a recording does not by itself remove
// those rows. The CHECK on retention_clock limits that table to a single row.
constexpr const char* kSchemaSecond = R"sql(
CREATE TABLE IF NOT EXISTS capture_sessions (
    id TEXT PRIMARY KEY REFERENCES recordings(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    state TEXT NOT NULL,
    started_at INTEGER NOT NULL,
    ended_at INTEGER,
    self_audio_included INTEGER NOT NULL DEFAULT 0,
    trigger TEXT NOT NULL DEFAULT 'detected',
    profile_id TEXT,
    error TEXT
);
CREATE TABLE IF NOT EXISTS audio_tracks (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES capture_sessions(id) ON DELETE CASCADE,
    source TEXT NOT NULL,
    capture_scope TEXT NOT NULL DEFAULT 'system',
    audio_filepath TEXT NOT NULL,
    archive_format TEXT NOT NULL DEFAULT 'ogg_opus',
    sample_rate INTEGER NOT NULL,
    channels INTEGER NOT NULL,
    start_offset_ms INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    heard_audio INTEGER NOT NULL DEFAULT 0,
    rate_diverged INTEGER NOT NULL DEFAULT 0,
    peaks TEXT
);
CREATE INDEX IF NOT EXISTS idx_tracks_session ON audio_tracks(session_id);
CREATE TABLE IF NOT EXISTS transcript_segments (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES capture_sessions(id) ON DELETE CASCADE,
    version_id TEXT,
    track_id TEXT NOT NULL,
    speaker TEXT NOT NULL,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_segments_session ON transcript_segments(session_id, start_ms);
-- The wall-clock time of the last retention pass that could trust the
-- clock, and the last recording row that existed then.
CREATE TABLE IF NOT EXISTS retention_clock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    trusted_at INTEGER NOT NULL,
    last_row INTEGER NOT NULL
);
-- What the user chose to keep when retention held it back after the clock
-- moved: a recording id and what would have gone of it (0 its transcripts,
-- 1 its audio, 2 the whole item). Confirming a retention plan clears it.
CREATE TABLE IF NOT EXISTS retention_kept (
    recording_id TEXT NOT NULL,
    kind INTEGER NOT NULL,
    PRIMARY KEY (recording_id, kind)
);
)sql";

// One column that an older library may lack. The sql runs only when the column is absent, and may
// hold several statements, because Connection::exec runs them all. A type or default given here
// has to match the CREATE TABLE text above, or new and migrated libraries would differ.
struct ColumnMigration {
    const char* table;
    const char* column;
    const char* sql;
};

// An older library has no `kind` column. Its captures are the recordings that
// have a capture session (a session's id is its recording's id); they get the
// old word "meeting", the rest "recording", and the renames of schema
// version 1 turn these into "capture" and "dictation".
constexpr ColumnMigration kColumnMigrations[] = {
    {"recordings", "kind",
     "ALTER TABLE recordings ADD COLUMN kind TEXT NOT NULL DEFAULT 'dictation';"
     "UPDATE recordings SET kind = CASE WHEN EXISTS (SELECT 1 FROM capture_sessions cs WHERE cs.id = "
     "recordings.id) THEN 'meeting' ELSE 'recording' END;"},
    {"audio_tracks", "rate_diverged",
     "ALTER TABLE audio_tracks ADD COLUMN rate_diverged INTEGER NOT NULL DEFAULT 0;"},
    {"capture_sessions", "trigger",
     "ALTER TABLE capture_sessions ADD COLUMN trigger TEXT NOT NULL DEFAULT 'detected';"},
    {"audio_tracks", "capture_scope",
     "ALTER TABLE audio_tracks ADD COLUMN capture_scope TEXT NOT NULL DEFAULT 'system';"},
    {"capture_sessions", "profile_id", "ALTER TABLE capture_sessions ADD COLUMN profile_id TEXT;"},
    {"audio_tracks", "archive_format",
     "ALTER TABLE audio_tracks ADD COLUMN archive_format TEXT NOT NULL DEFAULT 'ogg_opus';"},
    {"recordings", "title", "ALTER TABLE recordings ADD COLUMN title TEXT;"},
    {"jobs", "interrupted_runs", "ALTER TABLE jobs ADD COLUMN interrupted_runs INTEGER NOT NULL DEFAULT 0;"},
};

// Older words renamed once, when the library is below schema version 1:
// 'meeting' items become captures and every other item a dictation.
constexpr const char* kRenameOldWords =
    "UPDATE recordings SET kind = 'capture' WHERE kind = 'meeting';"
    "UPDATE recordings SET kind = 'dictation' WHERE kind <> 'capture' AND kind <> 'dictation';"
    "UPDATE jobs SET kind = 'transcribe_capture' WHERE kind = 'transcribe_meeting';"
    "UPDATE capture_sessions SET profile_id = 'microphone' WHERE profile_id = 'voice-note';"
    "UPDATE capture_sessions SET profile_id = 'microphone-system-audio' WHERE profile_id = 'meeting';";

// Kept out of kSchemaSecond because an older transcript_segments table may not have version_id
// yet, and creating the index would then fail. The update gives each segment without a version its
// recording's current one: if recording "r" points to "v2", the null segments of session "r"
// become "v2". Where the recording has no current version they stay null.
constexpr const char* kSegmentVersions =
    "CREATE INDEX IF NOT EXISTS idx_segments_version ON transcript_segments(session_id, version_id, "
    "start_ms);"
    "UPDATE transcript_segments SET version_id = (SELECT r.current_version_id FROM recordings r WHERE r.id = "
    "transcript_segments.session_id) WHERE version_id IS NULL;";

VaultResult<bool> has_column(Connection& conn, const char* table, const char* column) {
    KELO_TRY_ASSIGN(auto stmt, conn.prepare(fmt::format("PRAGMA table_info({})", table)));
    while (true) {
        KELO_TRY_ASSIGN(auto row, stmt.step());
        if (!row) return false;
        // Column 0 is the position in the table and column 1 the name. The comparison is
        // case-sensitive, unlike SQLite's own matching of names.
        if (stmt.opt_text(1) == std::string(column)) return true;
    }
}

// sqlite_master also lists indexes, triggers and views, so any object with this name counts. The
// answer is simply whether the query has a first row.
VaultResult<bool> table_exists(Connection& conn, const char* name) {
    KELO_TRY_ASSIGN(auto stmt, conn.prepare("SELECT 1 FROM sqlite_master WHERE name = ?1"));
    stmt.bind(1, name);
    return stmt.step();
}

// The number is kept in the database header and is 0 until something sets it, so a new library and
// one older than version 1 both report 0.
VaultResult<std::int64_t> user_version(Connection& conn) {
    KELO_TRY_ASSIGN(auto stmt, conn.prepare("PRAGMA user_version"));
    KELO_TRY_ASSIGN(auto row, stmt.step());
    return row ? stmt.int64(0) : 0;
}

// Prepares the connection and then the tables, in an order where each step relies on those before
// it. It opens no transaction, so the statements commit one by one. user_version is written last:
// if a version step fails, the old number stays and the version steps run again at the next open,
// which they tolerate because each touches only rows or columns not yet changed.
VaultResult<void> create_and_migrate(Connection& conn) {
    // SQLite keeps this setting per connection, and the ON DELETE CASCADE rules do nothing without
    // it. It cannot be changed inside a transaction.
    KELO_TRY(conn.exec("PRAGMA foreign_keys = 1"));
    // With this on, rows removed by a REPLACE conflict also fire the delete triggers. Otherwise
    // versions_ad would miss them and the text index would keep entries for replaced versions.
    KELO_TRY(conn.exec("PRAGMA recursive_triggers = 1"));

    // An external-content index created over versions that already exist
    // would know none of them; it is rebuilt once so older texts stay findable.
    KELO_TRY_ASSIGN(auto had_versions, table_exists(conn, "transcript_versions"));
    // Both questions must be asked before kSchemaFirst runs, since it creates both tables and the
    // answers would then always be yes.
    KELO_TRY_ASSIGN(auto had_index, table_exists(conn, "recordings_fts"));

    KELO_TRY(conn.exec(kSchemaFirst));
    // A new library has no versions to index, and an index that already existed has been fed by
    // its triggers, so only versions without an index need the rebuild.
    if (had_versions && !had_index)
        KELO_TRY(conn.exec("INSERT INTO recordings_fts(recordings_fts) VALUES ('rebuild')"));
    // Has to precede the column migrations: filling in `kind` reads capture_sessions, and ALTER
    // TABLE needs its table to exist.
    KELO_TRY(conn.exec(kSchemaSecond));

    // Tables just created already have these columns, so for a new library the loop changes
    // nothing.
    for (const auto& m : kColumnMigrations) {
        KELO_TRY_ASSIGN(auto has, has_column(conn, m.table, m.column));
        if (!has) KELO_TRY(conn.exec(m.sql));
    }

    KELO_TRY_ASSIGN(auto version, user_version(conn));
    // Must follow the column migrations, which supply `kind` and `profile_id` and may write the
    // old words. Within the text, 'meeting' is renamed first; the next statement would otherwise
    // turn those captures into dictations.
    if (version < 1) KELO_TRY(conn.exec(kRenameOldWords));
    // A library at version 0 goes through both blocks in one open, one at version 1 only through
    // this one, and one at 2 or above through neither.
    if (version <= 1) {
        // The column is already there when kSchemaSecond has just created the table.
        KELO_TRY_ASSIGN(auto has, has_column(conn, "transcript_segments", "version_id"));
        if (!has) KELO_TRY(conn.exec("ALTER TABLE transcript_segments ADD COLUMN version_id TEXT;"));
        KELO_TRY(conn.exec(kSegmentVersions));
        KELO_TRY(conn.exec("PRAGMA user_version = 2"));
    }
    return {};
}

}  // namespace

Vault::Vault(std::filesystem::path root, std::unique_ptr<Connection> conn)
    : root_(std::move(root)), conn_(std::move(conn)) {}

Vault::~Vault() = default;

VaultResult<std::shared_ptr<Vault>> Vault::open(const std::filesystem::path& db_path,
                                                const std::filesystem::path& root) {
    // Comes before anything is created, so that a library on an absent volume is not started
    // afresh at the place where the volume belongs.
    if (!volume_mounted(root))
        return std::unexpected(
            CoreError::vault(fmt::format("the volume holding {} is not mounted", root.string())));
    // A bare file name has no parent to create. Directories that already exist are not an error.
    if (db_path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(db_path.parent_path(), ec);
        if (ec) return std::unexpected(CoreError::vault("create vault directory: " + ec.message()));
    }
    // A missing or empty file becomes a new database, which knows nothing
    // of the audio that may lie beside it.
    std::error_code size_ec;
    // Must be read before the schema is written, after which the file is no longer empty. The
    // comparison runs first and sets size_ec; on failure file_size returns the largest value, so
    // the second operand decides. Any failure to read the size counts as fresh, not just a missing
    // file.
    bool fresh = std::filesystem::file_size(db_path, size_ec) == 0 || size_ec;
    KELO_TRY_ASSIGN(auto conn, Connection::open(db_path));
    KELO_TRY(create_and_migrate(*conn));

    std::shared_ptr<Vault> vault(new Vault(root, std::move(conn)));
    // Needs the finished schema. If it fails, the caller gets the error and the vault is
    // destroyed, which closes the connection.
    KELO_TRY(vault->sweep_orphans(fresh));
    return vault;
}

}  // namespace kelo::vault
