// Retention rules: how long the library keeps the transcripts and the audio
// of dictations and captures, and the rules that turn a policy into an exact
// plan of what to drop (applied by Vault::plan_retention and Vault::purge).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelo::vault {

// One retention value: "never", "follow_item", "forever", {"days": n},
// {"count": n}, "starred_only".
struct RetentionValue {
    enum class Kind : std::uint8_t { Never, FollowItem, Forever, Days, Count, StarredOnly };
    Kind kind = Kind::Forever;
    std::uint32_t n = 0;

    static RetentionValue never() { return {Kind::Never, 0}; }
    static RetentionValue follow_item() { return {Kind::FollowItem, 0}; }
    static RetentionValue forever() { return {Kind::Forever, 0}; }
    static RetentionValue days(std::uint32_t n) { return {Kind::Days, n}; }
    static RetentionValue count(std::uint32_t n) { return {Kind::Count, n}; }
    static RetentionValue starred_only() { return {Kind::StarredOnly, 0}; }
    bool operator==(const RetentionValue&) const = default;
};

// One value for dictations and one for captures.
struct RetentionPair {
    RetentionValue dictations;
    RetentionValue captures;
};

// Per kind: the audio goes when the transcripts go.
struct RetentionCoupling {
    bool dictations = false;
    bool captures = false;
};

// The fields of the settings' retention policy that planning reads.
struct RetentionPolicy {
    RetentionPair transcripts{RetentionValue::forever(), RetentionValue::forever()};
    RetentionPair audio{RetentionValue::follow_item(), RetentionValue::follow_item()};
    RetentionCoupling audio_coupled_to_text;
};

enum class PurgeKind : std::uint8_t { Transcripts = 0, Audio = 1, Item = 2 };

struct PurgeItem {
    std::string id;
    PurgeKind kind = PurgeKind::Item;
    bool operator==(const PurgeItem&) const = default;
};

using RetentionPlan = std::vector<PurgeItem>;

struct Recording;

// What the plan knows of one recording.
struct RetentionFacts {
    const Recording* recording = nullptr;
    bool is_capture = false;
    bool audio_exists = false;
    bool has_text = false;
    bool last_run_failed = false;
    bool unfinished_capture = false;
};

// The preview of a plan: its id and the numbers of each kind of item.
struct PlanSummary {
    std::string plan_id;
    std::uint64_t items = 0;
    std::uint64_t transcripts = 0;
    std::uint64_t audio = 0;
};

namespace retention {

// Whether `value` keeps the recording (created_at, is_starred, id) at `now`.
bool keeps(const Recording& rec, const RetentionValue& value, std::int64_t now,
           const std::unordered_set<std::string>& newest);
// The ids of the newest unstarred recordings of each kind whose value in
// `pair` is a count; one set for both kinds.
std::unordered_set<std::string> newest_sets(const std::vector<RetentionFacts>& facts,
                                            const RetentionPair& pair);
// Judges the recordings in order (oldest first) and returns the items.
RetentionPlan judge(const std::vector<RetentionFacts>& facts, const RetentionPolicy& policy,
                    std::int64_t now);
// "<length>:<id>:<letter>" per item, sorted, joined with "|", and the counts.
PlanSummary plan_summary(const std::vector<PurgeItem>& items);

}  // namespace retention

}  // namespace kelo::vault
