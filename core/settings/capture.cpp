// Capture profiles: built-ins, rules, readers and writers.
#include "core/settings/capture.h"

#include "core/text/unicode.h"
#include "core/util/try.h"

namespace kelo {

using json::Cursor;
using json::Field;
using json::Read;
using json::Status;

namespace {

// Defines the rules for capture profiles and converts the profiles and their settings to and from
// JSON. The readers nest: settings read profiles, profiles read sources, trigger and policy, and
// each fills a local object through a table of fields that write into it by reference. The readers
// check shape and names only; validate checks one profile and check_trigger_claims compares
// profiles with each other, and callers have to run both themselves. The to_json functions write
// the same member names the readers accept, using the name tables shared by both directions.
constexpr std::string_view kSourceNames[] = {"microphone", "system_output"};
// Each table must follow the declaration order of its enum: name_of indexes it by the enum's
// value, and read_unit_enum casts the matched index back. Reordering one side alone would silently
// change the meaning of stored documents.
constexpr std::string_view kQualityNames[] = {"voice", "high_fidelity", "lossless"};
constexpr std::string_view kPolicyNames[] = {"ask", "auto_record", "ignore"};

// Text made only of whitespace counts as empty, so an id or name of spaces fails validation.
bool blank(const std::string& s) {
    return text::trim(s).empty();
}

std::unexpected<CoreError> invalid(std::string message) {
    return std::unexpected(CoreError::invalid_settings(std::move(message)));
}

}  // namespace

// There is no bounds check, so the value must be a declared enumerator. The same holds for the two
// overloads below.
std::string_view name_of(CaptureSource v) {
    return kSourceNames[static_cast<int>(v)];
}
std::string_view name_of(ArchiveQuality v) {
    return kQualityNames[static_cast<int>(v)];
}
std::string_view name_of(ClientPolicy v) {
    return kPolicyNames[static_cast<int>(v)];
}

std::vector<CaptureProfile> CaptureProfile::builtins() {
    CaptureProfile mic;
    // restore_builtin_profiles recognises a built-in by its id alone, so changing an id here would
    // make it append a second profile beside the stored one.
    mic.id = "microphone";
    mic.name = "Microphone";
    mic.sources = {ProfileSource{CaptureSource::Microphone, {}, {}, {}}};
    CaptureProfile both;
    both.id = "microphone-system-audio";
    both.name = "Microphone + system audio";
    both.sources = {ProfileSource{CaptureSource::Microphone, {}, {}, {}},
                    ProfileSource{CaptureSource::SystemOutput, {}, {}, {}}};
    // With no clients, this trigger claims no app and cannot clash in check_trigger_claims. It
    // still counts as detected, so default_profile prefers a manual profile when no last used one
    // is found.
    both.trigger = DetectedTrigger{{}, ClientPolicy::Ignore, 30000};
    return {mic, both};
}

// Checks run in order and stop at the first failure, so the message names one problem even when
// there are several. The name is checked before it is quoted in the later messages.
Expected<void, CoreError> CaptureProfile::validate() const {
    if (blank(id)) return invalid("a capture profile id must not be empty");
    if (blank(name)) return invalid("a capture profile name must not be empty");
    const std::string q = "'" + name + "'";
    if (sources.empty()) return invalid(q + " must record at least one source");
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const ProfileSource& s = sources[i];
        // Comparing with later entries only visits each pair once. As there are two kinds of
        // source, a valid profile has one or two entries.
        for (std::size_t j = i + 1; j < sources.size(); ++j)
            if (sources[j].source == s.source)
                return invalid(q + " lists " + std::string(name_of(s.source)) + " twice");
        // Presence is what counts: an empty device string on the system output is rejected too.
        if (s.source == CaptureSource::SystemOutput && s.device)
            return invalid(q + " gives system_output an input device, which only the microphone has");
        if (s.source == CaptureSource::Microphone && s.quality)
            return invalid(q + " gives microphone an archive quality, which only the system output has");
    }
    if (const DetectedTrigger* d = trigger.detected()) {
        // Both limits are allowed: 5000 passes and 4999 fails. This applies to detected triggers
        // only, as a manual one has no delay.
        if (d->stop_after_ms < 5000 || d->stop_after_ms > 600000)
            return invalid(q + " must wait between 5000 and 600000 ms of silence before it stops");
        for (std::size_t i = 0; i < d->clients.size(); ++i) {
            const WatchedClient& c = d->clients[i];
            if (blank(c.id)) return invalid(q + " lists a trigger app with no id");
            // Ids are compared exactly, including case, and the policy plays no part: an app
            // listed once as "ask" and once as "ignore" is still a duplicate within one profile.
            for (std::size_t j = i + 1; j < d->clients.size(); ++j)
                if (d->clients[j].id == c.id)
                    return invalid(q + " lists the trigger app '" + c.id + "' twice");
        }
    }
    return {};
}

// Compares each pair of detected profiles once and reports the first app claimed by both.
// Duplicates inside one profile are left to validate.
Expected<void, CoreError> CaptureSettings::check_trigger_claims(const std::vector<CaptureProfile>& profiles) {
    for (std::size_t a = 0; a < profiles.size(); ++a) {
        const DetectedTrigger* first = profiles[a].trigger.detected();
        if (!first) continue;
        for (std::size_t b = a + 1; b < profiles.size(); ++b) {
            const DetectedTrigger* second = profiles[b].trigger.detected();
            if (!second) continue;
            for (const WatchedClient& x : first->clients) {
                // An ignored app is no claim. If one profile has an app as "auto_record" and
                // another has it as "ignore", both may stand; "ask" against "auto_record" is a
                // clash.
                if (x.policy == ClientPolicy::Ignore) continue;
                for (const WatchedClient& y : second->clients) {
                    if (y.policy == ClientPolicy::Ignore || y.id != x.id) continue;
                    return invalid("'" + profiles[a].name + "' and '" + profiles[b].name + "' both name '" +
                                   x.id + "' in their triggers: only one capture profile can claim an app");
                }
            }
        }
    }
    return {};
}

const CaptureProfile* CaptureSettings::default_profile() const {
    // A last id that matches no profile falls through to the manual search instead of giving null.
    if (last_profile_id)
        for (const CaptureProfile& p : profiles)
            if (p.id == *last_profile_id) return &p;
    for (const CaptureProfile& p : profiles)
        if (!p.trigger.is_detected()) return &p;
    return profiles.empty() ? nullptr : &profiles.front();
}

void CaptureSettings::restore_builtin_profiles(std::vector<CaptureProfile>& profiles) {
    // The loop keeps the temporary list from builtins() alive until it ends, so its elements can
    // be moved from.
    for (CaptureProfile& builtin : CaptureProfile::builtins()) {
        bool present = false;
        // A stored profile with a built-in's id counts as present whatever else it contains, so
        // edits to it are kept.
        for (const CaptureProfile& p : profiles) present = present || p.id == builtin.id;
        if (present) continue;
        // The profile is appended before the check because check_trigger_claims works on a whole
        // list. On failure, back() is still the profile just added, and only its trigger is
        // replaced.
        profiles.push_back(std::move(builtin));
        if (!check_trigger_claims(profiles)) profiles.back().trigger = ManualTrigger{};
    }
}

void CaptureProfile::write_json(const std::vector<CaptureProfile>& profiles, std::string& out) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : profiles) list.push_back(settings_json::to_json(p));
    out += json::dump_compact(list);
}

namespace settings_json {
namespace {

// The index of the matched name becomes the enum value, which is why the table has to cover the
// enumerators in order from zero.
template <class E, std::size_t N>
Read<E> read_unit_enum(Cursor& c, const std::string_view (&names)[N]) {
    json::Variant variants[N];
    for (std::size_t i = 0; i < N; ++i) variants[i] = {names[i], json::VariantKind::Unit};
    KELO_TRY_ASSIGN(auto i, json::read_enum(c, variants));
    return static_cast<E>(i);
}

// The returned field keeps a reference to out, so out must outlive the field and the read that
// uses it. One helper serves both a client's "policy" and a trigger's "others".
Field policy_field(std::string_view name, bool required, ClientPolicy& out) {
    return {name, required, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto v, read_unit_enum<ClientPolicy>(c, kPolicyNames));
                out = v;
                return {};
            }};
}

Read<std::vector<WatchedClient>> read_clients(Cursor& c) {
    std::vector<WatchedClient> out;
    auto s = json::read_seq(c, [&](Cursor& c) -> Status {
        // The client and its field table are built anew for each element: the fields write into
        // this one object, and a shared one would carry values over from the element before.
        WatchedClient w;
        const Field f[] = {json::string_field("id", true, w.id), policy_field("policy", true, w.policy)};
        const json::StructLayout layout{"struct WatchedClient", "struct WatchedClient with 2 elements"};
        KELO_TRY(json::read_struct(c, layout, f));
        out.push_back(std::move(w));
        return {};
    });
    KELO_TRY(s);
    return out;
}

Field clients_field(std::vector<WatchedClient>& out) {
    return {"clients", false, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto v, read_clients(c));
                out = std::move(v);
                return {};
            }};
}

Read<std::vector<ProfileSource>> read_sources(Cursor& c) {
    std::vector<ProfileSource> out;
    auto s = json::read_seq(c, [&](Cursor& c) -> Status {
        ProfileSource src;
        const Field f[] = {
            {"source", true,
             [&src](Cursor& c) -> Status {
                 KELO_TRY_ASSIGN(auto v, read_unit_enum<CaptureSource>(c, kSourceNames));
                 src.source = v;
                 return {};
             }},
            json::optional_string_field("label", src.label),
            json::optional_string_field("device", src.device),
            {"quality", false,
             [&src](Cursor& c) -> Status {
                 // Null has to be taken before the name is read, since it is not among the quality
                 // names. It leaves the quality unset, the same result as an absent member.
                 KELO_TRY_ASSIGN(auto null, json::take_null(c));
                 if (null) {
                     src.quality.reset();
                     return {};
                 }
                 KELO_TRY_ASSIGN(auto v, read_unit_enum<ArchiveQuality>(c, kQualityNames));
                 src.quality = v;
                 return {};
             }},
        };
        const json::StructLayout layout{"struct ProfileSource", "struct ProfileSource with 4 elements"};
        KELO_TRY(json::read_struct(c, layout, f));
        out.push_back(std::move(src));
        return {};
    });
    KELO_TRY(s);
    return out;
}

Read<ProfileTrigger> read_trigger(Cursor& c) {
    constexpr json::Variant variants[] = {{"manual", json::VariantKind::Unit},
                                          {"detected", json::VariantKind::Struct}};
    // A default ProfileTrigger holds the manual alternative, so "manual" needs no further work.
    // Only "detected" has a body, which is why the callback ignores the variant index.
    ProfileTrigger trigger;
    auto i = json::read_enum(c, variants, [&](Cursor& c, std::size_t) -> Status {
        // The three members are optional and keep the defaults of DetectedTrigger when absent. An
        // empty "detected" body therefore means no clients, others "ask" and a delay of 30000 ms.
        DetectedTrigger d;
        const Field f[] = {clients_field(d.clients),
                           policy_field("others", false, d.others),
                           {"stop_after_ms", false, [&d](Cursor& c) -> Status {
                                KELO_TRY_ASSIGN(auto v, json::read_u32(c));
                                // A 32-bit value is stored as it comes; the 5000 to 600000 limits
                                // are applied by validate.
                                d.stop_after_ms = v;
                                return {};
                            }}};
        const json::StructLayout layout{"struct variant ProfileTrigger::Detected", "", false,
                                        "struct variant"};
        KELO_TRY(json::read_struct(c, layout, f));
        trigger = std::move(d);
        return {};
    });
    KELO_TRY(i);
    return trigger;
}

// Both members are optional, so an empty object gives a policy that transcribes on stop and names
// no processing profile.
Read<CapturePolicy> read_policy(Cursor& c) {
    CapturePolicy p;
    const Field f[] = {{"transcribe_on_stop", false,
                        [&p](Cursor& c) -> Status {
                            KELO_TRY_ASSIGN(auto v, json::read_bool(c));
                            p.transcribe_on_stop = v;
                            return {};
                        }},
                       json::optional_string_field("processing_profile_id", p.processing_profile_id)};
    const json::StructLayout layout{"struct CapturePolicy"};
    KELO_TRY(json::read_struct(c, layout, f));
    return p;
}

Read<LegacyCallDetection> read_detection(Cursor& c) {
    LegacyCallDetection d;
    // The delay stays optional here, so an older document that gave none can be told from one that
    // gave 30000.
    const Field f[] = {clients_field(d.clients), json::optional_u32_field("stop_after_ms", d.stop_after_ms)};
    const json::StructLayout layout{"struct LegacyCallDetection"};
    KELO_TRY(json::read_struct(c, layout, f));
    return d;
}

// Only id, name and sources are required. Without "trigger" the profile is manual, and without
// "policy" it keeps the CapturePolicy defaults.
Read<CaptureProfile> read_capture_profile(Cursor& c) {
    CaptureProfile p;
    p.sources.clear();
    const Field f[] = {
        json::string_field("id", true, p.id),
        json::string_field("name", true, p.name),
        {"sources", true,
         [&p](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_sources(c));
             p.sources = std::move(v);
             return {};
         }},
        {"trigger", false,
         [&p](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_trigger(c));
             p.trigger = std::move(v);
             return {};
         }},
        {"policy", false,
         [&p](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_policy(c));
             p.policy = std::move(v);
             return {};
         }},
    };
    const json::StructLayout layout{"struct CaptureProfile", "struct CaptureProfile with 5 elements"};
    KELO_TRY(json::read_struct(c, layout, f));
    return p;
}

nlohmann::ordered_json clients_json(const std::vector<WatchedClient>& clients) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& w : clients) {
        nlohmann::ordered_json c;
        c["id"] = w.id;
        c["policy"] = name_of(w.policy);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

Read<std::vector<CaptureProfile>> read_capture_profiles(Cursor& c) {
    std::vector<CaptureProfile> out;
    auto s = json::read_seq(c, [&](Cursor& c) -> Status {
        KELO_TRY_ASSIGN(auto p, read_capture_profile(c));
        out.push_back(std::move(p));
        return {};
    });
    KELO_TRY(s);
    return out;
}

Read<CaptureSettings> read_capture_settings(Cursor& c) {
    // A new CaptureSettings already holds the built-in profiles. A document without "profiles"
    // keeps them, while one with an empty array replaces them with an empty list.
    CaptureSettings cs;
    const Field f[] = {
        {"detection", false,
         [&cs](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_detection(c));
             cs.detection = std::move(v);
             return {};
         }},
        {"profiles", false,
         [&cs](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_capture_profiles(c));
             cs.profiles = std::move(v);
             return {};
         }},
        json::optional_string_field("last_profile_id", cs.last_profile_id),
    };
    const json::StructLayout layout{"struct CaptureSettings"};
    KELO_TRY(json::read_struct(c, layout, f));
    return cs;
}

nlohmann::ordered_json to_json(const CaptureProfile& p) {
    nlohmann::ordered_json out;
    out["id"] = p.id;
    out["name"] = p.name;
    auto sources = nlohmann::ordered_json::array();
    for (const auto& s : p.sources) {
        nlohmann::ordered_json src;
        src["source"] = name_of(s.source);
        src["label"] = json::optional_text(s.label);
        src["device"] = json::optional_text(s.device);
        // An unset quality is left out altogether, whereas label and device are written for each
        // source.
        if (s.quality) src["quality"] = name_of(*s.quality);
        sources.push_back(std::move(src));
    }
    out["sources"] = std::move(sources);
    if (const DetectedTrigger* d = p.trigger.detected()) {
        nlohmann::ordered_json body;
        body["clients"] = clients_json(d->clients);
        body["others"] = name_of(d->others);
        body["stop_after_ms"] = d->stop_after_ms;
        nlohmann::ordered_json t;
        // The trigger takes the two shapes read_trigger accepts: an object whose single key is
        // "detected", or the bare string "manual".
        t["detected"] = std::move(body);
        out["trigger"] = std::move(t);
    } else {
        out["trigger"] = "manual";
    }
    nlohmann::ordered_json policy;
    policy["transcribe_on_stop"] = p.policy.transcribe_on_stop;
    policy["processing_profile_id"] = json::optional_text(p.policy.processing_profile_id);
    out["policy"] = std::move(policy);
    return out;
}

nlohmann::ordered_json to_json(const CaptureSettings& cs) {
    nlohmann::ordered_json out;
    auto list = nlohmann::ordered_json::array();
    // List order is kept because default_profile depends on it when it picks the first manual
    // profile.
    for (const auto& p : cs.profiles) list.push_back(to_json(p));
    out["profiles"] = std::move(list);
    out["last_profile_id"] = json::optional_text(cs.last_profile_id);
    return out;
}

}  // namespace settings_json
}  // namespace kelo
