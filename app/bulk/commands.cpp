// The bulk commands over the library.
#include "app/bulk/commands.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "app/jobs/jobs.h"
#include "app/library/library.h"
#include "app/shell/core_failure.h"
#include "core/json/json.h"
#include "core/text/unicode.h"
#include "core/util/log.h"
#include "vault/vault.h"

namespace kelo::bulk {
namespace {

constexpr std::string_view kTarget = "kelo_app_lib::bulk";

std::string dump(const nlohmann::ordered_json& v) {
    return json::dump_compact(v);
}

// Reads what the planning code needs to know about the selected recordings, with a library error
// turned into the failure shown to the user.
Result<std::vector<BulkItem>> facts(vault::Vault& vault, const std::vector<std::string>& ids) {
    auto items = vault.bulk_items(ids);
    if (!items) return fail(from_core(items.error()));
    return std::move(*items);
}

// Reads the jobs back from the library, so the answer shows their stored state at this moment,
// including any cancellation made just before the call.
Reply batch_reply(vault::Vault& vault, const std::vector<std::string>& job_ids) {
    auto jobs = vault.jobs_by_ids(job_ids);
    if (!jobs) return fail(from_core(jobs.error()));
    return dump(batch_summary_json(summarize_batch(*jobs, job_ids)));
}

}  // namespace

Reply plan_bulk_action(const VaultAccess& access, const std::vector<std::string>& ids,
                       const BulkAction& action) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    KELO_TRY_ASSIGN(auto items, facts(*vault, ids));
    return dump(plan_json(plan(ids, items, action)));
}

Reply bulk_summary(const VaultAccess& access, const std::vector<std::string>& ids) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    KELO_TRY_ASSIGN(auto items, facts(*vault, ids));
    // Views into `ids`, which outlives them. A repeated id counts once, so a, a, b gives 2
    // selected. An id for which no item came back still counts here but in neither kind.
    const std::unordered_set<std::string_view> selected(ids.begin(), ids.end());
    std::uint64_t dictations = 0;
    std::uint64_t captures = 0;
    struct Carried {
        Tag tag;
        std::uint64_t count = 0;
    };
    std::vector<Carried> carried;
    // Maps a tag id to its place in `carried`, so counting a tag needs no search through the list.
    std::unordered_map<std::string, std::size_t> by_id;
    for (const BulkItem& item : items) {
        if (!selected.contains(item.id)) continue;
        ++(item.is_capture ? captures : dictations);
        for (const Tag& tag : item.tags) {
            // A new tag is given the index its entry is about to take. If one item has tags A and
            // B and the next has B, A gets index 0 and count 1, B index 1 and count 2.
            auto [it, fresh] = by_id.try_emplace(tag.id, carried.size());
            if (fresh) carried.push_back({tag, 0});
            ++carried[it->second].count;
        }
    }
    std::vector<std::pair<std::string, Carried>> sorted;
    sorted.reserve(carried.size());
    // The lower-case key is made once per tag instead of at each comparison. It is computed before
    // the pair's constructor moves from `c`, so the name is still there to read.
    for (Carried& c : carried) sorted.emplace_back(text::to_lower_full(c.tag.name), std::move(c));
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        // Names that differ only in case, such as Work and work, compare equal above; the id then
        // gives them a fixed order.
        return a.second.tag.id < b.second.tag.id;
    });

    nlohmann::ordered_json out;
    out["selected"] = selected.size();
    out["dictations"] = dictations;
    out["captures"] = captures;
    // Each key becomes a member of the reply. Only actions that need nothing but their kind can be
    // listed, as the loop builds them with BulkAction::of.
    constexpr std::pair<std::string_view, BulkActionKind> kPreviewed[] = {
        {"star", BulkActionKind::Star},
        {"unstar", BulkActionKind::Unstar},
        {"transcribe", BulkActionKind::Transcribe},
        {"retranscribe", BulkActionKind::Retranscribe},
        {"delete_audio", BulkActionKind::DeleteAudio},
        {"export_audio", BulkActionKind::ExportAudio},
        {"delete", BulkActionKind::Delete},
    };
    // All previews work on the items read once above, so they agree with each other and with the
    // counts.
    for (const auto& [key, kind] : kPreviewed)
        out[std::string(key)] = action_summary_json(summarize_action(ids, items, BulkAction::of(kind)));
    nlohmann::ordered_json tags = nlohmann::ordered_json::array();
    for (const auto& [lower, c] : sorted)
        tags.push_back({{"id", c.tag.id}, {"name", c.tag.name}, {"carried", c.count}});
    out["tags"] = std::move(tags);
    return dump(out);
}

Reply apply_bulk_action(const VaultAccess& access, const std::vector<std::string>& ids,
                        const BulkAction& action) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    auto outcomes = vault->apply_bulk(ids, action);
    if (!outcomes) return fail(from_core(outcomes.error()));
    BulkReport report = finish_report(ids, std::move(*outcomes));
    log::info(kTarget, "bulk {} over {} items: {} changed, {} skipped, {} failed", debug_text(action),
              ids.size(), report.done, report.skipped, report.failed);
    // A failure of a single item is part of the report, so a successful reply does not mean that
    // every item changed.
    return dump(report_json(report));
}

Reply bulk_transcribe(EventSink* events, jobs::JobQueue* queue, const VaultAccess& access,
                      const SettingsState& settings, const std::vector<std::string>& ids,
                      const BulkAction& action, const std::string& profile_id, std::int64_t now) {
    // Other actions are turned away before the library is touched.
    if (action.kind != BulkActionKind::Transcribe && action.kind != BulkActionKind::Retranscribe)
        return fail(ErrorKind::invalid_argument, std::string(kOnlyTranscription));
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    // An unknown profile ends the call here, before any job exists.
    KELO_TRY_ASSIGN(Profile profile, library::find_profile(settings, profile_id));
    KELO_TRY_ASSIGN(auto items, facts(*vault, ids));
    // The keys are views into `items`, so that vector must stay unchanged while the jobs are
    // built.
    std::unordered_map<std::string_view, bool> is_capture;
    for (const BulkItem& item : items) is_capture.insert_or_assign(item.id, item.is_capture);

    // Splits the selection: ids that are not eligible already have their outcome, the eligible
    // ones become jobs.
    PlannedSkips planned = plan_with_skips(ids, items, action);
    std::vector<jobs::Job> new_jobs;
    new_jobs.reserve(planned.eligible.size());
    for (const std::string& id : planned.eligible) {
        jobs::Job job;
        job.id = vault::new_uuid();
        job.kind = is_capture[id] ? jobs::JobKind::TranscribeCapture : jobs::JobKind::Transcribe;
        job.recording_id = id;
        job.profile_id = profile.id;
        job.created_at = now;
        new_jobs.push_back(std::move(job));
    }
    // Held from the insert until the last announcement, so another holder of this lock cannot come
    // between storing these jobs and announcing them.
    auto order = jobs::hold_queue_order();
    auto inserted = vault->insert_jobs(new_jobs);
    if (!inserted) return fail(from_core(inserted.error()));

    std::vector<ItemOutcome> outcomes = std::move(planned.outcomes);
    nlohmann::ordered_json job_ids = nlohmann::ordered_json::array();
    // Results match the jobs by position: entry i of `inserted` belongs to new_jobs[i].
    for (std::size_t i = 0; i < new_jobs.size(); ++i) {
        const auto& result = (*inserted)[i];
        // One refused job does not stop the rest. It is reported as failed, is not announced, and
        // its id stays out of the reply.
        if (!result) {
            outcomes.push_back({new_jobs[i].recording_id, BulkOutcome::failed(result.error().display())});
            continue;
        }
        jobs::emit_transcription_job(events, new_jobs[i]);
        job_ids.push_back(new_jobs[i].id);
        outcomes.push_back({new_jobs[i].recording_id, BulkOutcome::done()});
    }
    order.unlock();
    // Woken once for the whole batch, after the lock is released, and not at all when nothing was
    // queued.
    if (!job_ids.empty()) jobs::wake_runner(queue);
    log::info(kTarget, "bulk {}: queued {} of {} under profile {}", debug_text(action), job_ids.size(),
              ids.size(), profile.id);

    nlohmann::ordered_json out;
    // Of five ids with three eligible and one of those refused, the report covers two skipped, one
    // failed and two done, and job_ids holds two ids.
    out["report"] = report_json(finish_report(ids, std::move(outcomes)));
    out["job_ids"] = std::move(job_ids);
    return dump(out);
}

Reply transcription_batch(const VaultAccess& access, const std::vector<std::string>& job_ids) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    return batch_reply(*vault, job_ids);
}

Reply stop_transcription_batch(EventSink* events, const VaultAccess& access,
                               const std::vector<std::string>& job_ids, std::int64_t now) {
    KELO_TRY_ASSIGN(auto vault, access.require_vault());
    auto canceled = vault->cancel_queued_jobs(job_ids, now);
    if (!canceled) return fail(from_core(canceled.error()));
    // Only jobs that this call canceled are announced; listed jobs in another state are left alone
    // and show up in the summary below.
    for (const jobs::Job& job : *canceled) jobs::emit_transcription_job(events, job);
    log::info(kTarget, "stopped a bulk transcription: {} canceled", canceled->size());
    return batch_reply(*vault, job_ids);
}

}  // namespace kelo::bulk
