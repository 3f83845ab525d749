// Computing and publishing the capture offers.
#include "app/captures/offers.h"

#include <nlohmann/json.hpp>

#include "app/captures/capture_state.h"
#include "app/captures/profiles.h"
#include "app/events.h"
#include "app/settings/settings.h"
#include "app/tray/tray.h"
#include "core/json/json.h"
#include "core/text/unicode.h"
#include "core/util/log.h"

namespace kelo::captures {

// ordered_json keeps its keys in the order they are assigned, so the order of the statements below
// is the order in the text.
std::string CaptureOffers::json() const {
    nlohmann::ordered_json out;
    // Set to an array up front, so that offers without profiles read [] and not null.
    out["profiles"] = nlohmann::ordered_json::array();
    for (const ProfileOffer& p : profiles) {
        nlohmann::ordered_json profile;
        profile["profile_id"] = p.profile_id;
        profile["name"] = p.name;
        profile["sources"] = nlohmann::ordered_json::array();
        for (const auto& s : p.sources) {
            nlohmann::ordered_json source;
            source["source"] = std::string(name_of(s.source));
            source["label"] = s.label;
            // A source that can record still carries the key, with null, so a reader can test one
            // field in either case.
            source["unavailable"] = s.unavailable ? nlohmann::ordered_json(*s.unavailable) : nullptr;
            profile["sources"].push_back(std::move(source));
        }
        profile["can_record"] = p.can_record;
        out["profiles"].push_back(std::move(profile));
    }
    out["default_profile_id"] = default_profile_id ? nlohmann::ordered_json(*default_profile_id) : nullptr;
    return json::dump_compact(out);
}

// The system output is asked about once for the whole list, the microphone once per profile, since
// each profile may name a device of its own.
CaptureOffers compute_capture_offers(const SettingsState* settings, const CaptureState* state) {
    CaptureOffers offers;
    if (!settings) return offers;
    const capture_model::SourceCapabilities system =
        state ? state->sources().system_audio_capabilities() : capture_model::SourceCapabilities{};
    const Settings s = settings->snapshot();
    const auto& profiles = s.captures.profiles;

    // default_profile() points into the snapshot `s`, so the id is copied out while `s` still
    // lives.
    if (const CaptureProfile* chosen = s.captures.default_profile()) offers.default_profile_id = chosen->id;

    for (const CaptureProfile& p : profiles) {
        const std::optional<std::string> device = microphone_device(settings, p);
        std::optional<std::string> name = state ? state->sources().microphone_name(device) : std::nullopt;
        // When the controller gives no name, the configured one stands in, trimmed: " USB Mic " is
        // shown as "USB Mic". A blank one leaves the name unset.
        if (!name && device && !text::trim(*device).empty()) name = std::string(text::trim(*device));
        const capture_model::InputDeviceCheck check =
            state ? state->sources().check_microphone(device)
                  : capture_model::InputDeviceCheck{capture_model::InputDeviceCheck::Kind::NoMicrophone, {}};
        ProfileOffer offer{p.id, p.name, capture_model::check_sources_available(p, check, system, name),
                           false};
        // One source without a reason against it is enough: a profile whose microphone is missing
        // can still record the system output. With no sources the flag stays false.
        for (const auto& source : offer.sources)
            if (!source.unavailable) offer.can_record = true;
        offers.profiles.push_back(std::move(offer));
    }
    return offers;
}

// A profile "Call" with sources "Mic" and "Speakers", the second not recordable, reads "Call ·
// Mic, Speakers (unavailable)". Without sources the name stands alone, with no separator after it.
std::string offer_entry_label(const ProfileOffer& offer) {
    if (offer.sources.empty()) return offer.name;
    std::string label = offer.name + " · ";
    for (std::size_t i = 0; i < offer.sources.size(); ++i) {
        if (i > 0) label += ", ";
        label += offer.sources[i].label;
        if (offer.sources[i].unavailable) label += " (unavailable)";
    }
    return label;
}

void publish_capture_offers(const AppHandle& app) {
    // The handles are temporaries that live until the end of this statement, so both raw pointers
    // hold through the call; either may be null.
    const CaptureOffers offers =
        compute_capture_offers(app->try_state<SettingsState>().get(), try_capture_state(app).get());
    const auto shown = app->try_state<tray::TrayState>();
    if (shown) {
        std::vector<platform::TrayEntry> entries;
        for (const ProfileOffer& p : offers.profiles)
            entries.push_back(platform::TrayEntry::item(
                std::string(tray::kRecordProfilePrefix) + p.profile_id, offer_entry_label(p), p.can_record));
        // The children are replaced and not added to, so publishing again leaves no entry of a
        // deleted profile behind.
        shown->update([&](platform::TrayMenu& m) {
            for (auto& e : m.entries)
                if (e.id == "record-with") e.children = entries;
        });
    }
    // An unset default equals no profile id, so the name then stays unset too.
    std::optional<std::string> chosen_name;
    for (const ProfileOffer& p : offers.profiles)
        if (p.profile_id == offers.default_profile_id) chosen_name = p.name;
    tray::set_chosen_profile(shown.get(), chosen_name);
    if (auto events = app->try_state<EventSink>()) events->emit_json_all(kOffersEvent, offers.json());
}

}  // namespace kelo::captures
