// Retention rules and the plan and purge that apply them to the library.
#include "vault/retention.h"

#include <algorithm>

#include "vault/sqlite.h"

namespace kelo::vault {

namespace retention {

bool keeps(const Recording& rec, const RetentionValue& value, std::int64_t now,
           const std::unordered_set<std::string>& newest) {
    if (rec.is_starred) return true;
    switch (value.kind) {
        case RetentionValue::Kind::Never:
            return false;
        case RetentionValue::Kind::FollowItem:
        case RetentionValue::Kind::Forever:
            return true;
        case RetentionValue::Kind::Days:
            return rec.created_at >= now - std::int64_t(value.n) * 86'400'000;
        case RetentionValue::Kind::Count:
            return newest.contains(rec.id);
        case RetentionValue::Kind::StarredOnly:
            return false;
    }
    return true;
}

std::unordered_set<std::string> newest_sets(const std::vector<RetentionFacts>& facts,
                                            const RetentionPair& pair) {
    std::unordered_set<std::string> out;
    for (bool captures : {false, true}) {
        const auto& value = captures ? pair.captures : pair.dictations;
        if (value.kind != RetentionValue::Kind::Count) continue;
        std::vector<const Recording*> kind;
        for (const auto& f : facts)
            if (f.is_capture == captures && !f.recording->is_starred) kind.push_back(f.recording);
        std::sort(kind.begin(), kind.end(), [](const Recording* a, const Recording* b) {
            if (a->created_at != b->created_at) return a->created_at > b->created_at;
            return a->id < b->id;
        });
        for (std::size_t i = 0; i < kind.size() && i < value.n; ++i) out.insert(kind[i]->id);
    }
    return out;
}

RetentionPlan judge(const std::vector<RetentionFacts>& facts, const RetentionPolicy& policy,
                    std::int64_t now) {
    auto text_newest = newest_sets(facts, policy.transcripts);
    auto audio_newest = newest_sets(facts, policy.audio);
    RetentionPlan plan;
    for (const auto& f : facts) {
        const Recording& rec = *f.recording;
        if (rec.is_starred || f.unfinished_capture) continue;
        const auto& text_value = f.is_capture ? policy.transcripts.captures : policy.transcripts.dictations;
        const auto& audio_value = f.is_capture ? policy.audio.captures : policy.audio.dictations;
        bool coupled =
            f.is_capture ? policy.audio_coupled_to_text.captures : policy.audio_coupled_to_text.dictations;
        bool t = keeps(rec, text_value, now, text_newest);
        bool a;
        if (audio_value.kind == RetentionValue::Kind::FollowItem) {
            a = t;
        } else {
            a = keeps(rec, audio_value, now, audio_newest) && (!coupled || t);
            // A run that failed part-way keeps its audio for another try.
            if (!a && audio_value.kind == RetentionValue::Kind::Never && t) a = f.last_run_failed;
        }
        if (t) {
            if (f.has_text && f.audio_exists && !a) plan.push_back({rec.id, PurgeKind::Audio});
        } else if (f.audio_exists && a) {
            if (f.has_text) plan.push_back({rec.id, PurgeKind::Transcripts});
        } else {
            plan.push_back({rec.id, PurgeKind::Item});
        }
    }
    return plan;
}

PlanSummary plan_summary(const std::vector<PurgeItem>& items) {
    PlanSummary out;
    std::vector<std::pair<std::string, char>> entries;
    for (const auto& item : items) {
        char letter = item.kind == PurgeKind::Transcripts ? 't' : item.kind == PurgeKind::Audio ? 'a' : 'i';
        entries.emplace_back(item.id, letter);
        if (item.kind == PurgeKind::Item) ++out.items;
        if (item.kind == PurgeKind::Transcripts) ++out.transcripts;
        if (item.kind == PurgeKind::Audio) ++out.audio;
    }
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.plan_id += '|';
        out.plan_id +=
            std::to_string(entries[i].first.size()) + ":" + entries[i].first + ":" + entries[i].second;
    }
    return out;
}

}  // namespace retention

namespace {

constexpr const char* kHasText = "(trim(cv.raw_transcript) <> '' OR trim(cv.cleaned_transcript) <> '')";

VaultResult<std::optional<std::string>> stored_path(Connection& conn, const std::string& id) {
    auto stmt = conn.prepare("SELECT audio_filepath FROM recordings WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    auto rows = collect<std::string>(*stmt, [](Statement& s) { return s.text(0); });
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{rows->front()};
}

VaultResult<void> run_with_id(Connection& conn, const char* sql, const std::string& id) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    return stmt->run();
}

}  // namespace

VaultResult<std::unordered_set<std::string>> Vault::failed_run_ids(
    Connection& conn, const std::optional<std::string>& recording_id) {
    auto stmt = conn.prepare(
        "SELECT DISTINCT j.recording_id FROM jobs j WHERE j.state = ?1 AND j.error IS NOT NULL AND (?3 IS "
        "NULL OR "
        "j.recording_id = ?3) AND NOT EXISTS ( SELECT 1 FROM transcript_versions v WHERE v.recording_id = "
        "j.recording_id AND v.kind <> ?2 AND v.created_at > j.finished_at)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, "done").bind(2, "re-clean").bind(3, recording_id);
    auto rows = collect<std::string>(*stmt, [](Statement& s) { return s.text(0); });
    if (!rows) return std::unexpected(rows.error());
    return std::unordered_set<std::string>(rows->begin(), rows->end());
}

VaultResult<RetentionPlan> Vault::plan_retention(Connection& conn, const RetentionPolicy& policy,
                                                 std::int64_t now) {
    auto stmt = conn.prepare(
        "SELECT id, kind, title, created_at, duration_ms, audio_filepath, is_starred, current_version_id "
        "FROM "
        "recordings ORDER BY created_at ASC");
    if (!stmt) return std::unexpected(stmt.error());
    auto recordings = collect<Recording>(*stmt, recording_from_row);
    if (!recordings) return std::unexpected(recordings.error());

    auto text =
        conn.prepare(std::string("SELECT ") + kHasText + " FROM transcript_versions cv WHERE cv.id = ?1");
    if (!text) return std::unexpected(text.error());
    auto failed = failed_run_ids(conn, std::nullopt);
    if (!failed) return std::unexpected(failed.error());
    auto unfinished = capture_states(conn);
    if (!unfinished) return std::unexpected(unfinished.error());

    std::vector<RetentionFacts> facts;
    facts.reserve(recordings->size());
    for (const auto& rec : *recordings) {
        RetentionFacts f;
        f.recording = &rec;
        f.is_capture = rec.kind == RecordingKind::Capture;
        if (rec.current_version_id) {
            text->reset();
            text->bind(1, *rec.current_version_id);
            auto row = text->step();
            if (!row) return std::unexpected(row.error());
            f.has_text = *row && text->int64(0) != 0;
            if (auto e = text->take_read_error()) return std::unexpected(*e);
        }
        f.last_run_failed = failed->contains(rec.id);
        f.unfinished_capture = unfinished->contains(rec.id);
        f.audio_exists = audio_exists(rec.audio_filepath);
        facts.push_back(f);
    }
    return retention::judge(facts, policy, now);
}

VaultResult<void> Vault::purge(Connection& conn, const std::vector<PurgeItem>& items) {
    std::vector<std::string> freed;
    auto r = in_transaction(conn, [&]() -> VaultResult<void> {
        for (const auto& item : items) {
            switch (item.kind) {
                case PurgeKind::Transcripts:
                    VAULT_TRY(run_with_id(
                        conn, "UPDATE recordings SET current_version_id = NULL WHERE id = ?1", item.id));
                    VAULT_TRY(
                        run_with_id(conn, "DELETE FROM transcript_segments WHERE session_id = ?1", item.id));
                    VAULT_TRY(run_with_id(conn, "DELETE FROM transcript_versions WHERE recording_id = ?1",
                                          item.id));
                    break;
                case PurgeKind::Audio: {
                    auto path = stored_path(conn, item.id);
                    if (!path) return std::unexpected(path.error());
                    if (!*path) break;
                    if (is_capture_path(**path))
                        VAULT_TRY(run_with_id(
                            conn, "UPDATE audio_tracks SET peaks = NULL WHERE session_id = ?1", item.id));
                    freed.push_back(**path);
                    break;
                }
                case PurgeKind::Item: {
                    auto path = stored_path(conn, item.id);
                    if (!path) return std::unexpected(path.error());
                    VAULT_TRY(run_with_id(conn, "DELETE FROM recordings WHERE id = ?1", item.id));
                    if (*path) freed.push_back(**path);
                    break;
                }
            }
        }
        return {};
    });
    if (!r) return r;
    for (const auto& rel : freed) remove_stored_audio(rel);
    return {};
}

}  // namespace kelo::vault
