// Retention rules: per-recording decisions and plan summaries.
#include "core/settings/retention.h"

#include <algorithm>

namespace kelo::retention {

bool keeps(const RetentionCandidate& c, const RetentionValue& rule, std::int64_t now,
           const NewestSet& newest) {
    using K = RetentionValue::Kind;
    // A star overrides every rule, including Never. The branches below therefore deal with
    // unstarred recordings only.
    if (c.is_starred) return true;
    switch (rule.kind) {
        case K::Never:
            return false;
        case K::FollowItem:
        case K::Forever:
            return true;
        // A recording made exactly at the cut-off is kept. For 30 days the span is 2,592,000,000
        // ms, and anything older than that is let go.
        case K::Days: {
            // n is 32-bit, so the span fits; only the subtraction can leave the
            // range, and a cut-off below the earliest time keeps everything.
            const std::int64_t span = static_cast<std::int64_t>(rule.n) * 86'400'000;
            std::int64_t cutoff = 0;
            if (__builtin_sub_overflow(now, span, &cutoff)) return true;
            return c.created_at >= cutoff;
        }
        // The answer depends wholly on the set passed in, which has to be built from the same
        // rules that are being checked.
        case K::Count:
            return newest.contains(c.id);
        case K::StarredOnly:
            return false;
    }
    return false;
}

// Collects the ids that Count rules protect, with dictations and captures ranked apart but stored
// in one set. A kind under any other rule adds nothing.
NewestSet newest_sets(const std::vector<RetentionCandidate>& candidates, const Stored& rules) {
    NewestSet set;
    for (ItemKind kind : {ItemKind::Dictation, ItemKind::Capture}) {
        const RetentionValue& rule = kind == ItemKind::Dictation ? rules.dictations : rules.captures;
        if (rule.kind != RetentionValue::Kind::Count) continue;
        // Starred recordings take up no place in the count. With a count of 2, one starred and
        // three unstarred recordings, the starred one and the two newest others stay.
        std::vector<const RetentionCandidate*> pool;
        for (const auto& c : candidates)
            if (c.kind == kind && !c.is_starred) pool.push_back(&c);
        // Newest first, with the id deciding between equal times, so the same recordings are
        // chosen whatever order the candidates arrive in.
        std::sort(pool.begin(), pool.end(), [](const RetentionCandidate* a, const RetentionCandidate* b) {
            if (a->created_at != b->created_at) return a->created_at > b->created_at;
            return a->id < b->id;
        });
        for (std::size_t i = 0; i < pool.size() && i < rule.n; ++i) set.insert(pool[i]->id);
    }
    return set;
}

RetentionPreview plan_summary(const std::vector<PurgeItem>& items) {
    std::vector<std::pair<std::string, char>> pairs;
    RetentionPreview preview;
    for (const auto& item : items) {
        char letter = 'i';
        switch (item.kind) {
            case PurgeKind::Transcripts:
                letter = 't';
                ++preview.transcripts;
                break;
            case PurgeKind::Audio:
                letter = 'a';
                ++preview.audio;
                break;
            case PurgeKind::Item:
                ++preview.items;
                break;
        }
        pairs.emplace_back(item.id, letter);
    }
    // Sorting makes the plan id independent of the order of the items. Audio of "b" and
    // transcripts of "a" give "1:a:t|1:b:a" either way round.
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i) preview.plan_id += "|";
        // The length in front of each id keeps the text unambiguous even if an id contains ":" or
        // "|".
        preview.plan_id +=
            std::to_string(pairs[i].first.size()) + ":" + pairs[i].first + ":" + pairs[i].second;
    }
    return preview;
}

}  // namespace kelo::retention

namespace kelo {

RetentionPlanIter::RetentionPlanIter(const std::vector<RetentionCandidate>& candidates,
                                     const RetentionPolicy& policy, std::int64_t now,
                                     NewestSet transcript_newest, NewestSet audio_newest)
    : candidates_(candidates),
      policy_(policy),
      now_(now),
      transcript_newest_(std::move(transcript_newest)),
      audio_newest_(std::move(audio_newest)) {}

// Each call resumes behind the last candidate examined and returns at most one purge for it.
// Candidates that need no change are passed over, and an empty result means the list is exhausted.
std::optional<PurgeItem> RetentionPlanIter::next() {
    while (pos_ < candidates_.size()) {
        const RetentionCandidate& c = candidates_[pos_++];
        if (c.is_starred || c.capture_in_progress) continue;
        const bool dictation = c.kind == ItemKind::Dictation;
        const RetentionValue& t = dictation ? policy_.transcripts.dictations : policy_.transcripts.captures;
        const RetentionValue& a = dictation ? policy_.audio.dictations : policy_.audio.captures;
        const bool coupled =
            dictation ? policy_.audio_coupled_to_text.dictations : policy_.audio_coupled_to_text.captures;
        const bool text_kept = retention::keeps(c, t, now_, transcript_newest_);
        // FollowItem copies the decision for the text. Otherwise the audio rule decides, and
        // coupling lets audio go together with its text. Under Never, audio still stays if the
        // text is kept and the last run failed.
        bool audio_kept;
        if (a.kind == RetentionValue::Kind::FollowItem)
            audio_kept = text_kept;
        else if (retention::keeps(c, a, now_, audio_newest_) && (text_kept || !coupled))
            audio_kept = true;
        else
            audio_kept = a.kind == RetentionValue::Kind::Never && text_kept && c.last_run_failed;

        // With the text kept, only audio can go, and only when a transcript exists. A recording
        // without one keeps its audio whatever the audio rule says.
        if (text_kept) {
            if (c.has_text && c.has_audio && !audio_kept) return PurgeItem{c.id, PurgeKind::Audio};
            continue;
        }
        if (c.has_audio && audio_kept) {
            if (c.has_text) return PurgeItem{c.id, PurgeKind::Transcripts};
            continue;
        }
        // Reached when the text is not kept and there is no audio to keep, so the whole item goes.
        // That includes a recording that has no audio at all, even if its audio rule would keep
        // it.
        return PurgeItem{c.id, PurgeKind::Item};
    }
    return std::nullopt;
}

}  // namespace kelo
