// The settings record: all of the user's configuration, stored as one JSON
// document (settings.json). Its three sets of defaults, its reading form
// with the older `meetings` section, and its written forms.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/settings/capture.h"
#include "core/settings/library.h"
#include "core/settings/profile.h"
#include "core/settings/stages.h"
#include "core/util/error.h"

namespace kelo {

// Where the stash shortcut beside a base shortcut comes from: derived from
// the base, given by the user, or none.
struct StashHotkey {
    enum class Kind { FollowBase, Custom, Cleared };
    Kind kind = Kind::FollowBase;
    std::string accelerator;  // Custom only

    static StashHotkey follow_base() { return {}; }
    static StashHotkey custom(std::string a) { return {Kind::Custom, std::move(a)}; }
    static StashHotkey cleared() { return {Kind::Cleared, {}}; }
    bool operator==(const StashHotkey&) const = default;
};

enum class DictationMode { Toggle, PushToTalk };
enum class Theme { System, Light, Dark };

// The dictation microphone: the system default input when `named` is empty.
struct InputDevice {
    std::optional<std::string> named;
    bool operator==(const InputDevice&) const = default;
};

// Automatic language detection when `specific` is empty.
struct LanguageChoice {
    std::optional<std::string> specific;
    bool operator==(const LanguageChoice&) const = default;
};

struct Shadow;

// The outcome for one stash shortcut.
struct StashResolution {
    enum class Kind { Cleared, Bound, Taken };
    Kind kind = Kind::Cleared;
    std::string accelerator;  // Bound, Taken
    std::string taken_by;     // Taken: the label of the binding that holds the keys
    bool operator==(const StashResolution&) const = default;
};

struct HotkeyBinding {
    std::string label;
    std::string accelerator;
    bool operator==(const HotkeyBinding&) const = default;
};

struct Settings {
    std::string hotkey_toggle = "Cmd+Shift+Space";
    StashHotkey hotkey_toggle_stash;
    std::string hotkey_push_to_talk = "Cmd+Ctrl+V";
    StashHotkey hotkey_push_to_talk_stash;
    DictationMode default_mode = DictationMode::Toggle;
    InputDevice input_device;
    std::string model = "whisper-large-v3-turbo-q5_k_m";
    LanguageChoice language;
    FillerSettings filler;
    bool paste_at_cursor = true;
    bool capture_only = false;
    std::optional<std::uint32_t> auto_stop_silence_ms;
    bool always_on_microphone = false;
    VaultSettings vault;
    CaptureSettings captures;
    bool launch_at_login = false;
    bool setup_finished = true;
    Theme theme = Theme::System;
    std::uint16_t interface_zoom = 100;
    bool live_transcription = false;
    std::vector<Profile> profiles;
    std::string active_profile_id;

    // The built-in defaults, used whenever the stored document can't be.
    static Settings defaults();
    // The reading defaults: what a missing key reads as (no profiles, empty
    // active profile id, no `meetings`).
    static Shadow load_defaults();
    // A new install: first-run setup not finished, audio kept 30 days.
    static Settings first_launch();

    // Reads one document value from the cursor (settings text or a value),
    // into the reading form.
    static json::Read<Shadow> read_json(json::Cursor& c);

    // The normalisation chain that every read record passes through: the
    // default profile, its newer text stages, the older capture section
    // `meetings`, legacy capture ids and call detection, short app names and
    // dangling processing profiles. Never fails.
    void normalize(std::optional<CaptureSettings> meetings);
    // The reading form turned into a normalised record.
    static Settings from_shadow(Shadow shadow);

    // The first rule the record breaks, as InvalidSettings.
    Expected<void, CoreError> validate() const;

    // The toggle stash shortcut's resolution, then push-to-talk's.
    std::pair<StashResolution, StashResolution> resolve_stash_hotkeys() const;
    // Every shortcut with its label, in the order validation judges them.
    std::vector<HotkeyBinding> hotkey_bindings() const;

    static bool eq_captures(const CaptureSettings& a, const CaptureSettings& b) { return a == b; }

    bool operator==(const Settings&) const = default;
};

// The reading form: the record's fields and the older capture section.
struct Shadow {
    Settings settings;
    std::optional<CaptureSettings> meetings;

    // The record as read; `meetings` is left to the normalisation chain.
    Settings into_settings() && { return std::move(settings); }
};

// `interface_zoom` snapped to the nearest zoom step (the smaller on a tie).
std::uint16_t snap_zoom(double percent);

namespace settings_json {

// The record with its 22 members in declaration order.
nlohmann::ordered_json to_json(const Settings& s);
// The file's text: indented by two spaces, without the final line feed.
// Fails with "path contains invalid UTF-8 characters" for a chosen library
// folder that is not UTF-8.
Result<std::string> to_pretty_text(const Settings& s);
Result<std::string> to_compact_text(const Settings& s);

// Reads a whole settings.json text (only white space may follow the value).
json::Read<Shadow> read_document(std::string_view text);

}  // namespace settings_json
}  // namespace kelo
