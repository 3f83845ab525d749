// The library's bulk operations: the facts planning needs about a selection
// (two set queries for the whole selection and two queries per group of 500
// ids), applying a row-changing action under one lock hold, and the job rows
// of a batch of transcriptions.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/text/unicode.h"
#include "vault/job_rows.h"
#include "vault/sqlite.h"

namespace kelo::vault {

namespace {
// The most ids one IN list holds. Longer selections are walked in steps of this size: 1,200 ids
// become groups of 500, 500 and 200.
constexpr std::size_t kGroup = 500;
}

// Takes the caller's guard instead of locking, so that apply_bulk can keep the same lock from
// reading the facts to changing the rows. An id with no recording gives no item, and items come in
// the order the database returns them within a group, not in the order of `ids`. The file check is
// left to the caller: `audio_filepath` is filled here, `audio_present` is not.
VaultResult<std::vector<BulkItem>> bulk_facts_query(Vault::Guard& guard,
                                                    const std::vector<std::string>& ids) {
    Connection& conn = guarded_connection(guard);
    // Read once for the whole library, not per group; each item then needs only a set lookup. A
    // job counts as active while it is queued or running.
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
        // The LEFT JOIN keeps recordings that have no current version. For those the text
        // comparison is NULL, which COALESCE turns into 0, so `has_text` is false. A version with
        // only spaces in both transcripts gives 0 as well, because of the trim.
        KELO_TRY_ASSIGN(
            auto facts,
            conn.prepare("SELECT r.id, r.kind, r.is_starred, r.current_version_id IS NOT NULL, "
                         "COALESCE((trim(cv.raw_transcript) "
                         "<> '' OR trim(cv.cleaned_transcript) <> ''), 0), r.audio_filepath FROM recordings "
                         "r LEFT JOIN "
                         "transcript_versions cv ON cv.id = r.current_version_id WHERE r.id IN (" +
                         holes + ")"));
        // SQL parameters count from 1 and start again in each group: in the second group ids[500]
        // is bound to parameter 1.
        for (std::size_t i = 0; i < n; ++i) facts.bind(static_cast<int>(i + 1), ids[start + i]);
        // Maps an id to its position in `out` for this group's tags. Positions stay valid when
        // `out` grows and moves its elements; pointers would not.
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
        // The position is noted before the push, while out.size() is still the index the item will
        // get and `b.id` has not been moved away.
        for (auto& b : rows) {
            where[b.id] = out.size();
            out.push_back(std::move(b));
        }
        // Tags have their own query because joining them to the first would repeat a recording's
        // row for each of its tags. The sort by name means every item's tags are appended in that
        // order, ignoring ASCII case.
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
            // Column reads report their errors only here, so this check must come before the tag
            // is used.
            if (auto e = tags.take_read_error()) return std::unexpected(*e);
            if (auto it = where.find(rec); it != where.end()) out[it->second].tags.push_back(std::move(tag));
        }
    }
    return out;
}

// The lock covers only the queries. The file checks run after it is released, so a slow disk does
// not hold up other users of the vault, and the answer may be out of date by the time the caller
// acts on it. The path was needed only for that check and is cleared from the result.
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

namespace {

using bulk::BulkActionKind;
using bulk::BulkOutcome;
using bulk::ItemOutcome;

// The caller holds the lock. Ids without a job are left out, so the result can be shorter than
// `ids`, and it need not follow their order.
VaultResult<std::vector<Job>> select_jobs(Connection& conn, const std::vector<std::string>& ids) {
    std::vector<Job> out;
    for (std::size_t start = 0; start < ids.size(); start += kGroup) {
        const std::size_t n = std::min(kGroup, ids.size() - start);
        KELO_TRY_ASSIGN(auto stmt, conn.prepare("SELECT " + std::string(kJobColumns) +
                                                " FROM jobs j WHERE j.id IN (" + sql_placeholders(n) + ")"));
        for (std::size_t i = 0; i < n; ++i) stmt.bind(static_cast<int>(i + 1), ids[start + i]);
        KELO_TRY_ASSIGN(auto rows, read_job_rows(stmt));
        for (Job& j : rows) out.push_back(std::move(j));
    }
    return out;
}

// Inserts the tag of a normalised name when its key is new; the key.
VaultResult<std::string> add_tag_row(Connection& conn, const std::string& name) {
    // The lower-case name is the key, so "Work" and "work" are one tag. When the key exists the
    // insert is ignored and the spelling stored first stays.
    std::string id = text::to_lower_full(name);
    KELO_TRY_ASSIGN(auto tag, conn.prepare("INSERT OR IGNORE INTO tags (id, name) VALUES (?1, ?2)"));
    tag.bind(1, id).bind(2, name);
    KELO_TRY(tag.run());
    return id;
}

// One statement per eligible id in one transaction.
VaultResult<void> change_rows(Connection& conn, const std::vector<std::string>& eligible,
                              const bulk::BulkAction& action, const std::string& tag_name) {
    return in_transaction(conn, [&]() -> VaultResult<void> {
        std::string sql;
        std::string value;
        std::int64_t flag = 0;
        switch (action.kind) {
            case BulkActionKind::Star:
            case BulkActionKind::Unstar:
                sql = "UPDATE recordings SET is_starred = ?2 WHERE id = ?1";
                flag = action.kind == BulkActionKind::Star ? 1 : 0;
                break;
            case BulkActionKind::AddTag:
                sql = "INSERT OR IGNORE INTO recording_tags (recording_id, tag_id) VALUES (?1, ?2)";
                // With nothing eligible no tag row is added, which would otherwise leave a new tag
                // that no recording carries.
                if (!eligible.empty()) {
                    KELO_TRY_ASSIGN(value, add_tag_row(conn, tag_name));
                }
                break;
            // Stands for removing a tag. apply_bulk must have dealt with every other kind before
            // calling, since anything unlisted would run this DELETE.
            default:
                sql = "DELETE FROM recording_tags WHERE recording_id = ?1 AND tag_id = ?2";
                value = action.tag_id;
                break;
        }
        if (eligible.empty()) return {};
        KELO_TRY_ASSIGN(auto stmt, conn.prepare(sql));
        for (const std::string& id : eligible) {
            stmt.reset();
            stmt.bind(1, id);
            // The second parameter is a number for the star column and a tag key for the tag
            // table.
            if (action.kind == BulkActionKind::Star || action.kind == BulkActionKind::Unstar)
                stmt.bind(2, flag);
            else
                stmt.bind(2, value);
            KELO_TRY(stmt.run());
        }
        return {};
    });
}

}  // namespace

// Reads the facts, lets the planner split the selection into skipped and eligible ids, then
// changes the eligible ones, all under one lock so the plan still fits the rows when it is carried
// out. The planner's outcomes come first in the result and the eligible ids' outcomes follow, so
// callers should match them by id, not by position.
VaultResult<std::vector<ItemOutcome>> Vault::apply_bulk(const std::vector<std::string>& ids,
                                                        const bulk::BulkAction& action) {
    // These kinds change no rows here. They are refused first because change_rows would take them
    // for a tag removal.
    if (action.kind == BulkActionKind::Transcribe || action.kind == BulkActionKind::Retranscribe ||
        action.kind == BulkActionKind::ExportAudio)
        return std::unexpected(CoreError::vault(std::string(bulk::kNotRowChanges)));
    std::string tag_name;
    if (action.kind == BulkActionKind::AddTag) {
        auto name = normalize_tag_name(action.name);
        if (!name) return std::unexpected(CoreError::vault(std::string(bulk::kTagNeedsName)));
        tag_name = std::move(*name);
    }

    auto guard = lock();
    Connection& conn = guarded_connection(guard);
    KELO_TRY_ASSIGN(auto items, bulk_facts_query(guard, ids));
    // Keeps each item's audio path for after the purge, which reports leftovers by path and not by
    // id.
    std::unordered_map<std::string, std::string> stored;
    for (BulkItem& b : items) {
        b.audio_present = audio_exists(b.audio_filepath);
        stored.emplace(b.id, b.audio_filepath);
    }
    bulk::PlannedSkips planned = bulk::plan_with_skips(ids, items, action);
    std::vector<ItemOutcome> outcomes = std::move(planned.outcomes);

    if (action.kind == BulkActionKind::DeleteAudio || action.kind == BulkActionKind::Delete) {
        const bool whole = action.kind == BulkActionKind::Delete;
        std::vector<PurgeItem> purge_items;
        purge_items.reserve(planned.eligible.size());
        for (const std::string& id : planned.eligible)
            purge_items.push_back({id, whole ? PurgeKind::Item : PurgeKind::Audio});
        std::unordered_set<std::string> remained;
        // An error here ends the call without outcomes. Files that could not be removed are no
        // error: their paths come back in `remained` and become failed outcomes below.
        KELO_TRY(purge(guard, purge_items, &remained));
        for (const std::string& id : planned.eligible) {
            auto it = stored.find(id);
            // A whole item whose audio stayed on disk was not deleted as the
            // user asked either: its files would linger with no row naming them.
            if (it != stored.end() && remained.contains(it->second))
                outcomes.push_back({id, BulkOutcome::failed(std::string(whole ? bulk::kAudioRemainsAfterDelete
                                                                              : bulk::kAudioRemains))});
            else
                outcomes.push_back({id, BulkOutcome::done()});
        }
        return outcomes;
    }
    // The outcomes are added only once the whole change has succeeded; an error returns no list at
    // all.
    KELO_TRY(change_rows(conn, planned.eligible, action, tag_name));
    for (const std::string& id : planned.eligible) outcomes.push_back({id, BulkOutcome::done()});
    return outcomes;
}

// Returns one result per job, in the order given, so one bad job does not stop the others: if the
// second of three fails, the list reads success, error, success. The outer error is for the
// transaction or its savepoints, and then no list is returned.
VaultResult<std::vector<VaultResult<void>>> Vault::insert_jobs(const std::vector<Job>& jobs) {
    std::lock_guard lock(mu_);
    std::vector<VaultResult<void>> results;
    results.reserve(jobs.size());
    KELO_TRY(in_transaction(*conn_, [&]() -> VaultResult<void> {
        for (const Job& job : jobs) {
            KELO_TRY(conn_->exec("SAVEPOINT job_insert"));
            auto inserted = insert_job_row(*conn_, job);
            // ROLLBACK TO undoes the failed insert but leaves the savepoint open. The RELEASE
            // below closes it in both cases, so savepoints do not pile up from job to job.
            if (!inserted) KELO_TRY(conn_->exec("ROLLBACK TO job_insert"));
            KELO_TRY(conn_->exec("RELEASE job_insert"));
            results.push_back(std::move(inserted));
        }
        return {};
    }));
    return results;
}

VaultResult<std::vector<Job>> Vault::jobs_by_ids(const std::vector<std::string>& ids) {
    std::lock_guard lock(mu_);
    return select_jobs(*conn_, ids);
}

// Returns only the jobs this call really canceled. Ids that are unknown, or whose job is no longer
// queued, are left out without an error.
VaultResult<std::vector<Job>> Vault::cancel_queued_jobs(const std::vector<std::string>& ids,
                                                        std::int64_t now) {
    std::lock_guard lock(mu_);
    KELO_TRY_ASSIGN(auto fetched, select_jobs(*conn_, ids));
    const std::set<std::string> listed(ids.begin(), ids.end());
    std::vector<Job> canceled;
    KELO_TRY(in_transaction(*conn_, [&]() -> VaultResult<void> {
        // The state test in the WHERE clause makes the database decide: a job that has started
        // running matches no row and keeps its state.
        KELO_TRY_ASSIGN(
            auto stmt,
            conn_->prepare("UPDATE jobs SET state = ?2, finished_at = ?3 WHERE id = ?1 AND state = ?4"));
        for (Job& job : jobs::cancel_requested(fetched, listed, now)) {
            stmt.reset();
            stmt.bind(1, job.id).bind(2, job_state_word(JobState::Canceled)).bind(3, now).bind(4, "queued");
            KELO_TRY(stmt.run());
            // One changed row means the job was still queued; with zero it is not reported as
            // canceled.
            if (conn_->changes() == 1) canceled.push_back(std::move(job));
        }
        return {};
    }));
    return canceled;
}

}  // namespace kelo::vault
