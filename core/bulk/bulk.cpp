// The bulk planner and its reports.
#include "core/bulk/bulk.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/json/json.h"
#include "core/text/unicode.h"
#include "core/util/error.h"

namespace kelo::bulk {
namespace {

// Entry i belongs to the enumerator with value i: action_name() indexes by kind and read_tag()
// casts the index back. "add_tag" stands at 2, so the word "add_tag" and the number 2 read as the
// same kind. A new action needs its place here and in kDebugNames.
constexpr std::array<std::string_view, 9> kActionNames = {
    "star",         "unstar",       "add_tag",      "remove_tag", "transcribe",
    "retranscribe", "delete_audio", "export_audio", "delete",
};
// Same order as kActionNames; used for debug_text() and for the error about a missing payload.
constexpr std::array<std::string_view, 9> kDebugNames = {
    "Star",         "Unstar",      "AddTag",      "RemoveTag", "Transcribe",
    "Retranscribe", "DeleteAudio", "ExportAudio", "Delete",
};
// Indexed by the value of SkipReason, so the order must follow that enum.
constexpr std::array<std::string_view, 11> kReasonNames = {
    "missing",        "still_recording", "already_starred",     "not_starred",
    "already_tagged", "not_tagged",      "already_transcribed", "not_transcribed",
    "transcribing",   "audio_removed",   "no_transcript",
};
constexpr std::string_view kEnumExpecting = "internally tagged enum BulkAction";

// The value's own description in an "invalid type" text.
std::string invalid_type(const nlohmann::json& value, std::string_view expecting) {
    // A temporary cursor over the value words the message; only the finished text leaves this
    // function.
    const json::Document doc = json::Document::from_value(value);
    json::Cursor c(doc);
    auto found = c.peek_value();
    return c.invalid_type(**found, expecting).display();
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string(name) + "`";
}

Result<BulkActionKind> read_tag(const nlohmann::json& tag) {
    if (tag.is_string()) {
        const auto& word = tag.get_ref<const std::string&>();
        // The match is exact, including case.
        for (std::size_t i = 0; i < kActionNames.size(); ++i)
            if (kActionNames[i] == word) return static_cast<BulkActionKind>(i);
        return fail(ErrorKind::invalid_argument,
                    "unknown variant `" + word + "`, expected " + json::one_of(kActionNames));
    }
    // Parsed JSON stores whole numbers from zero up as unsigned. 9 gives the range error below,
    // while -1 or 2.0 falls through to the "invalid type" text, as does a value built in C++ from
    // a plain signed int. The bound in the message is a literal and must follow the size of
    // kActionNames.
    if (tag.is_number_unsigned()) {
        const auto index = tag.get<std::uint64_t>();
        if (index < kActionNames.size()) return static_cast<BulkActionKind>(index);
        return fail(ErrorKind::invalid_argument, "invalid value: integer `" + std::to_string(index) +
                                                     "`, expected variant index 0 <= i < 9");
    }
    return fail(ErrorKind::invalid_argument, invalid_type(tag, "variant identifier"));
}

// The text payload of a struct variant, from its member or its place.
Result<std::string> read_payload(const nlohmann::json& value, BulkActionKind kind) {
    // Any kind other than AddTag is taken for RemoveTag, so call this for those two only.
    const std::string_view field = kind == BulkActionKind::AddTag ? "name" : "tag_id";
    const nlohmann::json* found = nullptr;
    if (value.is_object()) {
        auto it = value.find(std::string(field));
        if (it == value.end()) return fail(ErrorKind::invalid_argument, missing_field(field));
        found = &*it;
    } else {
        // Here the value is an array, because bulk_action_from_value() has turned away everything
        // else. Element 0 is the tag and element 1 the payload, as in ["add_tag", "Work"]. The
        // length in the message counts payload fields without the tag, hence 0 for ["add_tag"].
        if (value.size() < 2)
            return fail(ErrorKind::invalid_argument,
                        std::string("invalid length 0, expected struct variant BulkAction::") +
                            std::string(kDebugNames[std::size_t(kind)]));
        found = &value[1];
    }
    if (!found->is_string()) return fail(ErrorKind::invalid_argument, invalid_type(*found, "a string"));
    return found->get<std::string>();
}

bool same_tag_name(const BulkItem& item, const std::optional<std::string>& wanted_lower) {
    // Without a wanted name, which for AddTag means it was blank, no item counts as already
    // tagged.
    if (!wanted_lower) return false;
    for (const Tag& tag : item.tags) {
        // The item's name gets the same treatment plan() gave the wanted one, so "Work  Log"
        // matches "work log". A tag whose own name is blank matches nothing.
        auto name = normalize_tag_name(tag.name);
        if (name && text::to_lower_full(*name) == *wanted_lower) return true;
    }
    return false;
}

// The first reason that holds for the item, or none when the action fits.
std::optional<SkipReason> judge(const BulkItem& item, const BulkAction& action,
                                const std::optional<std::string>& tag_lower) {
    using enum SkipReason;
    // The order of the checks decides which reason is reported, since an item gets just one.
    // Transcribe on an item that has a version but no audio gives AlreadyTranscribed, not
    // AudioRemoved.
    switch (action.kind) {
        case BulkActionKind::Star:
            if (item.is_starred) return AlreadyStarred;
            return std::nullopt;
        case BulkActionKind::Unstar:
            if (!item.is_starred) return NotStarred;
            return std::nullopt;
        case BulkActionKind::AddTag:
            if (same_tag_name(item, tag_lower)) return AlreadyTagged;
            return std::nullopt;
        // Removal goes by exact tag id, whereas AddTag compares names.
        case BulkActionKind::RemoveTag:
            if (std::none_of(item.tags.begin(), item.tags.end(),
                             [&](const Tag& t) { return t.id == action.tag_id; }))
                return NotTagged;
            return std::nullopt;
        case BulkActionKind::Transcribe:
            if (item.still_recording) return StillRecording;
            if (item.has_version) return AlreadyTranscribed;
            if (item.job_active) return Transcribing;
            if (!item.audio_present) return AudioRemoved;
            return std::nullopt;
        // Mirrors Transcribe with the version test reversed, so an item never fits both actions.
        case BulkActionKind::Retranscribe:
            if (item.still_recording) return StillRecording;
            if (!item.has_version) return NotTranscribed;
            if (item.job_active) return Transcribing;
            if (!item.audio_present) return AudioRemoved;
            return std::nullopt;
        // Text must exist before the audio may go. With audio present, no text and a running job,
        // the reason is NoTranscript, because the job is looked at last.
        case BulkActionKind::DeleteAudio:
            if (item.still_recording) return StillRecording;
            if (!item.audio_present) return AudioRemoved;
            if (!item.has_text) return NoTranscript;
            if (item.job_active) return Transcribing;
            return std::nullopt;
        // An active job does not prevent an export.
        case BulkActionKind::ExportAudio:
            if (item.still_recording) return StillRecording;
            if (!item.audio_present) return AudioRemoved;
            return std::nullopt;
        // Neither an active job nor absent audio prevents deletion; only a recording in progress
        // does.
        case BulkActionKind::Delete:
            if (item.still_recording) return StillRecording;
            return std::nullopt;
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so
    // compilers that warn about unhandled enumerators can point out a new action.
    return std::nullopt;
}

nlohmann::ordered_json reasons_json(const std::vector<ReasonCount>& reasons) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Keeps the order it is given; for a plan that is ascending SkipReason. Each inner list of
    // string-keyed pairs becomes one JSON object.
    for (const ReasonCount& r : reasons)
        out.push_back({{"reason", skip_reason_name(r.reason)}, {"count", r.count}});
    return out;
}

}  // namespace

std::string_view action_name(BulkActionKind kind) {
    // There is no range check, so `kind` must be a real enumerator. The view refers to a literal
    // and stays valid for the whole program.
    return kActionNames[std::size_t(kind)];
}

std::string_view skip_reason_name(SkipReason reason) {
    return kReasonNames[std::size_t(reason)];
}

// Accepts an object such as {"action": "add_tag", "name": "Work"} or an array such as ["add_tag",
// "Work"]; both give the same action. A bare string like "star" is refused as the wrong type.
Result<BulkAction> bulk_action_from_value(const nlohmann::json& value) {
    const nlohmann::json* tag = nullptr;
    if (value.is_object()) {
        auto it = value.find("action");
        if (it == value.end()) return fail(ErrorKind::invalid_argument, missing_field("action"));
        tag = &*it;
    } else if (value.is_array()) {
        if (value.empty())
            return fail(ErrorKind::invalid_argument,
                        "invalid length 0, expected " + std::string(kEnumExpecting));
        tag = &value[0];
    } else {
        return fail(ErrorKind::invalid_argument, invalid_type(value, kEnumExpecting));
    }
    // The tag is settled before the payload is looked at, so an unknown action is reported even
    // when its payload is missing too.
    KELO_TRY_ASSIGN(BulkActionKind kind, read_tag(*tag));
    BulkAction action = BulkAction::of(kind);
    if (kind == BulkActionKind::AddTag) {
        KELO_TRY_ASSIGN(action.name, read_payload(value, kind));
    } else if (kind == BulkActionKind::RemoveTag) {
        KELO_TRY_ASSIGN(action.tag_id, read_payload(value, kind));
    }
    return action;
}

std::string debug_text(const BulkAction& action) {
    std::string out(kDebugNames[std::size_t(action.kind)]);
    // Only the two kinds with a payload get braces; Star prints as plain `Star`.
    if (action.kind == BulkActionKind::AddTag) out += " { name: " + json::quote_debug(action.name) + " }";
    if (action.kind == BulkActionKind::RemoveTag)
        out += " { tag_id: " + json::quote_debug(action.tag_id) + " }";
    return out;
}

// Joins the pieces between white space with single spaces, so "Work" and "log" become "Work log"
// whatever separated them. Case is kept; code that compares names lowers it separately. Blank
// input gives no name rather than an empty one.
std::optional<std::string> normalize_tag_name(std::string_view name) {
    std::string out;
    for (std::string_view piece : text::split_white_space(name)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Sorts each distinct id into eligible or excluded, in request order. Star with ids a, b, a, c,
// where a is an unstarred capture, b is starred and c has no item, gives eligible a, captures 1,
// and excluded b (AlreadyStarred) and c (Missing).
BulkPlan plan(const std::vector<std::string>& ids, const std::vector<BulkItem>& items,
              const BulkAction& action) {
    // Keys view the items' own strings and the values point into `items`, so neither may change
    // while the plan is made. The result holds copies.
    std::unordered_map<std::string_view, const BulkItem*> facts;
    facts.reserve(items.size());
    // If two items share an id, the later one is used.
    for (const BulkItem& item : items) facts.insert_or_assign(item.id, &item);

    // Normalised and lowered once here instead of for each item; stays empty for other kinds and
    // for a blank name.
    std::optional<std::string> tag_lower;
    if (action.kind == BulkActionKind::AddTag)
        if (auto name = normalize_tag_name(action.name)) tag_lower = text::to_lower_full(*name);

    BulkPlan out;
    // An ordered map, so the reasons come out by enum value and not by first appearance.
    std::map<SkipReason, std::uint64_t> tally;
    std::unordered_set<std::string_view> seen;
    seen.reserve(ids.size());
    for (const std::string& id : ids) {
        // A repeated id counts once, at its first position.
        if (!seen.insert(id).second) continue;
        auto it = facts.find(id);
        std::optional<SkipReason> reason =
            it == facts.end() ? std::optional(SkipReason::Missing) : judge(*it->second, action, tag_lower);
        if (reason) {
            out.excluded.push_back({id, *reason});
            ++tally[*reason];
            continue;
        }
        out.eligible.push_back(id);
        // `it` is valid here, because an id without an item was excluded as Missing above. The two
        // counters therefore add up to the number of eligible ids.
        ++(it->second->is_capture ? out.captures : out.dictations);
    }
    for (const auto& [reason, count] : tally) out.reasons.push_back({reason, count});
    return out;
}

ActionSummary summarize_action(const std::vector<std::string>& ids, const std::vector<BulkItem>& items,
                               const BulkAction& action) {
    // Makes the full plan and drops the ids, so the counts agree with what plan() gives for the
    // same input.
    BulkPlan p = plan(ids, items, action);
    return {p.eligible.size(), std::move(p.reasons)};
}

PlannedSkips plan_with_skips(const std::vector<std::string>& ids, const std::vector<BulkItem>& items,
                             const BulkAction& action) {
    BulkPlan p = plan(ids, items, action);
    PlannedSkips out;
    out.eligible = std::move(p.eligible);
    out.outcomes.reserve(p.excluded.size());
    // The plan is local, so its ids can be moved out. These outcomes cover the skipped items only;
    // the eligible ones have none yet.
    for (BulkExclusion& e : p.excluded)
        out.outcomes.push_back({std::move(e.id), BulkOutcome::skipped(e.reason)});
    return out;
}

// Puts outcomes back into request order and counts them: for ids a, b, c, the outcomes c, a, b
// come out as a, b, c.
BulkReport finish_report(const std::vector<std::string>& ids, std::vector<ItemOutcome> outcomes) {
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(ids.size());
    // A repeated id takes its last position, so in a, b, a the outcome for b sorts before that for
    // a.
    for (std::size_t i = 0; i < ids.size(); ++i) position.insert_or_assign(ids[i], i);
    auto place = [&](const ItemOutcome& o) {
        auto it = position.find(o.id);
        // Outcomes for ids not in the request share the place past the end; the stable sort keeps
        // them last, in their incoming order.
        return it == position.end() ? ids.size() : it->second;
    };
    std::stable_sort(outcomes.begin(), outcomes.end(),
                     [&](const ItemOutcome& a, const ItemOutcome& b) { return place(a) < place(b); });
    BulkReport report;
    for (const ItemOutcome& o : outcomes) {
        switch (o.outcome.status) {
            case BulkOutcome::Status::Done:
                ++report.done;
                break;
            case BulkOutcome::Status::Skipped:
                ++report.skipped;
                break;
            case BulkOutcome::Status::Failed:
                ++report.failed;
                break;
        }
    }
    // Moved only after the loop above has counted them.
    report.outcomes = std::move(outcomes);
    return report;
}

// Counts each distinct job id under its current state; `jobs` may hold other jobs, which are
// ignored.
BatchSummary summarize_batch(const std::vector<jobs::Job>& jobs, const std::vector<std::string>& job_ids) {
    std::unordered_map<std::string_view, const jobs::Job*> by_id;
    by_id.reserve(jobs.size());
    for (const jobs::Job& job : jobs) by_id.insert_or_assign(job.id, &job);
    BatchSummary out;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : job_ids) {
        if (!seen.insert(id).second) continue;
        auto it = by_id.find(id);
        if (it == by_id.end()) {
            // A job no longer in the list is counted together with those marked Canceled.
            ++out.canceled;
            continue;
        }
        const jobs::Job& job = *it->second;
        switch (job.state) {
            case jobs::JobState::Queued:
                ++out.queued;
                break;
            case jobs::JobState::Running:
                ++out.active;
                break;
            case jobs::JobState::Done:
                ++out.succeeded;
                break;
            case jobs::JobState::Canceled:
                ++out.canceled;
                break;
            case jobs::JobState::Failed:
                ++out.failed;
                // Each failed job adds one entry, so failures and the failed counter stay equal. A
                // job without an error text gets the general one.
                out.failures.push_back(
                    {job.id, job.recording_id, job.error.value_or(std::string(kTranscriptionFailed))});
                break;
        }
    }
    return out;
}

nlohmann::ordered_json plan_json(const BulkPlan& plan) {
    nlohmann::ordered_json excluded = nlohmann::ordered_json::array();
    for (const BulkExclusion& e : plan.excluded)
        excluded.push_back({{"id", e.id}, {"reason", skip_reason_name(e.reason)}});
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the output.
    nlohmann::ordered_json out;
    out["eligible"] = plan.eligible;
    out["dictations"] = plan.dictations;
    out["captures"] = plan.captures;
    out["excluded"] = std::move(excluded);
    out["reasons"] = reasons_json(plan.reasons);
    return out;
}

// The keys match plan_json() but the shapes differ: "eligible" is a number here, not a list of
// ids, and "excluded" holds counts per reason, not single items.
nlohmann::ordered_json action_summary_json(const ActionSummary& summary) {
    nlohmann::ordered_json out;
    out["eligible"] = summary.eligible;
    out["excluded"] = reasons_json(summary.excluded);
    return out;
}

nlohmann::ordered_json report_json(const BulkReport& report) {
    nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
    for (const ItemOutcome& o : report.outcomes) {
        nlohmann::ordered_json outcome;
        // "reason" appears only on skipped outcomes and "error" only on failed ones; readers must
        // not expect either key elsewhere.
        switch (o.outcome.status) {
            case BulkOutcome::Status::Done:
                outcome["status"] = "done";
                break;
            case BulkOutcome::Status::Skipped:
                outcome["status"] = "skipped";
                outcome["reason"] = skip_reason_name(o.outcome.reason);
                break;
            case BulkOutcome::Status::Failed:
                outcome["status"] = "failed";
                outcome["error"] = o.outcome.error;
                break;
        }
        outcomes.push_back({{"id", o.id}, {"outcome", std::move(outcome)}});
    }
    nlohmann::ordered_json out;
    out["outcomes"] = std::move(outcomes);
    out["done"] = report.done;
    out["skipped"] = report.skipped;
    out["failed"] = report.failed;
    return out;
}

nlohmann::ordered_json batch_summary_json(const BatchSummary& summary) {
    // Built from the stored failures, while the "failed" number is copied separately; they agree
    // for a summary made by summarize_batch().
    nlohmann::ordered_json failures = nlohmann::ordered_json::array();
    for (const BatchFailure& f : summary.failures)
        failures.push_back({{"job_id", f.job_id}, {"recording_id", f.recording_id}, {"error", f.error}});
    nlohmann::ordered_json out;
    out["queued"] = summary.queued;
    out["active"] = summary.active;
    out["succeeded"] = summary.succeeded;
    out["failed"] = summary.failed;
    out["canceled"] = summary.canceled;
    out["failures"] = std::move(failures);
    return out;
}

}  // namespace kelo::bulk
