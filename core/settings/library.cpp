// Library settings and the retention policy's forms, newest first: the
// version 2 object, the older transcripts/audio axes, a bare pair of rules,
// and a single rule for everything.
#include "core/settings/library.h"

#include <limits>

#include "core/util/error.h"
#include "core/util/try.h"

namespace kelo {

using json::Content;
using json::Cursor;
using json::Field;
using json::Read;
using json::Status;

// Reads retention policies in several shapes and writes them back in one, together with the vault
// settings that contain them. read_retention_policy captures the whole JSON value as a Content
// tree, and policy_from_content tries the form readers on it in a fixed order, taking the first
// that matches. from_json_value goes through the same reader, so both entry points accept the same
// forms. The to_json functions write version 2 only. The first-launch policy limits audio to 30
// days and leaves the other members at their defaults.
RetentionPolicy RetentionPolicy::first_launch() {
    RetentionPolicy p;
    p.audio = {RetentionValue::days(30), RetentionValue::days(30)};
    return p;
}

namespace {

using Kind = Content::Kind;

// Each reader below tries one form; nullopt means the form does not match.

std::optional<std::uint64_t> integer(const Content& c) {
    // A non-negative number may arrive as signed or unsigned, and both are accepted. Negative
    // numbers and other kinds do not match.
    if (c.kind == Kind::Unsigned) return c.u;
    if (c.kind == Kind::Signed && c.i >= 0) return static_cast<std::uint64_t>(c.i);
    return std::nullopt;
}

// Accepts a bare name such as "forever", the same name as a single key with null, or a single
// count such as {"days": 30}.
std::optional<RetentionValue> value_form(const Content& c) {
    using K = RetentionValue::Kind;
    static const std::pair<std::string_view, K> units[] = {{"never", K::Never},
                                                           {"follow_item", K::FollowItem},
                                                           {"forever", K::Forever},
                                                           {"starred_only", K::StarredOnly}};
    if (c.kind == Kind::String) {
        for (const auto& [name, kind] : units)
            if (c.s == name) return RetentionValue{kind, 0};
        return std::nullopt;
    }
    if (c.kind != Kind::Map || c.map.size() != 1) return std::nullopt;
    const auto& [name, value] = c.map.front();
    for (const auto& [unit, kind] : units)
        if (name == unit)
            return value.kind == Kind::Null ? std::optional(RetentionValue{kind, 0}) : std::nullopt;
    if (name != "days" && name != "count") return std::nullopt;
    auto n = integer(value);
    // A number above 4294967295 is refused here, because the cast below would otherwise wrap it to
    // a much smaller limit.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return RetentionValue{name == "days" ? K::Days : K::Count, static_cast<std::uint32_t>(*n)};
}

// The members of an object matched against `names` (each at most once, no
// others), or the elements of an array of at most `max_elements`, in order.
// Gives one slot per name, empty where absent.
std::optional<std::vector<const Content*>> members(const Content& c,
                                                   std::initializer_list<std::string_view> names,
                                                   std::size_t min_elements, std::size_t max_elements) {
    // The slots point into c, so they are usable only while c lives.
    std::vector<const Content*> slots(names.size(), nullptr);
    if (c.kind == Kind::Map) {
        for (const auto& [key, value] : c.map) {
            std::size_t i = 0;
            for (auto n : names) {
                if (n == key) break;
                ++i;
            }
            // Refusing unknown and repeated keys is what keeps the forms apart: {"days": 30} fails
            // as a pair of rules and can go on to value_form.
            if (i == names.size() || slots[i]) return std::nullopt;
            slots[i] = &value;
        }
        return slots;
    }
    if (c.kind == Kind::Seq) {
        // The element limits apply to arrays only; for objects the caller checks which slots are
        // empty. max_elements must not exceed the number of names, or the loop below would write
        // past the slots.
        if (c.seq.size() < min_elements || c.seq.size() > max_elements) return std::nullopt;
        for (std::size_t i = 0; i < c.seq.size(); ++i) slots[i] = &c.seq[i];
        return slots;
    }
    return std::nullopt;
}

// A pair of rules; a missing or null dictations rule is forever and a
// missing or null captures rule follows the dictations rule.
std::optional<Stored> stored_form(const Content& c) {
    auto m = members(c, {"dictations", "captures"}, 0, 2);
    if (!m) return std::nullopt;
    std::optional<RetentionValue> rules[2];
    for (int i = 0; i < 2; ++i) {
        const Content* v = (*m)[i];
        // Null is treated like an absent rule, but a rule that is present and unreadable rejects
        // the whole pair.
        if (!v || v->kind == Kind::Null) continue;
        rules[i] = value_form(*v);
        if (!rules[i]) return std::nullopt;
    }
    const RetentionValue d = rules[0].value_or(RetentionValue::forever());
    // ["never"] gives never for both, and [null, {"days": 7}] gives forever for dictations and 7
    // days for captures.
    return Stored{d, rules[1].value_or(d)};
}

std::optional<RetentionCoupling> coupling_form(const Content& c) {
    auto m = members(c, {"dictations", "captures"}, 0, 2);
    if (!m) return std::nullopt;
    bool flags[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        const Content* v = (*m)[i];
        if (!v) continue;
        // Null is refused here, unlike in stored_form; only an absent flag counts as false.
        if (v->kind != Kind::Bool) return std::nullopt;
        flags[i] = v->b;
    }
    return RetentionCoupling{flags[0], flags[1]};
}

// For audio, forever is turned into following the item, so the recording does not outlast its text
// by rule. Other rules pass through unchanged.
RetentionValue audio_rule(RetentionValue v) {
    return v.kind == RetentionValue::Kind::Forever ? RetentionValue::follow_item() : v;
}

Stored audio_rules(Stored s) {
    return {audio_rule(s.dictations), audio_rule(s.captures)};
}

// Carries the version beside the policy so that policy_from_content can tell an unsupported
// version from a shape that did not match.
struct Versioned {
    std::uint64_t version = 0;
    RetentionPolicy policy;
};

std::optional<Versioned> versioned_form(const Content& c) {
    auto m = members(c, {"version", "transcripts", "audio", "audio_coupled_to_text"}, 3, 4);
    if (!m) return std::nullopt;
    const auto& s = *m;
    if (!s[0] || !s[1] || !s[2]) return std::nullopt;
    auto version = integer(*s[0]);
    // A version of 3 still matches and gets the "unsupported" message; 256 does not match at all
    // and ends in the general error.
    if (!version || *version > 255) return std::nullopt;
    auto transcripts = stored_form(*s[1]);
    auto audio = stored_form(*s[2]);
    if (!transcripts || !audio) return std::nullopt;
    RetentionCoupling coupling;
    if (s[3]) {
        auto cf = coupling_form(*s[3]);
        if (!cf) return std::nullopt;
        coupling = *cf;
    }
    return Versioned{*version, RetentionPolicy{*transcripts, audio_rules(*audio), coupling}};
}

std::optional<RetentionPolicy> legacy_axes_form(const Content& c) {
    if (c.kind == Kind::Seq && c.seq.size() != 2) return std::nullopt;
    auto m = members(c, {"transcripts", "audio"}, 2, 2);
    if (!m) return std::nullopt;
    std::optional<Stored> axes[2];
    for (int i = 0; i < 2; ++i) {
        const Content* v = (*m)[i];
        // A missing or null axis keeps the default policy's rules for that axis.
        if (!v || v->kind == Kind::Null) continue;
        axes[i] = stored_form(*v);
        if (!axes[i]) return std::nullopt;
    }
    RetentionPolicy p;
    if (axes[0]) p.transcripts = *axes[0];
    if (axes[1]) {
        p.audio = audio_rules(*axes[1]);
        // Coupling is switched on only when the older document gave an audio axis; otherwise the
        // default coupling stays.
        p.audio_coupled_to_text = {true, true};
    }
    return p;
}

Result<RetentionPolicy> policy_from_content(const Content& c) {
    if (auto v = versioned_form(c)) {
        // A matched form with another version fails at once instead of being tried as an older
        // form.
        if (v->version != 2)
            return fail(ErrorKind::invalid_argument,
                        "unsupported retention policy version " + std::to_string(v->version));
        return v->policy;
    }
    // This must come before stored_form, because {} and [null, null] match both. Here they leave
    // the policy at its defaults, whereas stored_form would set the transcripts to forever.
    if (auto p = legacy_axes_form(c)) return *p;
    RetentionPolicy p;
    if (auto s = stored_form(c)) {
        p.transcripts = *s;
        return p;
    }
    if (auto v = value_form(c)) {
        // A single rule covers the transcripts of dictations and captures; audio keeps its
        // defaults, as it does for a bare pair.
        p.transcripts = {*v, *v};
        return p;
    }
    return fail(ErrorKind::invalid_argument, "data did not match any variant of untagged enum Shadow");
}

}  // namespace

Result<RetentionPolicy> RetentionPolicy::from_json_value(const nlohmann::json& v) {
    const json::Document doc = json::Document::from_value(v);
    // The cursor gives access to doc while reading, so doc is a named local that outlives it.
    Cursor c(doc);
    auto p = settings_json::read_retention_policy(c);
    if (!p) return fail(ErrorKind::invalid_argument, p.error().display());
    return *p;
}

namespace settings_json {

Read<RetentionPolicy> read_retention_policy(Cursor& c) {
    // The whole value is taken first so that each form can be tried on it.
    KELO_TRY_ASSIGN(auto r, c.capture_value());
    auto p = policy_from_content(json::to_content(c.document(), r));
    if (!p) return json::fail(p.error().message());
    return *p;
}

Read<VaultSettings> read_vault_settings(Cursor& c) {
    VaultSettings v;
    const Field f[] = {
        json::bool_field("enabled", false, v.enabled),
        {"retention", false,
         [&v](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto p, read_retention_policy(c));
             v.retention = p;
             return {};
         }},
        {"location", false,
         [&v](Cursor& c) -> Status {
             constexpr json::Variant variants[] = {{"app_data", json::VariantKind::Unit},
                                                   {"chosen", json::VariantKind::Newtype}};
             // Only the "chosen" variant carries a string. For "app_data" this stays empty, and
             // the assignment below then clears the location.
             std::optional<std::string> chosen;
             auto i = json::read_enum(c, variants, [&](Cursor& c, std::size_t) -> Status {
                 KELO_TRY_ASSIGN(auto s, json::read_string(c));
                 chosen = std::move(s);
                 return {};
             });
             KELO_TRY(i);
             v.location.chosen = std::move(chosen);
             return {};
         }},
    };
    const json::StructLayout layout{"struct VaultSettings"};
    KELO_TRY(json::read_struct(c, layout, f));
    return v;
}

nlohmann::ordered_json to_json(const RetentionValue& v) {
    using K = RetentionValue::Kind;
    switch (v.kind) {
        case K::Never:
            return "never";
        case K::FollowItem:
            return "follow_item";
        case K::Forever:
            return "forever";
        case K::StarredOnly:
            return "starred_only";
        case K::Days:
            // The nested braces build an object with one key, so 30 days is written as {"days":
            // 30}, which value_form reads back. The number n is written for days and counts only.
            return nlohmann::ordered_json{{"days", v.n}};
        case K::Count:
            return nlohmann::ordered_json{{"count", v.n}};
    }
    return nullptr;
}

namespace {

// Both rules are written even when equal, so reading them back does not rely on captures falling
// back to dictations.
nlohmann::ordered_json pair_json(const Stored& s) {
    nlohmann::ordered_json out;
    out["dictations"] = to_json(s.dictations);
    out["captures"] = to_json(s.captures);
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const RetentionPolicy& p) {
    nlohmann::ordered_json out;
    // policy_from_content accepts just this number, so the two must change together.
    out["version"] = 2;
    out["transcripts"] = pair_json(p.transcripts);
    out["audio"] = pair_json(p.audio);
    nlohmann::ordered_json coupling;
    coupling["dictations"] = p.audio_coupled_to_text.dictations;
    coupling["captures"] = p.audio_coupled_to_text.captures;
    out["audio_coupled_to_text"] = std::move(coupling);
    return out;
}

nlohmann::ordered_json to_json(const VaultSettings& v) {
    nlohmann::ordered_json out;
    out["enabled"] = v.enabled;
    out["retention"] = to_json(v.retention);
    if (v.location.chosen) {
        nlohmann::ordered_json loc;
        loc["chosen"] = *v.location.chosen;
        out["location"] = std::move(loc);
    } else {
        out["location"] = "app_data";
    }
    return out;
}

}  // namespace settings_json
}  // namespace kelo
