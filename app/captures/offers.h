// The capture offers: each capture profile with what it can record now and
// why a source cannot, and the profile Record uses by default. Published to
// the windows ("capture-offers") and mirrored in the tray's "Other recording
// profiles" submenu and record entry; computed afresh every time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_states.h"
#include "core/capture/offers.h"

namespace kelo {
class SettingsState;
}

namespace kelo::captures {

class CaptureState;

inline constexpr std::string_view kOffersEvent = "capture-offers";

struct ProfileOffer {
    std::string profile_id;
    std::string name;
    std::vector<capture_model::OfferSource> sources;  // microphone first
    bool can_record = false;                          // some source can record now
    bool operator==(const ProfileOffer&) const = default;
};

struct CaptureOffers {
    std::vector<ProfileOffer> profiles;  // settings order
    std::optional<std::string> default_profile_id;

    // {"profiles":[{"profile_id","name","sources":[{"source","label",
    // "unavailable"}],"can_record"}],"default_profile_id"}, compact.
    std::string json() const;
    bool operator==(const CaptureOffers&) const = default;
};

// Never fails: without settings there are no profiles and no default;
// without the controller no source can record.
CaptureOffers compute_capture_offers(const SettingsState* settings, const CaptureState* state);

// The tray entry of one profile: its name, then " · " and the source labels
// joined by ", ", each marked " (unavailable)" when it cannot record.
std::string offer_entry_label(const ProfileOffer& offer);

// Recomputes the offers, refills the tray's profile submenu, names the
// default profile on the record entry and sends "capture-offers".
void publish_capture_offers(const AppHandle& app);

}  // namespace kelo::captures
