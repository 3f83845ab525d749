// Retention rules: what a retention policy decides for each recording at one
// moment, and the identity of the resulting plan. Pure functions over what
// the library's planner gathers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/settings/library.h"

namespace kelo {

enum class ItemKind { Dictation, Capture };

struct RetentionCandidate {
    std::string id;
    ItemKind kind = ItemKind::Dictation;
    std::int64_t created_at = 0;  // ms since the Unix epoch
    bool is_starred = false;
    bool has_audio = false;
    bool has_text = false;         // non-blank raw or cleaned text
    bool last_run_failed = false;  // the last transcription failed and nothing replaced it
    bool capture_in_progress = false;
};

// What a purge removes from one recording.
enum class PurgeKind : std::uint8_t { Transcripts = 0, Audio = 1, Item = 2 };

struct PurgeItem {
    std::string id;
    PurgeKind kind = PurgeKind::Item;
    bool operator==(const PurgeItem&) const = default;
};

struct RetentionPreview {
    std::string plan_id;
    std::uint64_t items = 0;
    std::uint64_t transcripts = 0;
    std::uint64_t audio = 0;
    bool operator==(const RetentionPreview&) const = default;
};

using NewestSet = std::unordered_set<std::string>;

namespace retention {

// Whether `rule` keeps what it governs of `c` at `now`.
bool keeps(const RetentionCandidate& c, const RetentionValue& rule, std::int64_t now,
           const NewestSet& newest);
// The ids kept by the "count" rules of `rules`: per kind, the n newest
// unstarred candidates (equal times by id).
NewestSet newest_sets(const std::vector<RetentionCandidate>& candidates, const Stored& rules);
// A plan's identity and counts; the order of the items does not matter.
RetentionPreview plan_summary(const std::vector<PurgeItem>& items);

}  // namespace retention

// Walks the candidates in order and yields the action for each one that
// needs one.
class RetentionPlanIter {
public:
    RetentionPlanIter(const std::vector<RetentionCandidate>& candidates, const RetentionPolicy& policy,
                      std::int64_t now, NewestSet transcript_newest, NewestSet audio_newest);
    std::optional<PurgeItem> next();

private:
    const std::vector<RetentionCandidate>& candidates_;
    RetentionPolicy policy_;
    std::int64_t now_;
    NewestSet transcript_newest_;
    NewestSet audio_newest_;
    std::size_t pos_ = 0;
};

}  // namespace kelo
