// Settings validation: the rules in their order; the first one broken is
// the answer.
#include "core/hotkeys/chord.h"
#include "core/settings/settings.h"
#include "core/text/unicode.h"
#include "core/util/try.h"

namespace kelo {
namespace {

// Judges a settings record against a fixed sequence of rules and returns at the first one broken,
// changing nothing. Simple field checks come first, then retention and the library folder, then
// dictation profiles, capture profiles and finally the shortcuts as a group. Later rules lean on
// earlier ones, so moving a check can change which message the user sees or remove a guarantee
// that another check relies on. The helpers supply the blank test, the InvalidSettings wrapper and
// the rule for a single retention value.
bool blank(const std::string& s) {
    return text::trim(s).empty();
}

std::unexpected<CoreError> invalid(std::string message) {
    return std::unexpected(CoreError::invalid_settings(std::move(message)));
}

// Returns the message for a broken rule, or nothing when the value is fine. `transcript` selects
// the side: text may be kept forever but has no item to follow, while audio expresses the same
// wish as follow_item. The number `n` matters only for counts and days, where 0 is refused and 1
// is the smallest valid value.
std::optional<std::string> check_retention_value(const RetentionValue& v, bool transcript) {
    using K = RetentionValue::Kind;
    if (transcript && v.kind == K::FollowItem) return "text retention cannot follow itself";
    if (!transcript && v.kind == K::Forever) return "audio retention must use follow_item instead of forever";
    if (v.kind == K::Count && v.n == 0) return "retention count must be at least 1";
    if (v.kind == K::Days && v.n == 0) return "retention days must be at least 1";
    return std::nullopt;
}

}  // namespace

Expected<void, CoreError> Settings::validate() const {
    if (blank(hotkey_toggle)) return invalid("toggle hotkey must not be empty");
    if (blank(hotkey_push_to_talk)) return invalid("push-to-talk hotkey must not be empty");
    if (blank(model)) return invalid("a model must be selected");
    // An unset limit skips the check. Both ends are allowed: 200 and 10000 pass, 199 and 10001
    // fail.
    if (auto_stop_silence_ms && (*auto_stop_silence_ms < 200 || *auto_stop_silence_ms > 10000))
        return invalid("auto-stop silence must be between 200 and 10000 ms");

    const RetentionPolicy& r = vault.retention;
    // Text values come before audio values, so a fault in both is reported for the text. The flag
    // tells check_retention_value which side it is judging.
    const std::pair<const RetentionValue*, bool> values[] = {{&r.transcripts.dictations, true},
                                                             {&r.transcripts.captures, true},
                                                             {&r.audio.dictations, false},
                                                             {&r.audio.captures, false}};
    for (const auto& [value, transcript] : values)
        if (auto message = check_retention_value(*value, transcript)) return invalid(*message);
    using K = RetentionValue::Kind;
    // When capture text is never kept, the audio must survive under a rule of its own. Audio kept
    // for 30 days and not coupled to the text passes; audio that is coupled, never kept or
    // following the item fails. Dictations have no such rule.
    if (r.transcripts.captures.kind == K::Never &&
        (r.audio_coupled_to_text.captures || r.audio.captures.kind == K::Never ||
         r.audio.captures.kind == K::FollowItem))
        return invalid("capture retention must leave usable text or independently retained audio");
    // The emptiness test must come first, since it guards the read of the first character. Only
    // the text of the path is judged: "/Volumes/x" passes whether or not it exists, "~/x" does
    // not.
    if (vault.location.chosen && (vault.location.chosen->empty() || (*vault.location.chosen)[0] != '/'))
        return invalid("the vault location must be a full path to a folder");

    if (profiles.empty()) return invalid("at least one profile is required");
    for (const Profile& p : profiles) {
        if (blank(p.id)) return invalid("a profile id must not be empty");
        if (blank(p.name)) return invalid("a profile name must not be empty");
        if (blank(p.model)) return invalid("profile '" + p.name + "' must select a model");
    }
    // Ids are compared exactly, so "a" and "A" are different. For ids a, b, b, a the message names
    // "a", because the first profile is compared with all later ones before the second gets its
    // turn.
    for (std::size_t i = 0; i < profiles.size(); ++i)
        for (std::size_t j = i + 1; j < profiles.size(); ++j)
            if (profiles[i].id == profiles[j].id)
                return invalid("duplicate profile id '" + profiles[i].id + "'");
    // Ids are known to be non-blank and unique by now, so a match names exactly one profile and a
    // blank active id cannot match.
    bool active_found = false;
    for (const Profile& p : profiles) active_found = active_found || p.id == active_profile_id;
    if (!active_found) return invalid("active_profile_id must reference an existing profile");

    const auto& capture_profiles = captures.profiles;
    for (std::size_t i = 0; i < capture_profiles.size(); ++i) {
        KELO_TRY(capture_profiles[i].validate());
        // Compared with the ones before it, so a later profile's own fault is reported first.
        for (std::size_t j = 0; j < i; ++j)
            if (capture_profiles[j].id == capture_profiles[i].id)
                return invalid("duplicate capture profile id '" + capture_profiles[i].id + "'");
    }
    // Needs the whole list, so it runs once each capture profile has passed its own checks and the
    // ids are distinct.
    KELO_TRY(CaptureSettings::check_trigger_claims(capture_profiles));

    std::vector<std::pair<std::string, std::string>> pairs;
    // hotkey_bindings() returns a fresh list, so moving the strings out leaves the settings
    // untouched. Its order carries over to the pairs.
    for (HotkeyBinding& b : hotkey_bindings())
        pairs.emplace_back(std::move(b.label), std::move(b.accelerator));
    // The blank checks at the top cover only the two base shortcuts; here all bindings are judged
    // together. The message is wrapped again so that the caller gets InvalidSettings, as for the
    // other rules here.
    if (auto ok = hotkeys::validate_bindings(pairs); !ok) return invalid(ok.error().message());
    return {};
}

}  // namespace kelo
