// Bulk actions over a selection of library items: the action value and its
// JSON reader, the facts the library gathers per item, the planner that says
// for each item whether the action fits or why not, the per-item report of
// the paths that act, and the progress of a batch of transcription jobs. Pure:
// no storage, no files, no clock.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/job.h"
#include "core/util/error.h"

namespace kelo::bulk {

enum class BulkActionKind : std::uint8_t {
    Star,
    Unstar,
    AddTag,
    RemoveTag,
    Transcribe,
    Retranscribe,
    DeleteAudio,
    ExportAudio,
    Delete,
};

struct BulkAction {
    BulkActionKind kind = BulkActionKind::Star;
    std::string name;    // AddTag: the tag name as typed
    std::string tag_id;  // RemoveTag: the tag's id

    static BulkAction of(BulkActionKind kind) { return {kind, {}, {}}; }
    static BulkAction add_tag(std::string name) { return {BulkActionKind::AddTag, std::move(name), {}}; }
    static BulkAction remove_tag(std::string id) { return {BulkActionKind::RemoveTag, {}, std::move(id)}; }
    bool operator==(const BulkAction&) const = default;
};

// "star", "unstar", "add_tag", … in declaration order.
std::string_view action_name(BulkActionKind kind);

// Reads {"action": "<name>", …}: "action" anywhere among the members, "name"
// for add_tag and "tag_id" for remove_tag, every other member ignored. The
// text says what was wrong, as the command's argument error.
Result<BulkAction> bulk_action_from_value(const nlohmann::json& value);

// For log lines: Star, AddTag { name: "Work" }, RemoveTag { tag_id: "work" }.
std::string debug_text(const BulkAction& action);

enum class SkipReason : std::uint8_t {
    Missing,
    StillRecording,
    AlreadyStarred,
    NotStarred,
    AlreadyTagged,
    NotTagged,
    AlreadyTranscribed,
    NotTranscribed,
    Transcribing,
    AudioRemoved,
    NoTranscript,
};
std::string_view skip_reason_name(SkipReason reason);

struct Tag {
    std::string id;
    std::string name;
    bool operator==(const Tag&) const = default;
};

// What the library knows of one selected recording.
struct BulkItem {
    std::string id;
    std::vector<Tag> tags;
    bool is_capture = false;
    bool is_starred = false;
    bool has_version = false;
    bool has_text = false;
    bool audio_present = false;
    bool job_active = false;
    bool still_recording = false;
    std::string audio_filepath;  // the stored path, while the library still checks it
};

// The name split at runs of Unicode white space and joined with single
// spaces; none when nothing is left. Letter case is kept.
std::optional<std::string> normalize_tag_name(std::string_view name);

struct BulkExclusion {
    std::string id;
    SkipReason reason = SkipReason::Missing;
    bool operator==(const BulkExclusion&) const = default;
};

struct ReasonCount {
    SkipReason reason = SkipReason::Missing;
    std::uint64_t count = 0;
    bool operator==(const ReasonCount&) const = default;
};

struct BulkPlan {
    std::vector<std::string> eligible;
    std::vector<BulkExclusion> excluded;
    std::vector<ReasonCount> reasons;  // ascending reason
    std::uint64_t dictations = 0;
    std::uint64_t captures = 0;
};

struct ActionSummary {
    std::uint64_t eligible = 0;
    std::vector<ReasonCount> excluded;
};

struct BulkOutcome {
    enum class Status : std::uint8_t { Done, Skipped, Failed };
    Status status = Status::Done;
    SkipReason reason = SkipReason::Missing;  // Skipped
    std::string error;                        // Failed

    static BulkOutcome done() { return {}; }
    static BulkOutcome skipped(SkipReason r) { return {Status::Skipped, r, {}}; }
    static BulkOutcome failed(std::string e) { return {Status::Failed, {}, std::move(e)}; }
    bool operator==(const BulkOutcome&) const = default;
};

struct ItemOutcome {
    std::string id;
    BulkOutcome outcome;
    bool operator==(const ItemOutcome&) const = default;
};

struct BulkReport {
    std::vector<ItemOutcome> outcomes;
    std::uint64_t done = 0;
    std::uint64_t skipped = 0;
    std::uint64_t failed = 0;
};

struct PlannedSkips {
    std::vector<std::string> eligible;
    std::vector<ItemOutcome> outcomes;  // one Skipped per exclusion
};

struct BatchFailure {
    std::string job_id;
    std::string recording_id;
    std::string error;
    bool operator==(const BatchFailure&) const = default;
};

struct BatchSummary {
    std::vector<BatchFailure> failures;
    std::uint64_t queued = 0;
    std::uint64_t active = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t canceled = 0;
};

inline constexpr std::string_view kTranscriptionFailed = "The transcription failed.";
inline constexpr std::string_view kNotRowChanges =
    "transcription and export are not changes to the library's rows";
inline constexpr std::string_view kTagNeedsName = "A tag needs a name.";
inline constexpr std::string_view kAudioRemains =
    "Its audio could not be removed from disk. Its text is unchanged.";
inline constexpr std::string_view kAudioRemainsAfterDelete =
    "It was deleted from the library, but its audio could not be removed from disk.";

// Walks the ids in request order (a repeat is passed over) and gives each the
// first reason that holds for the action, or makes it eligible.
BulkPlan plan(const std::vector<std::string>& ids, const std::vector<BulkItem>& items,
              const BulkAction& action);
ActionSummary summarize_action(const std::vector<std::string>& ids, const std::vector<BulkItem>& items,
                               const BulkAction& action);
PlannedSkips plan_with_skips(const std::vector<std::string>& ids, const std::vector<BulkItem>& items,
                             const BulkAction& action);
// The outcomes in request order (a repeated id at its last place, unknown
// ids last), counted.
BulkReport finish_report(const std::vector<std::string>& ids, std::vector<ItemOutcome> outcomes);
// The listed jobs by state; an id without a job counts as canceled.
BatchSummary summarize_batch(const std::vector<jobs::Job>& jobs, const std::vector<std::string>& job_ids);

// The replies' JSON forms.
nlohmann::ordered_json plan_json(const BulkPlan& plan);
nlohmann::ordered_json action_summary_json(const ActionSummary& summary);
nlohmann::ordered_json report_json(const BulkReport& report);
nlohmann::ordered_json batch_summary_json(const BatchSummary& summary);

}  // namespace kelo::bulk
