// Profiles and stages: defaults, complete chains, readers and writers.
#include "core/settings/profile.h"

#include "core/text/unicode.h"
#include "core/util/error.h"
#include "core/util/try.h"

namespace kelo {

using json::Cursor;
using json::Field;
using json::Read;
using json::Status;

Profile Profile::default_profile(const std::string& model, const FillerSettings& filler) {
    Profile p;
    p.id = "default";
    p.name = "Default";
    p.audio_chain = {AudioStage::HighPass{true, 80.0f}, AudioStage::Normalize{true, -20.0f, -50.0f}};
    p.model = model;
    // The filler words pass through the same migration that upgrade_default_profile applies, so a
    // fresh default profile and an upgraded one treat an old word list alike.
    p.text_chain = {TextStage::Artifacts{true},
                    TextStage::Filler{filler.enabled, FillerSettings::migrate_words(filler.words)},
                    TextStage::Redundancy{true}};
    return p;
}

std::optional<std::string> Profile::read_prompt(std::optional<std::string> prompt) {
    if (!prompt) return std::nullopt;
    // The trimmed view points into the parameter, so the result has to be a new string. "  hi "
    // gives "hi", and a prompt of spaces alone gives no prompt at all.
    const std::string_view trimmed = text::trim(*prompt);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

namespace {

// Builds a chain by walking the alternatives of Kind in declaration order instead of the stored
// order, so the result has exactly one stage per alternative. For kinds A, B and C, a stored chain
// C1, A1, C2 becomes A1, a default B, C1.
template <class Chain, class Kind, std::size_t... I>
Chain complete(const Chain& stored, std::index_sequence<I...>) {
    Chain out;
    auto pick = [&](auto tag) {
        using K = decltype(tag);
        // The first match wins, and later stages of the same kind do not reach the result.
        for (const auto& s : stored)
            if (std::holds_alternative<K>(s.kind)) return typename Chain::value_type(std::get<K>(s.kind));
        return typename Chain::value_type(K{});
    };
    (out.push_back(pick(std::variant_alternative_t<I, Kind>{})), ...);
    return out;
}

}  // namespace

// Works on a copy, so the stored profile keeps its own chains. The index sequences take their
// length from the variants, so a kind added to a variant is picked up without a change here.
Profile Profile::with_complete_chains() const {
    Profile p = *this;
    p.audio_chain = complete<std::vector<AudioStage>, AudioStage::Kind>(
        audio_chain, std::make_index_sequence<std::variant_size_v<AudioStage::Kind>>{});
    p.text_chain = complete<std::vector<TextStage>, TextStage::Kind>(
        text_chain, std::make_index_sequence<std::variant_size_v<TextStage::Kind>>{});
    return p;
}

// Uses the same writer as the settings and takes the chains as they stand. A caller that wants
// every kind listed has to call with_complete_chains first.
std::string Profile::snapshot_json() const {
    return json::dump_compact(settings_json::to_json(*this));
}

namespace settings_json {
namespace {

// The returned reader holds a reference to the target, so the target must outlive the read_struct
// call that uses the field. The target is assigned only once the number has been read without an
// error.
Field f32_field(std::string_view name, float& out) {
    return {name, true, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto v, json::read_f32(c));
                out = v;
                return {};
            }};
}

// Has the same lifetime rule as f32_field. The new list replaces the old contents instead of being
// appended to them.
Field strings_field(std::string_view name, std::vector<std::string>& out) {
    return {name, true, [&out](Cursor& c) -> Status {
                KELO_TRY_ASSIGN(auto v, json::read_string_list(c));
                out = std::move(v);
                return {};
            }};
}

// The position of a name here is the index that read_audio_stage switches on: "noise_gate" is
// entry 2 and case 2 reads a NoiseGate. Table and switch must be reordered together.
constexpr json::Variant kAudioVariants[] = {
    {"high_pass", json::VariantKind::Struct},      {"normalize", json::VariantKind::Struct},
    {"noise_gate", json::VariantKind::Struct},     {"de_clip", json::VariantKind::Struct},
    {"noise_suppress", json::VariantKind::Struct},
};

// Paired by position with the switch in read_text_stage. Its default branch serves "vocabulary",
// entry 4, so a further name added here would be read as a vocabulary stage until it gets a case
// of its own.
constexpr json::Variant kTextVariants[] = {
    {"artifacts", json::VariantKind::Struct},  {"filler", json::VariantKind::Struct},
    {"redundancy", json::VariantKind::Struct}, {"find_replace", json::VariantKind::Struct},
    {"vocabulary", json::VariantKind::Struct},
};

json::StructLayout variant_layout(std::string_view expecting, std::string_view seq_expecting) {
    return json::StructLayout{expecting, seq_expecting, false, "struct variant"};
}

// Reads a list of rules in which each rule is a two-element array, find text first: ["teh", "the"]
// replaces "teh" with "the". The writer for text stages produces the same shape.
Read<std::vector<TextStage::Rule>> read_rules(Cursor& c) {
    std::vector<TextStage::Rule> rules;
    auto s = json::read_seq(c, [&](Cursor& c) -> Status {
        KELO_TRY_ASSIGN(auto p, c.peek_value());
        if (p->kind != json::EventKind::BeginArray)
            return std::unexpected(c.invalid_type(*p, "a tuple of size 2"));
        // The elements are counted while the cursor is still in front of the array. The total is
        // needed only for the check on surplus elements after the loop.
        const std::size_t n = c.count_children();
        c.begin_container();
        TextStage::Rule rule;
        // Pointers in array order let one loop fill both members, so element 0 goes to find and
        // element 1 to replace.
        std::string* parts[] = {&rule.find, &rule.replace};
        for (std::size_t i = 0; i < 2; ++i) {
            KELO_TRY_ASSIGN(auto more, c.has_next_element());
            // Here i is the number of elements already read, so ["a"] fails with "invalid length
            // 1, expected a tuple of size 2".
            if (!more)
                return json::fail("invalid length " + std::to_string(i) + ", expected a tuple of size 2");
            KELO_TRY_ASSIGN(auto v, json::read_string(c));
            *parts[i] = std::move(v);
        }
        // Surplus elements are reported only after the first two have been read as strings, so a
        // wrong type among those two is reported first. ["a", "b", "c"] fails with "invalid length
        // 3".
        if (n > 2)
            return json::fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        c.end_container();
        rules.push_back(std::move(rule));
        return {};
    });
    KELO_TRY(s);
    return rules;
}

// Reads one stage, whose name selects the struct to fill. Each case fills a local struct and
// assigns it to the stage only after read_struct has succeeded.
Read<TextStage> read_text_stage(Cursor& c) {
    TextStage stage;
    auto kind = json::read_enum(c, kTextVariants, [&](Cursor& c, std::size_t i) -> Status {
        // The text stages share one general description for error messages, whereas each audio
        // stage below passes its own type name and element count.
        const json::StructLayout layout = variant_layout("struct variant", "struct variant");
        switch (i) {
            case 0: {
                TextStage::Artifacts s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled)};
                KELO_TRY(json::read_struct(c, layout, f));
                stage = s;
                return {};
            }
            case 1: {
                TextStage::Filler s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled),
                                   strings_field("words", s.words)};
                KELO_TRY(json::read_struct(c, layout, f));
                stage = std::move(s);
                return {};
            }
            case 2: {
                TextStage::Redundancy s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled)};
                KELO_TRY(json::read_struct(c, layout, f));
                stage = s;
                return {};
            }
            case 3: {
                TextStage::FindReplace s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled),
                                   {"rules", true, [&s](Cursor& c) -> Status {
                                        // The rules need a reader of their own because each entry
                                        // is a pair and not a plain string, as the filler words
                                        // and vocabulary terms are.
                                        KELO_TRY_ASSIGN(auto v, read_rules(c));
                                        s.rules = std::move(v);
                                        return {};
                                    }}};
                KELO_TRY(json::read_struct(c, layout, f));
                stage = std::move(s);
                return {};
            }
            default: {
                TextStage::Vocabulary s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled),
                                   strings_field("terms", s.terms)};
                KELO_TRY(json::read_struct(c, layout, f));
                stage = std::move(s);
                return {};
            }
        }
    });
    KELO_TRY(kind);
    return stage;
}

// Matches only an object whose single member is "casing", whatever that member holds. An object
// with a second member is not skipped and goes to the stage reader like any other entry.
bool is_casing_entry(const nlohmann::json& v) {
    return v.is_object() && v.size() == 1 && v.contains("casing");
}

}  // namespace

// Reads an audio stage in the same way as read_text_stage does a text stage. Fields are tied to
// members of a local struct, so each read_struct call has to stay inside the case that owns the
// struct.
Read<AudioStage> read_audio_stage(Cursor& c) {
    AudioStage stage;
    auto kind = json::read_enum(c, kAudioVariants, [&](Cursor& c, std::size_t i) -> Status {
        switch (i) {
            case 0: {
                AudioStage::HighPass s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled),
                                   f32_field("cutoff_hz", s.cutoff_hz)};
                // The element count in the second text is written by hand and has to follow the
                // field list above it, here 2 for enabled and cutoff_hz.
                auto layout = variant_layout("struct variant AudioStage::HighPass",
                                             "struct variant AudioStage::HighPass with 2 elements");
                KELO_TRY(json::read_struct(c, layout, f));
                stage = s;
                return {};
            }
            case 1: {
                AudioStage::Normalize s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled),
                                   f32_field("target_dbfs", s.target_dbfs),
                                   f32_field("noise_floor_dbfs", s.noise_floor_dbfs)};
                auto layout = variant_layout("struct variant AudioStage::Normalize",
                                             "struct variant AudioStage::Normalize with 3 elements");
                KELO_TRY(json::read_struct(c, layout, f));
                stage = s;
                return {};
            }
            case 2: {
                AudioStage::NoiseGate s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled),
                                   f32_field("threshold_dbfs", s.threshold_dbfs)};
                auto layout = variant_layout("struct variant AudioStage::NoiseGate",
                                             "struct variant AudioStage::NoiseGate with 2 elements");
                KELO_TRY(json::read_struct(c, layout, f));
                stage = s;
                return {};
            }
            case 3: {
                AudioStage::DeClip s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled)};
                auto layout = variant_layout("struct variant AudioStage::DeClip",
                                             "struct variant AudioStage::DeClip with 1 element");
                KELO_TRY(json::read_struct(c, layout, f));
                stage = s;
                return {};
            }
            // Stands for index 4, "noise_suppress", the last entry of kAudioVariants.
            default: {
                AudioStage::NoiseSuppress s;
                const Field f[] = {json::bool_field("enabled", true, s.enabled)};
                auto layout = variant_layout("struct variant AudioStage::NoiseSuppress",
                                             "struct variant AudioStage::NoiseSuppress with 1 element");
                KELO_TRY(json::read_struct(c, layout, f));
                stage = s;
                return {};
            }
        }
    });
    KELO_TRY(kind);
    return stage;
}

Read<std::vector<TextStage>> read_text_chain(Cursor& c) {
    // The entries are taken as JSON values first (a repeated member keeps
    // its last value); entries of the retired "casing" kind are dropped.
    std::vector<nlohmann::json> entries;
    // The whole list is collected before any stage is interpreted, so an error from this pass is
    // reported ahead of a bad stage, even one that stands earlier in the list.
    auto s = json::read_seq(c, [&](Cursor& c) -> Status {
        KELO_TRY_ASSIGN(auto r, c.capture_value());
        entries.push_back(json::to_value(c.document(), r));
        return {};
    });
    KELO_TRY(s);
    std::vector<TextStage> chain;
    for (const auto& entry : entries) {
        // The check has to come before the stage reader, since "casing" is not among the names in
        // kTextVariants.
        if (is_casing_entry(entry)) continue;
        auto stage = text_stage_from_json_value(entry);
        // The value reader returns the general error type, so its message is wrapped in a JSON
        // error again to fit this function's return type. One bad entry fails the whole chain.
        if (!stage) return json::fail(stage.error().message());
        chain.push_back(std::move(*stage));
    }
    return chain;
}

// The fields write directly into a local profile, which is returned only when the whole object has
// been read. A failure therefore never hands back a half-filled profile.
Read<Profile> read_profile(Cursor& c) {
    Profile p;
    const Field fields[] = {
        json::string_field("id", true, p.id),
        json::string_field("name", true, p.name),
        {"audio_chain", true,
         [&p](Cursor& c) -> Status {
             // Audio stages are read straight from the cursor, with no detour through JSON values,
             // because no audio kind has to be filtered out.
             return json::read_seq(c, [&p](Cursor& c) -> Status {
                 KELO_TRY_ASSIGN(auto s, read_audio_stage(c));
                 p.audio_chain.push_back(s);
                 return {};
             });
         }},
        json::string_field("model", true, p.model),
        {"prompt", false,
         [&p](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, json::read_optional_string(c));
             // This step upholds the rule that a prompt is never blank or padded. The hotkey below
             // gets no such treatment and stays as read.
             p.prompt = Profile::read_prompt(std::move(v));
             return {};
         }},
        {"text_chain", true,
         [&p](Cursor& c) -> Status {
             KELO_TRY_ASSIGN(auto v, read_text_chain(c));
             p.text_chain = std::move(v);
             return {};
         }},
        json::optional_string_field("hotkey", p.hotkey),
    };
    // The 7 in the text matches the seven fields above and has to change with them.
    const json::StructLayout layout{"struct Profile", "struct Profile with 7 elements"};
    KELO_TRY(json::read_struct(c, layout, fields));
    return p;
}

// The list is all or nothing: an error in one profile is returned in place of the profiles read
// before it.
Read<std::vector<Profile>> read_profiles(Cursor& c) {
    std::vector<Profile> out;
    auto s = json::read_seq(c, [&](Cursor& c) -> Status {
        KELO_TRY_ASSIGN(auto p, read_profile(c));
        out.push_back(std::move(p));
        return {};
    });
    KELO_TRY(s);
    return out;
}

// Wraps the value in a document of its own so that the cursor-based stage reader can be reused.
// Failures come back as invalid_argument with the displayed form of the JSON error.
Result<TextStage> text_stage_from_json_value(const nlohmann::json& v) {
    const json::Document doc = json::Document::from_value(v);
    Cursor c(doc);
    auto s = read_text_stage(c);
    if (!s) return fail(ErrorKind::invalid_argument, s.error().display());
    return *s;
}

Result<TextStagePreview> text_stage_preview_from_json_value(const nlohmann::json& v) {
    const json::Document doc = json::Document::from_value(v);
    Cursor c(doc);
    TextStagePreview preview;
    const Field fields[] = {json::string_field("sample", true, preview.sample),
                            {"stage", true, [&preview](Cursor& c) -> Status {
                                 KELO_TRY_ASSIGN(auto s, read_text_stage(c));
                                 preview.stage = std::move(s);
                                 return {};
                             }}};
    const json::StructLayout layout{"struct TextStagePreview", "struct TextStagePreview with 2 elements"};
    if (auto s = json::read_struct(c, layout, fields); !s)
        return fail(ErrorKind::invalid_argument, s.error().display());
    return preview;
}

// Writes a stage as an object with one member, named after the kind: a high-pass stage becomes
// {"high_pass": {"enabled": ..., "cutoff_hz": ...}}. The name has to match an entry of
// kAudioVariants for the stage to be readable again.
nlohmann::ordered_json to_json(const AudioStage& stage) {
    nlohmann::ordered_json body;
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            body["enabled"] = s.enabled;
            // Kinds without a branch, de-clip and noise suppression, are written with "enabled"
            // alone. A new kind with more members needs a branch here, or those members are left
            // out without an error.
            if constexpr (std::is_same_v<S, AudioStage::HighPass>) {
                body["cutoff_hz"] = json::float_for_writing(s.cutoff_hz);
            } else if constexpr (std::is_same_v<S, AudioStage::Normalize>) {
                body["target_dbfs"] = json::float_for_writing(s.target_dbfs);
                body["noise_floor_dbfs"] = json::float_for_writing(s.noise_floor_dbfs);
            } else if constexpr (std::is_same_v<S, AudioStage::NoiseGate>) {
                body["threshold_dbfs"] = json::float_for_writing(s.threshold_dbfs);
            }
        },
        stage.kind);
    nlohmann::ordered_json out;
    out[std::string(stage.name())] = std::move(body);
    return out;
}

nlohmann::ordered_json to_json(const TextStage& stage) {
    nlohmann::ordered_json body;
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            body["enabled"] = s.enabled;
            if constexpr (std::is_same_v<S, TextStage::Filler>) {
                body["words"] = s.words;
            } else if constexpr (std::is_same_v<S, TextStage::FindReplace>) {
                auto rules = nlohmann::ordered_json::array();
                // Each rule is written as [find, replace], the order in which read_rules takes the
                // two elements.
                for (const auto& r : s.rules)
                    rules.push_back(nlohmann::ordered_json::array({r.find, r.replace}));
                body["rules"] = std::move(rules);
            } else if constexpr (std::is_same_v<S, TextStage::Vocabulary>) {
                body["terms"] = s.terms;
            }
        },
        stage.kind);
    nlohmann::ordered_json out;
    out[std::string(stage.name())] = std::move(body);
    return out;
}

nlohmann::ordered_json to_json(const Profile& p) {
    // The ordered type keeps members in the order of assignment, so moving a line below changes
    // the text of both the settings and the snapshot.
    nlohmann::ordered_json out;
    out["id"] = p.id;
    out["name"] = p.name;
    auto audio = nlohmann::ordered_json::array();
    for (const auto& s : p.audio_chain) audio.push_back(to_json(s));
    out["audio_chain"] = std::move(audio);
    out["model"] = p.model;
    // The member is written even when there is no prompt, and the same goes for the hotkey.
    out["prompt"] = json::optional_text(p.prompt);
    auto text = nlohmann::ordered_json::array();
    for (const auto& s : p.text_chain) text.push_back(to_json(s));
    out["text_chain"] = std::move(text);
    out["hotkey"] = json::optional_text(p.hotkey);
    return out;
}

}  // namespace settings_json
}  // namespace kelo
