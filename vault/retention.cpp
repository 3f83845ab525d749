// The retention plan and purge: the settings' retention rules applied to the
// library's recordings.
#include "core/settings/retention.h"

#include <unordered_map>

#include "vault/paths.h"
#include "vault/sqlite.h"

namespace kelo::vault {

namespace {

// For queries that give transcript_versions the alias cv. SQLite's trim takes off spaces only, so
// a transcript of a single newline counts as text.
constexpr const char* kHasText = "(trim(cv.raw_transcript) <> '' OR trim(cv.cleaned_transcript) <> '')";

// Each statement takes the recording's id as its only parameter, which lets run_with in purge bind
// them all alike.
constexpr const char* kStoredPathSql = "SELECT audio_filepath FROM recordings WHERE id = ?1";
constexpr const char* kClearCurrentSql = "UPDATE recordings SET current_version_id = NULL WHERE id = ?1";
constexpr const char* kDeleteSegmentsSql = "DELETE FROM transcript_segments WHERE session_id = ?1";
constexpr const char* kDeleteVersionsSql = "DELETE FROM transcript_versions WHERE recording_id = ?1";
constexpr const char* kClearPeaksSql = "UPDATE audio_tracks SET peaks = NULL WHERE session_id = ?1";
constexpr const char* kDeleteRecordingSql = "DELETE FROM recordings WHERE id = ?1";

// A take that began before a pass and was stored after it carries a stamp
// from before the pass; only stamps earlier than this are a clock's fault.
constexpr std::int64_t kTakeSpanMs = 6 * 3600 * 1000;

}  // namespace

// Gathers what a clock reading is judged by: the newest stamp (0 when there are no recordings),
// the last trusted reading, and the recordings stored after that reading but stamped well before
// it. Without a mark the last two keep their defaults.
VaultResult<Vault::ClockFacts> Vault::clock_facts(Guard& guard) {
    Connection& conn = guarded_connection(guard);
    ClockFacts facts;
    KELO_TRY_ASSIGN(auto newest, conn.prepare("SELECT COALESCE(MAX(created_at), 0) FROM recordings"));
    KELO_TRY_ASSIGN(auto row, newest.step());
    if (row) facts.newest_stamp = newest.int64(0);
    KELO_TRY_ASSIGN(auto mark, conn.prepare("SELECT trusted_at, last_row FROM retention_clock WHERE id = 1"));
    KELO_TRY_ASSIGN(auto marked, mark.step());
    if (!marked) return facts;
    facts.trusted_at = mark.int64(0);
    const std::int64_t last_row = mark.int64(1);
    // A rowid above last_row is taken as stored after the mark. With trusted_at at 100000000, a
    // stamp of 78399999 counts as behind and 78400000 does not.
    KELO_TRY_ASSIGN(auto behind,
                    conn.prepare("SELECT id FROM recordings WHERE rowid > ?1 AND created_at < ?2"));
    behind.bind(1, last_row).bind(2, facts.trusted_at - kTakeSpanMs);
    KELO_TRY_ASSIGN(auto ids, collect<std::string>(behind, [](Statement& s) { return s.text(0); }));
    facts.stamped_behind.insert(ids.begin(), ids.end());
    return facts;
}

// Answers whether now can be believed and, if so, records it as the new mark. A doubtful clock is
// false, not an error, and leaves the old mark alone, so trusted_at does not go back.
VaultResult<bool> Vault::trust_clock(Guard& guard, std::int64_t now) {
    KELO_TRY_ASSIGN(const ClockFacts facts, clock_facts(guard));
    // An empty library has seen no clock worth keeping: its first recording's
    // stamp is the first reading it knows.
    if (facts.newest_stamp == 0) return false;
    // The clock may lag the newest stamp by up to kStampSlackMs, but not the last trusted reading;
    // a reading equal to that one passes.
    if (now + kStampSlackMs < facts.newest_stamp || now < facts.trusted_at) return false;
    // The mark is the single row with id 1. The highest rowid is stored with it so that
    // clock_facts can tell later recordings from those already there.
    KELO_TRY_ASSIGN(auto stmt,
                    guarded_connection(guard).prepare(
                        "INSERT INTO retention_clock (id, trusted_at, last_row) VALUES (1, ?1, "
                        "(SELECT COALESCE(MAX(rowid), 0) FROM recordings)) ON CONFLICT(id) DO "
                        "UPDATE SET trusted_at = excluded.trusted_at, last_row = excluded.last_row"));
    stmt.bind(1, now);
    KELO_TRY(stmt.run());
    return true;
}

VaultResult<std::vector<PurgeItem>> Vault::kept_from_retention(Guard& guard) {
    KELO_TRY_ASSIGN(auto stmt,
                    guarded_connection(guard).prepare("SELECT recording_id, kind FROM retention_kept"));
    return collect<PurgeItem>(stmt, [](Statement& s) {
        // Reverses the cast in keep_from_retention, so 0 and 1 must remain the values of
        // Transcripts and Audio; renumbering PurgeKind would change what stored rows mean. Any
        // other number reads as Item.
        const std::int64_t kind = s.int64(1);
        return PurgeItem{s.text(0), kind == 0   ? PurgeKind::Transcripts
                                    : kind == 1 ? PurgeKind::Audio
                                                : PurgeKind::Item};
    });
}

// Opens no transaction of its own: when an insert fails, the rows before it stay unless a
// transaction of the caller undoes them.
VaultResult<void> Vault::keep_from_retention(Guard& guard, const std::vector<PurgeItem>& items) {
    Connection& conn = guarded_connection(guard);
    KELO_TRY_ASSIGN(auto stmt, conn.prepare("INSERT OR IGNORE INTO retention_kept (recording_id, kind) "
                                            "VALUES (?1, ?2)"));
    for (const PurgeItem& item : items) {
        // SQLite does not let a statement that has run be bound again until it is reset.
        stmt.reset();
        stmt.bind(1, item.id).bind(2, static_cast<std::int64_t>(item.kind));
        KELO_TRY(stmt.run());
    }
    return {};
}

VaultResult<void> Vault::forget_kept_from_retention(Guard& guard) {
    KELO_TRY_ASSIGN(auto stmt, guarded_connection(guard).prepare("DELETE FROM retention_kept"));
    KELO_TRY(stmt.run());
    return {};
}

// A failed run is a job that is done but carries an error. It counts until a version other than a
// re-clean is created after it: for a job finished at 100, a version from 120 clears it, one from
// 100 does not. Without a recording_id all recordings are searched.
VaultResult<std::unordered_set<std::string>> Vault::failed_run_ids(
    Guard& guard, const std::optional<std::string>& recording_id) {
    KELO_TRY_ASSIGN(auto stmt, guarded_connection(guard).prepare(
                                   "SELECT DISTINCT j.recording_id FROM jobs j WHERE j.state = ?1 AND "
                                   "j.error IS NOT NULL AND (?3 IS "
                                   "NULL OR "
                                   "j.recording_id = ?3) AND NOT EXISTS ( SELECT 1 FROM transcript_versions "
                                   "v WHERE v.recording_id = "
                                   "j.recording_id AND v.kind <> ?2 AND v.created_at > j.finished_at)"));
    stmt.bind(1, "done").bind(2, "re-clean").bind(3, recording_id);
    KELO_TRY_ASSIGN(auto rows, collect<std::string>(stmt, [](Statement& s) { return s.text(0); }));
    return std::unordered_set<std::string>(rows.begin(), rows.end());
}

// Only reads; nothing is deleted until the plan is given to purge. This gathers the facts on each
// recording and RetentionPlanIter decides. A failed query gives no plan at all, rather than one
// built on part of the facts.
VaultResult<RetentionPlan> Vault::plan_retention(Guard& guard, const RetentionPolicy& policy,
                                                 std::int64_t now) {
    Connection& conn = guarded_connection(guard);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn.prepare(
            "SELECT id, kind, title, created_at, duration_ms, audio_filepath, is_starred, current_version_id "
            "FROM "
            "recordings ORDER BY created_at ASC"));
    KELO_TRY_ASSIGN(auto recordings, collect<Recording>(stmt, recording_from_row));

    KELO_TRY_ASSIGN(auto text, conn.prepare(std::string("SELECT ") + kHasText +
                                            " FROM transcript_versions cv WHERE cv.id = ?1"));
    KELO_TRY_ASSIGN(auto failed, failed_run_ids(guard, std::nullopt));
    KELO_TRY_ASSIGN(auto unfinished, capture_states(guard));

    std::vector<RetentionCandidate> candidates;
    candidates.reserve(recordings.size());
    for (const auto& rec : recordings) {
        RetentionCandidate c;
        c.id = rec.id;
        c.kind = rec.kind == RecordingKind::Capture ? ItemKind::Capture : ItemKind::Dictation;
        c.created_at = rec.created_at;
        c.is_starred = rec.is_starred;
        if (rec.current_version_id) {
            text.reset();
            text.bind(1, *rec.current_version_id);
            // No row means the current version does not exist; the recording then counts as having
            // no text.
            KELO_TRY_ASSIGN(auto row, text.step());
            c.has_text = row && text.int64(0) != 0;
            if (auto e = text.take_read_error()) return std::unexpected(*e);
        }
        c.last_run_failed = failed.contains(rec.id);
        c.capture_in_progress = unfinished.contains(rec.id);
        // An audio purge leaves audio_filepath in the row, so the path alone does not show that
        // there is still audio.
        c.has_audio = audio_exists(rec.audio_filepath);
        candidates.push_back(std::move(c));
    }
    // The newest sets are worked out over all candidates beforehand, once for each policy, since
    // one recording alone cannot show whether it is among the newest.
    RetentionPlanIter judge(candidates, policy, now, retention::newest_sets(candidates, policy.transcripts),
                            retention::newest_sets(candidates, policy.audio));
    RetentionPlan plan;
    while (auto item = judge.next()) plan.push_back(std::move(*item));
    return plan;
}

// Changes the database in one transaction and removes files only once that has succeeded, because
// a rollback brings back rows but not files. A file that cannot be removed is no error; if it
// still exists, its path goes into remained when that is given.
VaultResult<void> Vault::purge(Guard& guard, const std::vector<PurgeItem>& items,
                               std::unordered_set<std::string>* remained) {
    Connection& conn = guarded_connection(guard);
    std::vector<std::string> freed;
    // Each statement (one of the constants above, keyed by its address) is
    // prepared once and reset for every item: a bulk delete runs thousands.
    std::unordered_map<const char*, Statement> prepared;
    auto run_with = [&](const char* sql, const std::string& id) -> VaultResult<Statement*> {
        auto it = prepared.find(sql);
        if (it == prepared.end()) {
            KELO_TRY_ASSIGN(auto stmt, conn.prepare(sql));
            it = prepared.emplace(sql, std::move(stmt)).first;
        }
        Statement& stmt = it->second;
        stmt.reset();
        stmt.bind(1, id);
        // An unordered_map keeps its elements in place as it grows, so the pointer stays valid,
        // but the next call with the same sql resets the statement. path_of therefore collects its
        // rows before it returns.
        return &stmt;
    };
    auto run = [&](const char* sql, const std::string& id) -> VaultResult<void> {
        KELO_TRY_ASSIGN(Statement * stmt, run_with(sql, id));
        return stmt->run();
    };
    auto path_of = [&](const std::string& id) -> VaultResult<std::optional<std::string>> {
        KELO_TRY_ASSIGN(Statement * stmt, run_with(kStoredPathSql, id));
        KELO_TRY_ASSIGN(auto rows, collect<std::string>(*stmt, [](Statement& s) { return s.text(0); }));
        if (rows.empty()) return std::optional<std::string>{};
        return std::optional<std::string>{rows.front()};
    };
    auto r = in_transaction(conn, [&]() -> VaultResult<void> {
        for (const auto& item : items) {
            switch (item.kind) {
                case PurgeKind::Transcripts:
                    // The pointer is cleared first so that no step leaves the recording naming a
                    // deleted version.
                    KELO_TRY(run(kClearCurrentSql, item.id));
                    KELO_TRY(run(kDeleteSegmentsSql, item.id));
                    KELO_TRY(run(kDeleteVersionsSql, item.id));
                    break;
                case PurgeKind::Audio: {
                    KELO_TRY_ASSIGN(auto path, path_of(item.id));
                    // No such recording, as when an Item earlier in the list deleted it; there is
                    // nothing to free.
                    if (!path) break;
                    if (is_capture_path(*path)) KELO_TRY(run(kClearPeaksSql, item.id));
                    freed.push_back(*path);
                    break;
                }
                case PurgeKind::Item: {
                    // The path must be read before the row that holds it is deleted.
                    KELO_TRY_ASSIGN(auto path, path_of(item.id));
                    KELO_TRY(run(kDeleteRecordingSql, item.id));
                    if (path) freed.push_back(*path);
                    break;
                }
            }
        }
        return {};
    });
    if (!r) return r;
    for (const auto& rel : freed) {
        // The removal stands first in the condition so that it runs for each file, even when
        // remained is null.
        if (remove_stored_audio(rel) == AudioRemoval::Remains && remained != nullptr && audio_exists(rel))
            remained->insert(rel);
    }
    return {};
}

}  // namespace kelo::vault
