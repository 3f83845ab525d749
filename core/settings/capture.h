// Capture settings: capture profiles with their sources, triggers and
// policies, the built-in profiles, their rules, and their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"

namespace kelo {

enum class CaptureSource { Microphone, SystemOutput };
enum class ArchiveQuality { Voice, HighFidelity, Lossless };
// "auto_record" starts a capture when the app plays audio, "ask" offers one,
// "ignore" leaves the app to other profiles.
enum class ClientPolicy { Ask, AutoRecord, Ignore };

std::string_view name_of(CaptureSource v);
std::string_view name_of(ArchiveQuality v);
std::string_view name_of(ClientPolicy v);

// An application that a detected trigger watches, by bundle identifier.
struct WatchedClient {
    std::string id;
    ClientPolicy policy = ClientPolicy::Ask;
    bool operator==(const WatchedClient&) const = default;
};

// The call-detection block of older documents: read, handed to
// normalisation, never written.
struct LegacyCallDetection {
    std::vector<WatchedClient> clients;
    std::optional<std::uint32_t> stop_after_ms;
    bool operator==(const LegacyCallDetection&) const = default;
};

struct ProfileSource {
    CaptureSource source = CaptureSource::Microphone;
    std::optional<std::string> label;
    std::optional<std::string> device;      // microphone only; none is the default input
    std::optional<ArchiveQuality> quality;  // system output only
    bool operator==(const ProfileSource&) const = default;
};

// Recording starts only by hand.
struct ManualTrigger {
    bool operator==(const ManualTrigger&) const = default;
};
// Call detection watches `clients` and stops a capture it started after
// `stop_after_ms` of quiet.
struct DetectedTrigger {
    std::vector<WatchedClient> clients;
    ClientPolicy others = ClientPolicy::Ask;
    std::uint32_t stop_after_ms = 30000;
    bool operator==(const DetectedTrigger&) const = default;
};

struct ProfileTrigger {
    using Manual = ManualTrigger;
    using Detected = DetectedTrigger;
    std::variant<Manual, Detected> kind;

    ProfileTrigger() = default;
    ProfileTrigger(Manual m) : kind(m) {}
    ProfileTrigger(Detected d) : kind(std::move(d)) {}

    bool is_detected() const { return std::holds_alternative<Detected>(kind); }
    const Detected* detected() const { return std::get_if<Detected>(&kind); }
    Detected* detected() { return std::get_if<Detected>(&kind); }
    bool operator==(const ProfileTrigger&) const = default;
};

struct CapturePolicy {
    bool transcribe_on_stop = true;
    // The dictation profile that transcribes the capture; none means the
    // active one.
    std::optional<std::string> processing_profile_id;
    bool operator==(const CapturePolicy&) const = default;
};

struct CaptureProfile {
    std::string id;
    std::string name;
    std::vector<ProfileSource> sources;
    ProfileTrigger trigger;
    CapturePolicy policy;

    // "microphone" (manual) and "microphone-system-audio" (detected, no
    // clients, others "ignore", 30000 ms), in this order.
    static std::vector<CaptureProfile> builtins();

    // The first rule the profile breaks, as InvalidSettings.
    Expected<void, CoreError> validate() const;

    // The list as one compact JSON array appended to `out`.
    static void write_json(const std::vector<CaptureProfile>& profiles, std::string& out);

    bool operator==(const CaptureProfile&) const = default;
};

struct CaptureSettings {
    LegacyCallDetection detection;
    std::vector<CaptureProfile> profiles = CaptureProfile::builtins();
    std::optional<std::string> last_profile_id;

    // The built-in section: the built-in profiles, no last id, no legacy block.
    static CaptureSettings builtin_default() { return {}; }

    // The profile a capture started without naming one records with: the one
    // used last while it exists, else the first manual one, else the first;
    // null without profiles. Points into `profiles`.
    const CaptureProfile* default_profile() const;

    // No app named, with a policy other than "ignore", by the detected
    // triggers of two profiles.
    static Expected<void, CoreError> check_trigger_claims(const std::vector<CaptureProfile>& profiles);
    // Appends each missing built-in profile; one whose trigger would claim an
    // app already claimed gets a manual trigger instead.
    static void restore_builtin_profiles(std::vector<CaptureProfile>& profiles);

    // Older capture-profile ids ("voice-note", "meeting") renamed.
    void migrate_legacy_profile_ids();
    // The legacy call-detection block moved into the trigger of
    // "microphone-system-audio"; its stop delay reaches every detected trigger.
    void migrate_legacy_detection();
    // Short app names ("zoom", "teams", "slack") replaced by bundle ids; a short
    // name and its bundle id never both survive.
    static void normalize_watched_clients(std::vector<CaptureProfile>& profiles);
    // Processing profiles that name no dictation profile are cleared.
    static void clear_dangling_processing_profiles(std::vector<CaptureProfile>& profiles,
                                                   const std::vector<std::string>& dictation_profile_ids);

    bool operator==(const CaptureSettings&) const = default;
};

namespace settings_json {

json::Read<CaptureSettings> read_capture_settings(json::Cursor& c);
json::Read<std::vector<CaptureProfile>> read_capture_profiles(json::Cursor& c);

nlohmann::ordered_json to_json(const CaptureProfile& profile);
// `profiles` and `last_profile_id`; the legacy block is never written.
nlohmann::ordered_json to_json(const CaptureSettings& captures);

}  // namespace settings_json
}  // namespace kelo
