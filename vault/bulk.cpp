// The facts bulk planning needs about a selection of library items: two set
// queries for the whole selection and two queries per group of 500 ids.
#include <unordered_map>

#include "vault/sqlite.h"

namespace kelo::vault {

namespace {
constexpr std::size_t kGroup = 500;
}

VaultResult<std::vector<BulkItem>> bulk_facts_query(Vault::Guard& guard,
                                                    const std::vector<std::string>& ids) {
    Connection& conn = guarded_connection(guard);
    KELO_TRY_ASSIGN(auto jobs,
                    conn.prepare("SELECT DISTINCT recording_id FROM jobs WHERE state IN (?1, ?2)"));
    jobs.bind(1, "queued").bind(2, "running");
    KELO_TRY_ASSIGN(auto active_rows, collect<std::string>(jobs, [](Statement& s) { return s.text(0); }));
    std::unordered_set<std::string> active(active_rows.begin(), active_rows.end());
    KELO_TRY_ASSIGN(auto unfinished, Vault::capture_states(guard));

    std::vector<BulkItem> out;
    for (std::size_t start = 0; start < ids.size(); start += kGroup) {
        std::size_t n = std::min(kGroup, ids.size() - start);
        std::string holes = sql_placeholders(n);
        KELO_TRY_ASSIGN(
            auto facts,
            conn.prepare("SELECT r.id, r.kind, r.is_starred, r.current_version_id IS NOT NULL, "
                         "COALESCE((trim(cv.raw_transcript) "
                         "<> '' OR trim(cv.cleaned_transcript) <> ''), 0), r.audio_filepath FROM recordings "
                         "r LEFT JOIN "
                         "transcript_versions cv ON cv.id = r.current_version_id WHERE r.id IN (" +
                         holes + ")"));
        for (std::size_t i = 0; i < n; ++i) facts.bind(static_cast<int>(i + 1), ids[start + i]);
        std::unordered_map<std::string, std::size_t> where;
        KELO_TRY_ASSIGN(auto rows, collect<BulkItem>(facts, [&](Statement& s) {
                            BulkItem b;
                            b.id = s.text(0);
                            b.is_capture = recording_kind_from_word(s.text(1)) == RecordingKind::Capture;
                            b.is_starred = s.flag(2);
                            b.has_version = s.flag(3);
                            b.has_text = s.flag(4);
                            b.audio_filepath = s.text(5);
                            b.job_active = active.contains(b.id);
                            b.still_recording = unfinished.contains(b.id);
                            return b;
                        }));
        for (auto& b : rows) {
            where[b.id] = out.size();
            out.push_back(std::move(b));
        }
        KELO_TRY_ASSIGN(
            auto tags,
            conn.prepare(
                "SELECT rt.recording_id, t.id, t.name FROM recording_tags rt JOIN tags t ON t.id = rt.tag_id "
                "WHERE "
                "rt.recording_id IN (" +
                holes + ") ORDER BY t.name COLLATE NOCASE ASC"));
        for (std::size_t i = 0; i < n; ++i) tags.bind(static_cast<int>(i + 1), ids[start + i]);
        while (true) {
            KELO_TRY_ASSIGN(auto row, tags.step());
            if (!row) break;
            std::string rec = tags.text(0);
            Tag tag{tags.text(1), tags.text(2)};
            if (auto e = tags.take_read_error()) return std::unexpected(*e);
            if (auto it = where.find(rec); it != where.end()) out[it->second].tags.push_back(std::move(tag));
        }
    }
    return out;
}

VaultResult<std::vector<BulkItem>> Vault::bulk_items(const std::vector<std::string>& ids) {
    VaultResult<std::vector<BulkItem>> items;
    {
        auto guard = lock();
        items = bulk_facts_query(guard, ids);
    }
    if (!items) return items;
    for (auto& b : *items) {
        b.audio_present = audio_exists(b.audio_filepath);
        b.audio_filepath.clear();
    }
    return items;
}

}  // namespace kelo::vault
