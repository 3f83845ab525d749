// The normalisation chain: brings documents written by older versions up to
// date after reading. Each step changes the record or leaves it alone.
#include <algorithm>
#include <unordered_map>

#include "core/settings/settings.h"

namespace kelo {
namespace {

// Adds the text stages that newer versions give the default profile, and
// replaces the former default filler list.
void upgrade_default_profile(Profile& p) {
    // The argument only carries a type: K is deduced from it and its member values are ignored, so
    // a disabled stage counts as present too.
    auto has = [&](auto tag) {
        using K = decltype(tag);
        return std::any_of(p.text_chain.begin(), p.text_chain.end(),
                           [](const TextStage& s) { return std::holds_alternative<K>(s.kind); });
    };
    // This insertion has to come before the redundancy step. It guarantees a non-empty chain,
    // which begin() + 1 below relies on.
    if (!has(TextStage::Artifacts{})) p.text_chain.insert(p.text_chain.begin(), TextStage::Artifacts{true});
    if (!has(TextStage::Redundancy{})) {
        auto filler = std::find_if(p.text_chain.begin(), p.text_chain.end(), [](const TextStage& s) {
            return std::holds_alternative<TextStage::Filler>(s.kind);
        });
        // Redundancy goes straight after the first filler stage, or after the first stage when
        // there is no filler. A chain holding only find-and-replace becomes artifacts, redundancy,
        // find-and-replace.
        const auto at = filler != p.text_chain.end() ? filler + 1 : p.text_chain.begin() + 1;
        p.text_chain.insert(at, TextStage::Redundancy{true});
    }
    for (TextStage& s : p.text_chain)
        if (auto* f = std::get_if<TextStage::Filler>(&s.kind))
            f->words = FillerSettings::migrate_words(f->words);
}

// Matches the short names exactly and passes any other id through unchanged. short_name is written
// on both paths, because the caller treats a translated id differently from one that was already
// stored in full.
std::string canonical_client(const std::string& id, bool& short_name) {
    static const std::pair<const char*, const char*> names[] = {
        {"zoom", "us.zoom.xos"}, {"teams", "com.microsoft.teams2"}, {"slack", "com.tinyspeck.slackmacgap"}};
    for (const auto& [name, bundle] : names) {
        if (id == name) {
            short_name = true;
            return bundle;
        }
    }
    short_name = false;
    return id;
}

}  // namespace

void CaptureSettings::migrate_legacy_profile_ids() {
    auto renamed = [](const std::string& id) -> std::optional<std::string> {
        if (id == "voice-note") return "microphone";
        if (id == "meeting") return "microphone-system-audio";
        return std::nullopt;
    };
    for (CaptureProfile& p : profiles)
        if (auto id = renamed(p.id)) p.id = *id;
    // The remembered profile goes through the same table as the profiles, so it still points at
    // the profile that was just renamed.
    if (last_profile_id)
        if (auto id = renamed(*last_profile_id)) last_profile_id = *id;
}

// Moves the old document-wide detection block into the profiles. The block is emptied first, so a
// second run finds nothing to do and leaves the triggers alone.
void CaptureSettings::migrate_legacy_detection() {
    LegacyCallDetection block = std::move(detection);
    detection = {};
    if (block.clients.empty() && !block.stop_after_ms) return;
    // The 30000 fallback only reaches the trigger created below. Existing triggers change only
    // when the block itself held a stop time.
    const std::uint32_t stop = block.stop_after_ms.value_or(30000);
    if (!block.clients.empty()) {
        auto it = std::find_if(profiles.begin(), profiles.end(),
                               [](const CaptureProfile& p) { return p.id == "microphone-system-audio"; });
        if (it != profiles.end())
            it->trigger = DetectedTrigger{std::move(block.clients), ClientPolicy::Ignore, stop};
    }
    // An explicit stop time applies to every profile with a detected trigger, even when the block
    // listed no clients.
    if (block.stop_after_ms)
        for (CaptureProfile& p : profiles)
            if (DetectedTrigger* d = p.trigger.detected()) d->stop_after_ms = *block.stop_after_ms;
}

void CaptureSettings::normalize_watched_clients(std::vector<CaptureProfile>& profiles) {
    // One record for the whole pass: canonical id -> whether it came from a short name.
    std::unordered_map<std::string, bool> seen;
    for (CaptureProfile& p : profiles) {
        DetectedTrigger* d = p.trigger.detected();
        if (!d) continue;
        std::vector<WatchedClient> kept;
        for (WatchedClient& c : d->clients) {
            bool short_name = false;
            std::string id = canonical_client(c.id, short_name);
            auto it = seen.find(id);
            // A repeat is dropped when either it or the first entry with that id came from a short
            // name. "zoom" followed by "us.zoom.xos" in a later profile leaves only the first,
            // while two entries that both say "us.zoom.xos" are both kept.
            if (it != seen.end() && (short_name || it->second)) continue;
            // The id is copied into the map here, before the next line moves it into the client.
            if (it == seen.end()) seen.emplace(id, short_name);
            c.id = std::move(id);
            kept.push_back(std::move(c));
        }
        d->clients = std::move(kept);
    }
}

void CaptureSettings::clear_dangling_processing_profiles(
    std::vector<CaptureProfile>& profiles, const std::vector<std::string>& dictation_profile_ids) {
    for (CaptureProfile& p : profiles) {
        auto& id = p.policy.processing_profile_id;
        if (id && std::find(dictation_profile_ids.begin(), dictation_profile_ids.end(), *id) ==
                      dictation_profile_ids.end())
            id.reset();
    }
}

void Settings::normalize(std::optional<CaptureSettings> meetings) {
    if (profiles.empty()) {
        profiles = {Profile::default_profile(model, filler)};
        active_profile_id = "default";
    }
    for (Profile& p : profiles)
        if (p.id == "default") upgrade_default_profile(p);

    // The separate record is taken only while the captures still equal the built-in default, so
    // customised captures win. Doing this before the migrations lets them work on the adopted
    // record as well.
    if (meetings && eq_captures(captures, CaptureSettings::builtin_default()))
        captures = std::move(*meetings);
    // The ids are renamed first because the detection step looks up "microphone-system-audio",
    // which an older document still calls "meeting".
    captures.migrate_legacy_profile_ids();
    captures.migrate_legacy_detection();
    CaptureSettings::normalize_watched_clients(captures.profiles);
    for (CaptureProfile& p : captures.profiles)
        if (DetectedTrigger* d = p.trigger.detected()) d->others = ClientPolicy::Ignore;
    // Collected after the default profile has been ensured, so a capture profile that refers to
    // "default" keeps its reference.
    std::vector<std::string> ids;
    for (const Profile& p : profiles) ids.push_back(p.id);
    CaptureSettings::clear_dangling_processing_profiles(captures.profiles, ids);
}

Settings Settings::from_shadow(Shadow shadow) {
    Settings s = std::move(shadow.settings);
    s.normalize(std::move(shadow.meetings));
    return s;
}

}  // namespace kelo
