// The reads behind the library view: the list newest first, full-text search
// best match first, one item, tag counts and library counts. Each runs its one
// statement under the lock and examines the disk only after releasing it.
#include "vault/sqlite.h"

namespace kelo::vault {

namespace {

// Assembles the library's queries from shared pieces of SQL and decodes their rows. The list,
// search and single-item reads all start with this head, so entry_from_row can decode any of them
// by column number; each must supply the aliases r, cv and cs. filter_sql writes only
// placeholders, and bind_filter must fill them in the same order. Rows are copied into memory
// under mu_, and audio_present is set afterwards, once the lock is gone. The tag and count queries
// have column layouts of their own.
constexpr const char* kEntryHead =
    "SELECT r.id, r.kind, r.title, r.created_at, r.duration_ms, r.audio_filepath, r.is_starred, "
    "r.current_version_id, cv.raw_transcript, cv.cleaned_transcript, "
    "cv.model_used, cv.profile_id, cs.trigger, cs.profile_id, "
    "(SELECT t.capture_scope FROM audio_tracks t WHERE t.session_id = r.id AND t.capture_scope <> 'system' "
    "LIMIT 1)";
// A capture session shares its recording's id. The left join keeps recordings that have no
// session, with the cs columns null.
constexpr const char* kCaptureJoin = " LEFT JOIN capture_sessions cs ON cs.id = r.id";
// Begins with AND, so it must follow an existing condition, either in a WHERE or in a join's ON.
// It has no placeholder and so never shifts the binding numbers.
constexpr const char* kStarred = " AND r.is_starred = 1";

// The filter's conditions, in binding order: kinds, then tag ids and their count.
struct FilterSql {
    std::string kinds;
    std::string tags;
};

// A recording must have one of the kinds but all of the tags. An empty list leaves its string
// empty and so sets no condition.
FilterSql filter_sql(const RecordingFilter& f) {
    FilterSql out;
    if (!f.kinds.empty()) out.kinds = " AND r.kind IN (" + sql_placeholders(f.kinds.size()) + ")";
    // The inner query counts how many of the wanted tags each recording has. For two tags, a
    // recording with just one of them counts 1, not 2, and is dropped. The ids must be distinct,
    // since a repeated one would raise the bound size above any possible count.
    if (!f.tag_ids.empty())
        out.tags = " AND r.id IN (SELECT recording_id FROM recording_tags WHERE tag_id IN (" +
                   sql_placeholders(f.tag_ids.size()) +
                   ") GROUP BY recording_id HAVING COUNT(DISTINCT tag_id) = ?)";
    return out;
}

// Returns the next free parameter number, which the callers use for LIMIT. Starting at 1 with two
// kinds and three tags, the kinds take 1 and 2, the tags 3 to 5, the tag count 6, and 7 is
// returned.
int bind_filter(Statement& stmt, int next, const RecordingFilter& f) {
    for (auto kind : f.kinds) stmt.bind(next++, recording_kind_word(kind));
    for (const auto& tag : f.tag_ids) stmt.bind(next++, tag);
    if (!f.tag_ids.empty()) stmt.bind(next++, static_cast<std::int64_t>(f.tag_ids.size()));
    return next;
}

}  // namespace

// Columns 0..7 of a recordings row in the fixed column order.
Recording recording_from_row(Statement& s) {
    Recording r;
    r.id = s.text(0);
    r.kind = recording_kind_from_word(s.text(1));
    r.title = s.opt_text(2);
    r.created_at = s.int64(3);
    r.duration_ms = static_cast<std::uint32_t>(s.int64(4));
    r.audio_filepath = s.text(5);
    r.is_starred = s.flag(6);
    r.current_version_id = s.opt_text(7);
    return r;
}

namespace {

// Columns 0 to 7 go to recording_from_row and the rest follow kEntryHead's order. audio_present is
// left for the caller to set.
LibraryEntry entry_from_row(Statement& s) {
    LibraryEntry e;
    e.recording = recording_from_row(s);
    // A recording without a current version has nulls here from the left join; its transcripts
    // become empty strings, while the model and profile stay unset.
    e.raw_transcript = s.opt_text(8).value_or("");
    e.cleaned_transcript = s.opt_text(9).value_or("");
    e.model_used = s.opt_text(10);
    e.version_profile_id = s.opt_text(11);
    if (auto trigger = s.opt_text(12)) e.trigger = parse_capture_trigger(*trigger);
    e.capture_profile_id = s.opt_text(13);
    // The head's subquery passes over tracks with scope 'system', so this is null when no other
    // track exists. A scope that does not parse leaves started_by_app untouched.
    if (auto scope = s.opt_text(14))
        if (auto parsed = CaptureScope::parse(*scope)) e.started_by_app = parsed->app_id;
    return e;
}

TagCount tag_from_row(Statement& s) {
    return TagCount{s.text(0), s.text(1), static_cast<std::int32_t>(s.int64(2))};
}

}  // namespace

VaultResult<std::vector<LibraryEntry>> Vault::list_recordings(const RecordingFilter& filter,
                                                              std::int64_t limit, bool starred_only) {
    auto cond = filter_sql(filter);
    // The constant condition "1 = 1" gives the optional parts, which all begin with AND, something
    // to follow.
    std::string sql = std::string(kEntryHead) +
                      " FROM recordings r LEFT JOIN transcript_versions cv ON cv.id = r.current_version_id" +
                      kCaptureJoin + " WHERE 1 = 1" + (starred_only ? kStarred : "") + cond.kinds +
                      cond.tags + " ORDER BY r.created_at DESC LIMIT ?";
    // Declared outside the block so that the rows outlive the lock.
    VaultResult<std::vector<LibraryEntry>> rows;
    {
        std::lock_guard lock(mu_);
        KELO_TRY_ASSIGN(auto stmt, conn_->prepare(sql));
        int next = bind_filter(stmt, 1, filter);
        stmt.bind(next, limit);
        rows = collect<LibraryEntry>(stmt, entry_from_row);
    }
    if (rows)
        for (auto& e : *rows) e.audio_present = audio_exists(e.recording.audio_filepath);
    return rows;
}

// The index is matched per transcript version, so a recording can be found through an older
// version while the entry still shows the current one. GROUP BY folds its matching versions into
// one row, ranked by the best of them. Lower rank is better: versions at -2.5 and -1.0 place the
// recording at -2.5, ahead of another at -2.0. Equal ranks go newest first.
VaultResult<std::vector<LibraryEntry>> Vault::search_recordings(const std::string& match_expr,
                                                                const RecordingFilter& filter,
                                                                std::int64_t limit, bool starred_only) {
    auto cond = filter_sql(filter);
    std::string sql = std::string(kEntryHead) +
                      " FROM recordings_fts f JOIN transcript_versions v ON v.rowid = f.rowid"
                      " JOIN recordings r ON r.id = v.recording_id"
                      " LEFT JOIN transcript_versions cv ON cv.id = r.current_version_id" +
                      kCaptureJoin + " WHERE recordings_fts MATCH ?" + (starred_only ? kStarred : "") +
                      cond.kinds + cond.tags +
                      " GROUP BY r.id ORDER BY min(f.rank), r.created_at DESC LIMIT ?";
    VaultResult<std::vector<LibraryEntry>> rows;
    {
        std::lock_guard lock(mu_);
        KELO_TRY_ASSIGN(auto stmt, conn_->prepare(sql));
        stmt.bind(1, match_expr);
        // The match expression holds parameter 1, so the filter starts at 2.
        int next = bind_filter(stmt, 2, filter);
        stmt.bind(next, limit);
        rows = collect<LibraryEntry>(stmt, entry_from_row);
    }
    if (rows)
        for (auto& e : *rows) e.audio_present = audio_exists(e.recording.audio_filepath);
    return rows;
}

VaultResult<std::optional<LibraryEntry>> Vault::get_recording(const std::string& recording_id) {
    std::string sql = std::string(kEntryHead) +
                      " FROM recordings r LEFT JOIN transcript_versions cv ON cv.id = r.current_version_id" +
                      kCaptureJoin + " WHERE r.id = ?1";
    VaultResult<std::vector<LibraryEntry>> rows;
    {
        std::lock_guard lock(mu_);
        KELO_TRY_ASSIGN(auto stmt, conn_->prepare(sql));
        stmt.bind(1, recording_id);
        rows = collect<LibraryEntry>(stmt, entry_from_row);
    }
    // Passes a failed read on before rows is dereferenced; an unknown id is no failure and gives
    // an empty optional below.
    KELO_TRY(rows);
    if (rows->empty()) return std::optional<LibraryEntry>{};
    auto& e = rows->front();
    e.audio_present = audio_exists(e.recording.audio_filepath);
    return std::optional<LibraryEntry>{std::move(e)};
}

VaultResult<std::vector<TagCount>> Vault::tag_counts(const std::vector<RecordingKind>& kinds,
                                                     bool starred_only) {
    std::string sql =
        "SELECT t.id, t.name, COUNT(r.id) FROM tags t LEFT JOIN recording_tags rt ON rt.tag_id = t.id "
        "LEFT JOIN recordings r ON r.id = rt.recording_id";
    // No WHERE has been written, so this and the starred test extend the ON of the last left join.
    // Recordings that fail them become null and COUNT(r.id) ignores them: a tag on three
    // recordings, one of them starred, counts 1 with starred_only. Tags left at 0 are removed by
    // HAVING.
    if (!kinds.empty()) sql += " AND r.kind IN (" + sql_placeholders(kinds.size()) + ")";
    if (starred_only) sql += kStarred;
    sql += " GROUP BY t.id, t.name HAVING COUNT(r.id) > 0 ORDER BY t.name COLLATE NOCASE ASC";
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto stmt, conn_->prepare(sql));
    int next = 1;
    for (auto kind : kinds) stmt.bind(next++, recording_kind_word(kind));
    return collect<TagCount>(stmt, tag_from_row);
}

// The count given with each tag covers every recording that carries it, not just this one, and no
// kind or starred filter applies.
VaultResult<std::vector<TagCount>> Vault::recording_tags(const std::string& recording_id) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare(
            "SELECT t.id, t.name, (SELECT COUNT(*) FROM recording_tags c WHERE c.tag_id = t.id) FROM "
            "recording_tags rt "
            "JOIN tags t ON t.id = rt.tag_id WHERE rt.recording_id = ?1 ORDER BY t.name COLLATE NOCASE ASC"));
    stmt.bind(1, recording_id);
    return collect<TagCount>(stmt, tag_from_row);
}

VaultResult<LibraryCounts> Vault::library_counts() {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(
        auto stmt,
        conn_->prepare("SELECT COUNT(*) FILTER (WHERE kind = ?1), COUNT(*) FILTER (WHERE kind = ?2), "
                       "COUNT(*) FILTER (WHERE is_starred = 1) FROM recordings"));
    stmt.bind(1, "dictation").bind(2, "capture");
    KELO_TRY_ASSIGN(auto rows, collect<LibraryCounts>(stmt, [](Statement& s) {
                        return LibraryCounts{s.int64(0), s.int64(1), s.int64(2)};
                    }));
    // An aggregate without GROUP BY yields exactly one row, even for an empty table, where all
    // counts are 0, so front() has a row to return.
    return rows.front();
}

}  // namespace kelo::vault
