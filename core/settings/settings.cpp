// The settings record: defaults, the document reader and the writers.
#include "core/settings/settings.h"

#include <cmath>

#include "core/text/unicode.h"
#include "core/util/error.h"
#include "core/util/try.h"

namespace kelo {

using json::Cursor;
using json::Field;
using json::Read;
using json::Status;

// Turns the settings record into JSON and back, and builds the starting records for both
// directions. A read starts from load_defaults(), then a table of fields overwrites the members
// whose keys the document holds, with small readers for tagged choices, enumerations and the
// filler options. The result is a Shadow that is neither normalised nor validated yet, so the
// caller still has to pass it through from_shadow() and validate(). Writing goes the other way:
// check_writable() first, then to_json(), then the dump. Reader and writer share the name tables
// and must agree on every key and variant name, or a saved document will not read back.
Settings Settings::defaults() {
    Settings s;
    s.profiles = {Profile::default_profile(s.model, s.filler)};
    s.active_profile_id = "default";
    return s;
}

// Keys missing from a document keep the member initialisers, for example interface_zoom 100 and
// setup_finished true. The profile list and active id start empty instead of taking the built-in
// profile from defaults(), so normalisation can still tell that the document gave none.
Shadow Settings::load_defaults() {
    Shadow shadow;
    shadow.settings.profiles.clear();
    shadow.settings.active_profile_id.clear();
    return shadow;
}

// Differs from defaults() only in the retention policy and the setup flag. The flag has to be
// cleared here because its member initialiser is true, which lets a stored document without the
// key count as set up.
Settings Settings::first_launch() {
    Settings s = defaults();
    s.vault.retention = RetentionPolicy::first_launch();
    s.setup_finished = false;
    return s;
}

// The negated comparison with the lowest step also catches NaN, which compares false with
// everything and so returns 75. In between, the nearest step wins: 110 is 10 away from 100 and 5
// away from 115, so it gives 115.
std::uint16_t snap_zoom(double percent) {
    static constexpr std::uint16_t steps[] = {75, 85, 100, 115, 125, 150, 175};
    // Far-off values would tie in floating point; they belong to the ends.
    if (!(percent > steps[0])) return steps[0];
    // With both ends handled, the loop below only sees finite values strictly between 75 and 175.
    if (percent >= steps[6]) return steps[6];
    std::uint16_t best = steps[0];
    double best_distance = std::fabs(percent - best);
    for (std::uint16_t step : steps) {
        const double d = std::fabs(percent - step);
        // Strictly less, with the steps in ascending order, keeps the smaller step on a tie: 80 is
        // 5 away from both 75 and 85 and stays at 75.
        if (d < best_distance) {
            best = step;
            best_distance = d;
        }
    }
    return best;
}

namespace {

// The variants must stay in the order of StashHotkey::Kind, because the index that read_enum
// returns is cast straight to the enumerator. For example, "cleared" is index 2, which is
// Kind::Cleared.
Read<StashHotkey> read_stash(Cursor& c) {
    constexpr json::Variant variants[] = {{"follow_base", json::VariantKind::Unit},
                                          {"custom", json::VariantKind::Newtype},
                                          {"cleared", json::VariantKind::Unit}};
    // Filled only by the payload callback, so it stays empty for the two unit variants, as
    // StashHotkey expects.
    std::string accelerator;
    auto i = json::read_enum(c, variants, [&](Cursor& c, std::size_t) -> Status {
        KELO_TRY_ASSIGN(auto s, json::read_string(c));
        accelerator = std::move(s);
        return {};
    });
    KELO_TRY(i);
    return StashHotkey{static_cast<StashHotkey::Kind>(*i), std::move(accelerator)};
}

// An enumeration of a unit variant and a variant with a text, read into the
// text (empty optional for the unit variant).
Read<std::optional<std::string>> read_unit_or_text(Cursor& c, std::string_view unit,
                                                   std::string_view with_text) {
    const json::Variant variants[] = {{unit, json::VariantKind::Unit},
                                      {with_text, json::VariantKind::Newtype}};
    // Whether this holds a value is what tells the two variants apart, so the index from read_enum
    // is checked for failure and otherwise unused. An empty payload text still counts as the text
    // variant.
    std::optional<std::string> text;
    auto i = json::read_enum(c, variants, [&](Cursor& c, std::size_t) -> Status {
        KELO_TRY_ASSIGN(auto s, json::read_string(c));
        text = std::move(s);
        return {};
    });
    KELO_TRY(i);
    return text;
}

// Builds a field that reads one of N names into an enumeration. The position in `names` becomes
// the enumerator's value, so the table must follow the enum's order. The reader holds references
// to both `names` and `out`, so both must outlive the returned Field; a table passed as a
// temporary would dangle.
template <class E, std::size_t N>
Field unit_enum_field(std::string_view name, const std::string_view (&names)[N], E& out) {
    return {name, false, [&out, &names](Cursor& c) -> Status {
                json::Variant variants[N];
                for (std::size_t i = 0; i < N; ++i) variants[i] = {names[i], json::VariantKind::Unit};
                KELO_TRY_ASSIGN(auto i, json::read_enum(c, variants));
                out = static_cast<E>(i);
                return {};
            }};
}

// Indexed by DictationMode, and the table below by Theme, for reading and writing alike.
// Reordering either side alone would silently swap meanings, and changing a name would stop stored
// documents from reading.
constexpr std::string_view kModeNames[] = {"toggle", "push_to_talk"};
constexpr std::string_view kThemeNames[] = {"system", "light", "dark"};

// Starts from the FillerSettings defaults, so an object without "words" keeps the default words,
// while an explicit empty list replaces them with none.
Read<FillerSettings> read_filler(Cursor& c) {
    FillerSettings f;
    const Field fields[] = {json::bool_field("enabled", false, f.enabled),
                            {"words", false, [&f](Cursor& c) -> Status {
                                 KELO_TRY_ASSIGN(auto v, json::read_string_list(c));
                                 f.words = std::move(v);
                                 return {};
                             }}};
    const json::StructLayout layout{"struct FillerSettings"};
    KELO_TRY(json::read_struct(c, layout, fields));
    return f;
}

}  // namespace

// The field readers write directly into `shadow` through references, so it has to be declared
// before the table and stay in place until read_struct returns. If any value fails to read, the
// error is returned and the partly filled record is dropped.
Read<Shadow> Settings::read_json(Cursor& c) {
    Shadow shadow = load_defaults();
    Settings& s = shadow.settings;
    const Field fields[] = {
        json::string_field("hotkey_toggle", false, s.hotkey_toggle),
        {"hotkey_toggle_stash", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_stash(c));
             s.hotkey_toggle_stash = std::move(v);
             return {};
         }},
        json::string_field("hotkey_push_to_talk", false, s.hotkey_push_to_talk),
        {"hotkey_push_to_talk_stash", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_stash(c));
             s.hotkey_push_to_talk_stash = std::move(v);
             return {};
         }},
        unit_enum_field("default_mode", kModeNames, s.default_mode),
        {"input_device", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_unit_or_text(c, "system_default", "named"));
             // "system_default" arrives as an empty optional and clears the name, which is how
             // InputDevice expresses the default input.
             s.input_device.named = std::move(v);
             return {};
         }},
        json::string_field("model", false, s.model),
        {"language", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_unit_or_text(c, "auto", "specific"));
             s.language.specific = std::move(v);
             return {};
         }},
        {"filler", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_filler(c));
             s.filler = std::move(v);
             return {};
         }},
        json::bool_field("paste_at_cursor", false, s.paste_at_cursor),
        json::bool_field("capture_only", false, s.capture_only),
        json::optional_u32_field("auto_stop_silence_ms", s.auto_stop_silence_ms),
        json::bool_field("always_on_microphone", false, s.always_on_microphone),
        {"vault", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, settings_json::read_vault_settings(c));
             s.vault = std::move(v);
             return {};
         }},
        {"captures", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, settings_json::read_capture_settings(c));
             s.captures = std::move(v);
             return {};
         }},
        {"meetings", false,
         [&shadow](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto null, json::take_null(c));
             // A null section is treated like a missing one.
             if (null) {
                 shadow.meetings.reset();
                 return {};
             }
             KELO_TRY_ASSIGN(auto v, settings_json::read_capture_settings(c));
             // Kept beside the record and not written into s.captures, so that normalisation sees
             // both sections whichever of them the document holds.
             shadow.meetings = std::move(v);
             return {};
         }},
        json::bool_field("launch_at_login", false, s.launch_at_login),
        json::bool_field("setup_finished", false, s.setup_finished),
        unit_enum_field("theme", kThemeNames, s.theme),
        {"interface_zoom", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, json::read_f64(c));
             // Read as a floating-point number and snapped at once, so the record never takes an
             // off-step zoom from a document: a stored 90 becomes 85.
             s.interface_zoom = snap_zoom(v);
             return {};
         }},
        json::bool_field("live_transcription", false, s.live_transcription),
        {"profiles", false,
         [&s](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, settings_json::read_profiles(c));
             s.profiles = std::move(v);
             return {};
         }},
        json::string_field("active_profile_id", false, s.active_profile_id),
    };
    const json::StructLayout layout{"struct Shadow"};
    KELO_TRY(json::read_struct(c, layout, fields));
    return shadow;
}

namespace settings_json {

// The order of the assignments is the order of the keys in the text, since ordered_json keeps
// insertion order. The older `meetings` section has no place in Settings and is therefore not
// written; its content survives a save only if normalisation has taken it over first.
nlohmann::ordered_json to_json(const Settings& s) {
    // Mirror of read_stash: unit variants become a bare string, a custom shortcut becomes an
    // object such as {"custom": "Cmd+Shift+S"}.
    auto stash = [](const StashHotkey& h) -> nlohmann::ordered_json {
        switch (h.kind) {
            case StashHotkey::Kind::FollowBase:
                return "follow_base";
            case StashHotkey::Kind::Cleared:
                return "cleared";
            case StashHotkey::Kind::Custom: {
                nlohmann::ordered_json o;
                o["custom"] = h.accelerator;
                return o;
            }
        }
        // Reached only if `kind` holds a value outside the three enumerators.
        return nullptr;
    };
    // Mirror of read_unit_or_text. A present but empty text is written as an object, not as the
    // unit name, so the distinction survives a round trip.
    auto unit_or_text = [](const std::optional<std::string>& text, const char* unit,
                           const char* with_text) -> nlohmann::ordered_json {
        if (!text) return unit;
        nlohmann::ordered_json o;
        o[with_text] = *text;
        return o;
    };
    nlohmann::ordered_json out;
    out["hotkey_toggle"] = s.hotkey_toggle;
    out["hotkey_toggle_stash"] = stash(s.hotkey_toggle_stash);
    out["hotkey_push_to_talk"] = s.hotkey_push_to_talk;
    out["hotkey_push_to_talk_stash"] = stash(s.hotkey_push_to_talk_stash);
    out["default_mode"] = kModeNames[static_cast<int>(s.default_mode)];
    out["input_device"] = unit_or_text(s.input_device.named, "system_default", "named");
    out["model"] = s.model;
    out["language"] = unit_or_text(s.language.specific, "auto", "specific");
    nlohmann::ordered_json filler;
    filler["enabled"] = s.filler.enabled;
    filler["words"] = s.filler.words;
    out["filler"] = std::move(filler);
    out["paste_at_cursor"] = s.paste_at_cursor;
    out["capture_only"] = s.capture_only;
    // An unset limit is written as null, so the key is present either way. Both branches are
    // spelled as JSON values because the conditional needs one common type.
    out["auto_stop_silence_ms"] = s.auto_stop_silence_ms ? nlohmann::ordered_json(*s.auto_stop_silence_ms)
                                                         : nlohmann::ordered_json(nullptr);
    out["always_on_microphone"] = s.always_on_microphone;
    out["vault"] = to_json(s.vault);
    out["captures"] = to_json(s.captures);
    out["launch_at_login"] = s.launch_at_login;
    out["setup_finished"] = s.setup_finished;
    out["theme"] = kThemeNames[static_cast<int>(s.theme)];
    out["interface_zoom"] = s.interface_zoom;
    out["live_transcription"] = s.live_transcription;
    // Created as an array explicitly, because a default-constructed JSON value is null and an
    // empty profile list would be written as null instead of [].
    auto profiles = nlohmann::ordered_json::array();
    for (const auto& p : s.profiles) profiles.push_back(to_json(p));
    out["profiles"] = std::move(profiles);
    out["active_profile_id"] = s.active_profile_id;
    return out;
}

namespace {

// Looks at the chosen library folder alone; a record without one passes. Both text writers call it
// before building any JSON, so a bad path comes back as an invalid_argument error and no text is
// produced.
Result<void> check_writable(const Settings& s) {
    if (s.vault.location.chosen && !text::is_valid_utf8(*s.vault.location.chosen))
        return fail(ErrorKind::invalid_argument, "path contains invalid UTF-8 characters");
    return {};
}

}  // namespace

Result<std::string> to_pretty_text(const Settings& s) {
    KELO_TRY(check_writable(s));
    return json::dump_pretty(to_json(s));
}

// Shares the guard and to_json() with the pretty form, so both accept the same records and differ
// only in layout.
Result<std::string> to_compact_text(const Settings& s) {
    KELO_TRY(check_writable(s));
    return json::dump_compact(to_json(s));
}

// Returns the reading form, with any `meetings` section still separate and the profile list
// possibly empty.
Read<Shadow> read_document(std::string_view text) {
    return json::read_text<Shadow>(text, [](Cursor& c) { return Settings::read_json(c); });
}

}  // namespace settings_json
}  // namespace kelo
