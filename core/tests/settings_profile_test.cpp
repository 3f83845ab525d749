// Profiles and their stages: both readers (settings text and a parsed value),
// the reading rules and messages, the writer, the snapshot and the complete
// chains sent to the interface.
#include <gtest/gtest.h>

#include "core/settings/profile.h"

namespace kelo {
namespace {

using settings_json::read_profiles;

// Reads a `profiles` value from text; the error with its position, if any.
json::Read<std::vector<Profile>> from_text(std::string_view text) {
    auto r = json::read_text<std::vector<Profile>>(text, [](json::Cursor& c) { return read_profiles(c); });
    return r;
}

// nlohmann::json::parse has already merged repeated members, keeping the last, before
// read_profiles sees them. That is why a repeated id is an error from text but not from here. A
// parsed value has no source positions, so its messages lack line and column.
json::Read<std::vector<Profile>> from_value(std::string_view text) {
    const json::Document doc = json::Document::from_value(nlohmann::json::parse(text));
    json::Cursor c(doc);
    return read_profiles(c);
}

// Builds a list of one profile. The audio chain starts at column 56 and, when that chain is [],
// the text chain starts at column 74; the columns in the message table can be worked out from
// these. extra is pasted in before the closing brace, so it must bring its own leading comma.
std::string profile_json(std::string_view audio, std::string_view text_chain, std::string_view extra = "") {
    return std::string(R"([{"id": "p", "name": "P", "model": "m", "audio_chain": )") + std::string(audio) +
           R"(, "text_chain": )" + std::string(text_chain) + std::string(extra) + "}]";
}

TEST(SettingsProfile, DefaultProfileAndSnapshot) {
    const Profile p = Profile::default_profile("whisper-large-v3-turbo-q5_k_m", FillerSettings{});
    // The comparison pins the member order and the number format: whole floats keep a decimal, as
    // in 80.0. A new profile has three text stages; find_replace and vocabulary are not among
    // them.
    EXPECT_EQ(
        p.snapshot_json(),
        R"({"id":"default","name":"Default","audio_chain":[{"high_pass":{"enabled":true,"cutoff_hz":80.0}},)"
        R"({"normalize":{"enabled":true,"target_dbfs":-20.0,"noise_floor_dbfs":-50.0}}],)"
        R"("model":"whisper-large-v3-turbo-q5_k_m","prompt":null,"text_chain":[{"artifacts":{"enabled":true}},)"
        R"({"filler":{"enabled":true,"words":["um","uh","uhm","umm","uhh","er","erm","ehm","hmm","hm","mmm"]}},)"
        R"({"redundancy":{"enabled":true}}],"hotkey":null})");
    // The filler stage takes the enabled flag and the migrated words.
    const Profile old =
        Profile::default_profile("m", FillerSettings{false, {"um", "uh", "er", "like", "you know"}});
    // Index 1 is the filler stage, after artifacts. The five words passed in are replaced by
    // default_words, while the false flag is carried over.
    EXPECT_EQ(old.text_chain[1], TextStage(TextStage::Filler{false, FillerSettings::default_words()}));
}

TEST(SettingsProfile, PromptAndHotkeyReadingRules) {
    auto p = *from_text(profile_json("[]", "[]"));
    EXPECT_FALSE(p[0].prompt);
    EXPECT_FALSE(p[0].hotkey);
    // Absent members are written as null rather than left out.
    EXPECT_NE(p[0].snapshot_json().find(R"("prompt":null,"text_chain":[],"hotkey":null)"), std::string::npos);

    // In the raw string the escapes reach the JSON reader undecoded and become whitespace there.
    // Trimming covers a Unicode space as well as ASCII ones, and a prompt with nothing left counts
    // as absent.
    EXPECT_FALSE(from_text(profile_json("[]", "[]", R"(, "prompt": " \n\t\u2003 ")"))->at(0).prompt);
    // Trimming touches the ends only: the two spaces between the words stay.
    EXPECT_EQ(from_text(profile_json("[]", "[]", R"(, "prompt": "  two  words\n")"))->at(0).prompt,
              "two  words");
    // Unlike the prompt, a hotkey is not trimmed, and an empty one stays distinct from an absent
    // one.
    EXPECT_EQ(from_text(profile_json("[]", "[]", R"(, "hotkey": " Cmd+K ")"))->at(0).hotkey, " Cmd+K ");
    EXPECT_EQ(from_text(profile_json("[]", "[]", R"(, "hotkey": "")"))->at(0).hotkey, "");
    // Unknown members are dropped.
    auto noted = *from_text(profile_json("[]", "[]", R"(, "note": {"by": "hand"})"));
    EXPECT_EQ(noted[0].snapshot_json(), p[0].snapshot_json());
}

TEST(SettingsProfile, TextChainDropsCasingEntriesOnly) {
    // A casing entry is dropped whatever it holds, here a number and then an object, and the
    // others keep their order. This applies to the object form with one key: the message table
    // shows that a bare casing string, or casing beside a second key, is an error.
    auto p = *from_text(profile_json(
        "[]",
        R"([{"casing": 1}, {"redundancy": {"enabled": false}}, {"casing": {"x": [1]}}, {"artifacts": {"enabled": true}}])"));
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(p[0].text_chain.size(), 2u);
    EXPECT_EQ(p[0].text_chain[0], TextStage(TextStage::Redundancy{false}));
    EXPECT_EQ(p[0].text_chain[1], TextStage(TextStage::Artifacts{true}));
}

TEST(SettingsProfile, ReadersGiveExactMessages) {
    // Both readers get the same input because they differ in more than the position, for example
    // when a stage's content is given as an array.
    struct Case {
        std::string text;
        std::string text_message;   // from the settings text
        std::string value_message;  // from a parsed value; "" when it reads
    };
    const std::string missing_enabled = R"([{"artifacts": {}}])";
    // Errors in the audio chain are placed where the reader stands, but those in text-chain
    // entries just after the whole chain, since it is read in full before the entries are
    // interpreted. The chain ["redundancy"] fills columns 74 to 87, and its error names column 88.
    // When an audio stage's content is an array, the text reader counts its elements, while the
    // value reader refuses the sequence outright. A wrong type for the whole list is noticed
    // before its first character is taken, hence column 0 for {}.
    const Case cases[] = {
        {R"({})", "invalid type: map, expected a sequence at line 1 column 0",
         "invalid type: map, expected a sequence"},
        {R"([5])", "invalid type: integer `5`, expected struct Profile at line 1 column 2",
         "invalid type: integer `5`, expected struct Profile"},
        {R"([{"id": "a"}])", "missing field `name` at line 1 column 12", "missing field `name`"},
        {R"([{"id": "a", "name": "b", "id": "a"}])", "duplicate field `id` at line 1 column 30",
         "missing field `audio_chain`"},
        {R"([["a", "b", []]])",
         "invalid length 3, expected struct Profile with 7 elements at line 1 column 15",
         "invalid length 3, expected struct Profile with 7 elements"},
        {R"([["a", "b", [], "m", null]])",
         "invalid length 5, expected struct Profile with 7 elements at line 1 column 26",
         "invalid length 5, expected struct Profile with 7 elements"},
        {R"([["a", "b", [], "m", null, [], null, 1]])", "trailing characters at line 1 column 38",
         "invalid length 8, expected fewer elements in array"},
        {profile_json("[]", "[]", R"(, "prompt": 5)"),
         "invalid type: integer `5`, expected a string at line 1 column 88",
         "invalid type: integer `5`, expected a string"},
        {profile_json(R"(["de_clip"])", "[]"),
         "invalid type: unit variant, expected struct variant at line 1 column 66",
         "invalid type: unit variant, expected struct variant"},
        {profile_json(R"([{"loud": {}}])", "[]"),
         "unknown variant `loud`, expected one of `high_pass`, `normalize`, `noise_gate`, `de_clip`, "
         "`noise_suppress` at line 1 column 63",
         "unknown variant `loud`, expected one of `high_pass`, `normalize`, `noise_gate`, `de_clip`, "
         "`noise_suppress`"},
        {profile_json(R"([{"normalize": {"enabled": true}}])", "[]"),
         "missing field `target_dbfs` at line 1 column 87", "missing field `target_dbfs`"},
        {profile_json(R"([{"high_pass": {"cutoff_hz": 80}}])", "[]"),
         "missing field `enabled` at line 1 column 87", "missing field `enabled`"},
        {profile_json(R"([{"high_pass": [true]}])", "[]"),
         "invalid length 1, expected struct variant AudioStage::HighPass with 2 elements at line 1 column 76",
         "invalid type: sequence, expected struct variant"},
        {profile_json(R"([{"high_pass": [true, 80, 1]}])", "[]"), "trailing characters at line 1 column 82",
         "invalid type: sequence, expected struct variant"},
        {profile_json(R"([{"de_clip": 1}])", "[]"),
         "invalid type: integer `1`, expected struct variant AudioStage::DeClip at line 1 column 69",
         "invalid type: integer `1`, expected struct variant"},
        {profile_json(R"([{"high_pass": {"enabled": true, "cutoff_hz": "80"}}])", "[]"),
         "invalid type: string \"80\", expected f32 at line 1 column 105",
         "invalid type: string \"80\", expected f32"},
        {profile_json(R"([{"de_clip": {"enabled": 1}}])", "[]"),
         "invalid type: integer `1`, expected a boolean at line 1 column 81",
         "invalid type: integer `1`, expected a boolean"},
        {profile_json(R"([[]])", "[]"), "expected value at line 1 column 57",
         "invalid type: sequence, expected string or map"},
        {profile_json(R"([{}])", "[]"), "expected value at line 1 column 58",
         "invalid value: map, expected map with a single key"},
        {profile_json("[]", R"(["redundancy"])"),
         "invalid type: unit variant, expected struct variant at line 1 column 88",
         "invalid type: unit variant, expected struct variant"},
        {profile_json("[]", R"(["casing"])"),
         "unknown variant `casing`, expected one of `artifacts`, `filler`, `redundancy`, `find_replace`, "
         "`vocabulary` at line 1 column 84",
         "unknown variant `casing`, expected one of `artifacts`, `filler`, `redundancy`, `find_replace`, "
         "`vocabulary`"},
        {profile_json("[]", R"([{"casing": 1, "x": 2}])"),
         "invalid value: map, expected map with a single key at line 1 column 97",
         "invalid value: map, expected map with a single key"},
        {profile_json("[]", missing_enabled), "missing field `enabled` at line 1 column 93",
         "missing field `enabled`"},
        {profile_json("[]", R"([{"filler": {"enabled": true}}])"),
         "missing field `words` at line 1 column 105", "missing field `words`"},
        {profile_json("[]", R"([{"filler": {"enabled": true, "words": "um"}}])"),
         "invalid type: string \"um\", expected a sequence at line 1 column 120",
         "invalid type: string \"um\", expected a sequence"},
        {profile_json("[]", R"([{"find_replace": {"enabled": true, "rules": [{"a": "b"}]}}])"),
         "invalid type: map, expected a tuple of size 2 at line 1 column 134",
         "invalid type: map, expected a tuple of size 2"},
        {profile_json("[]", R"([{"find_replace": {"enabled": true, "rules": [["a"]]}}])"),
         "invalid length 1, expected a tuple of size 2 at line 1 column 129",
         "invalid length 1, expected a tuple of size 2"},
        {profile_json("[]", R"([{"find_replace": {"enabled": true, "rules": [["a", "b", "c"]]}}])"),
         "invalid length 3, expected fewer elements in array at line 1 column 139",
         "invalid length 3, expected fewer elements in array"},
        {profile_json("[]", R"([{"find_replace": {"enabled": true, "rules": [["a", 1]]}}])"),
         "invalid type: integer `1`, expected a string at line 1 column 132",
         "invalid type: integer `1`, expected a string"},
        {profile_json("[]", R"({"x": 1})"), "invalid type: map, expected a sequence at line 1 column 73",
         "invalid type: map, expected a sequence"},
    };
    for (const Case& c : cases) {
        auto t = from_text(c.text);
        // If the text is read after all, the placeholder matches no expected message, so the
        // comparison fails without calling error() on a result that has none.
        EXPECT_EQ(t ? "<read>" : t.error().display(), c.text_message) << c.text;
        auto v = from_value(c.text);
        EXPECT_EQ(v ? "" : v.error().display(), c.value_message) << c.text;
    }
}

TEST(SettingsProfile, ArrayFormsAndNumbers) {
    // Six elements are enough because hotkey, the seventh, may be left out; five are refused, as
    // text_chain is then missing. The order is that of the snapshot: id, name, audio_chain, model,
    // prompt, text_chain, hotkey.
    auto six = *from_text(
        R"([["a", "b", [{"high_pass": [true, 80]}], "m", " hint ", [{"redundancy": {"enabled": true}}]]])");
    // The integer 80 is accepted for a float field and is written back as 80.0.
    EXPECT_EQ(six[0].audio_chain[0], AudioStage(AudioStage::HighPass{true, 80.0f}));
    EXPECT_EQ(six[0].prompt, "hint");
    EXPECT_FALSE(six[0].hotkey);
    EXPECT_NE(six[0].snapshot_json().find(R"("cutoff_hz":80.0)"), std::string::npos);

    // A repeated member inside a text-chain entry keeps its last value.
    auto repeated = *from_text(
        profile_json("[]", R"([{"vocabulary": {"enabled": true, "terms": ["a"], "terms": ["b"]}}])"));
    // A repeated id in the profile itself is an error from text; here the second terms list simply
    // replaces the first.
    EXPECT_EQ(repeated[0].text_chain[0], TextStage(TextStage::Vocabulary{true, {"b"}}));

    auto lists = *from_text(profile_json(
        "[]",
        R"([{"filler": {"enabled": true, "words": []}}, {"find_replace": {"enabled": false, "rules": []}}])"));
    // Empty lists are valid content for both stages and are written back as [].
    EXPECT_NE(
        lists[0].snapshot_json().find(
            R"([{"filler":{"enabled":true,"words":[]}},{"find_replace":{"enabled":false,"rules":[]}}])"),
        std::string::npos);
}

TEST(SettingsProfile, StagePreviewReader) {
    using settings_json::text_stage_preview_from_json_value;
    auto ok = text_stage_preview_from_json_value(
        nlohmann::json::parse(R"({"stage": {"artifacts": {"enabled": true}}, "sample": "x"})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->sample, "x");
    // In the array form sample comes first and stage second, although the object above names stage
    // first.
    auto pair = text_stage_preview_from_json_value(
        nlohmann::json::parse(R"(["y", {"redundancy": {"enabled": false}}])"));
    EXPECT_EQ(pair->stage, TextStage(TextStage::Redundancy{false}));
    // A chain drops casing entries, but here the stage is the value asked for, so the name is
    // reported as unknown. One element is too few for the struct, while three leave one unread,
    // which gives a different message.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"stage": {"artifacts": {"enabled": true}}})", "missing field `sample`"},
        {R"(["y"])", "invalid length 1, expected struct TextStagePreview with 2 elements"},
        {R"(["y", {"artifacts": {"enabled": true}}, 3])",
         "invalid length 3, expected fewer elements in array"},
        {R"({"sample": "y", "stage": {"casing": {"enabled": true}}})",
         "unknown variant `casing`, expected one of `artifacts`, `filler`, `redundancy`, `find_replace`, "
         "`vocabulary`"},
    };
    for (const auto& [text, message] : errors)
        EXPECT_EQ(text_stage_preview_from_json_value(nlohmann::json::parse(text)).error().message(), message)
            << text;
}

TEST(SettingsProfile, CompleteChainsTakeTheFirstOfEachKind) {
    Profile p;
    // The first normalize wins although it is disabled and the second is enabled: position
    // decides, not the flag. Likewise the filler with the word a is kept and the one with b is
    // lost.
    p.audio_chain = {AudioStage::Normalize{false, -10.0f, -40.0f}, AudioStage::Normalize{true, 0.0f, 0.0f}};
    p.text_chain = {TextStage::Vocabulary{true, {"k"}}, TextStage::Filler{true, {"a"}},
                    TextStage::Filler{false, {"b"}}};
    const Profile c = p.with_complete_chains();
    // The result's order is fixed by kind, not by the input, so vocabulary moves from first to
    // last. Missing stages are filled in: high_pass arrives enabled with a cutoff of 80, the other
    // added ones disabled.
    const std::vector<AudioStage> audio = {
        AudioStage::HighPass{true, 80.0f}, AudioStage::Normalize{false, -10.0f, -40.0f},
        AudioStage::NoiseGate{false, -50.0f}, AudioStage::DeClip{false}, AudioStage::NoiseSuppress{false}};
    const std::vector<TextStage> text = {TextStage::Artifacts{false}, TextStage::Filler{true, {"a"}},
                                         TextStage::Redundancy{false}, TextStage::FindReplace{false, {}},
                                         TextStage::Vocabulary{true, {"k"}}};
    EXPECT_EQ(c.audio_chain, audio);
    EXPECT_EQ(c.text_chain, text);
    // A profile with no stages still gets one of each of the five text kinds.
    EXPECT_EQ(Profile{}.with_complete_chains().text_chain.size(), 5u);
}

}  // namespace
}  // namespace kelo
