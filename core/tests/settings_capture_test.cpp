// Capture settings: the reading rules of both readers, the compact writer and
// the built-in profiles, and the capture-profile rules.
#include <gtest/gtest.h>

#include "core/settings/capture.h"

namespace kelo {
namespace {

json::Read<CaptureSettings> from_text(std::string_view text) {
    auto r = json::read_text<CaptureSettings>(
        text, [](json::Cursor& c) { return settings_json::read_capture_settings(c); });
    return r;
}

// Parses the text into a nlohmann value first and reads from that. The value keeps no positions,
// so its messages have no line or column. The text must be valid JSON, since json::parse throws
// otherwise, and a repeated key is already reduced to one before the reader sees it. The document
// stays a named local because the cursor walks over it during the read.
json::Read<CaptureSettings> from_value(std::string_view text) {
    const json::Document doc = json::Document::from_value(nlohmann::json::parse(text));
    json::Cursor c(doc);
    return settings_json::read_capture_settings(c);
}

// Gives the compact writer an empty string to fill, so the result holds exactly what one call
// wrote.
std::string compact(const std::vector<CaptureProfile>& profiles) {
    std::string out;
    CaptureProfile::write_json(profiles, out);
    return out;
}

// Pins the written form byte for byte: member order, no spaces, and null for an unset label,
// device or processing profile. A manual trigger is written as a bare string, a detected one as an
// object with a single key. An unset quality leaves no member at all.
TEST(SettingsCapture, BuiltInProfilesWriteAsOneCompactLine) {
    EXPECT_EQ(
        compact(CaptureProfile::builtins()),
        R"([{"id":"microphone","name":"Microphone","sources":[{"source":"microphone","label":null,"device":null}],)"
        R"("trigger":"manual","policy":{"transcribe_on_stop":true,"processing_profile_id":null}},)"
        R"({"id":"microphone-system-audio","name":"Microphone + system audio","sources":[{"source":"microphone",)"
        R"("label":null,"device":null},{"source":"system_output","label":null,"device":null}],)"
        R"("trigger":{"detected":{"clients":[],"others":"ignore","stop_after_ms":30000}},)"
        R"("policy":{"transcribe_on_stop":true,"processing_profile_id":null}}])");
}

// An empty object gives the built-in profiles, but a list that is given and empty stays empty, so
// a user without profiles does not get the built-ins back just by reading.
TEST(SettingsCapture, MissingMembersTakeTheirDefaults) {
    EXPECT_EQ(*from_text("{}"), CaptureSettings::builtin_default());
    EXPECT_TRUE(from_text(R"({"profiles": []})")->profiles.empty());

    // With trigger and policy left out, the profile becomes manual and transcribes on stop. The
    // writer then spells those defaults out, so the output is longer than the input.
    auto minimal =
        *from_text(R"({"profiles": [{"id": "a", "name": "A", "sources": [{"source": "microphone"}]}]})");
    const CaptureProfile& p = minimal.profiles[0];
    EXPECT_FALSE(p.trigger.is_detected());
    EXPECT_TRUE(p.policy.transcribe_on_stop);
    EXPECT_FALSE(p.policy.processing_profile_id);
    EXPECT_EQ(compact(minimal.profiles),
              R"([{"id":"a","name":"A","sources":[{"source":"microphone","label":null,"device":null}],)"
              R"("trigger":"manual","policy":{"transcribe_on_stop":true,"processing_profile_id":null}}])");

    // An empty detected trigger reads as no clients, Ask for other apps and 30000 ms. The default
    // for others differs from the detected built-in, which is set to ignore them.
    auto detected = *from_value(
        R"({"profiles": [{"id": "a", "name": "A", "sources": [], "trigger": {"detected": {}}}]})");
    EXPECT_EQ(*detected.profiles[0].trigger.detected(), (DetectedTrigger{{}, ClientPolicy::Ask, 30000}));

    // Structs may also be given as arrays, with members taken by position. Here the profile has
    // three of its five elements, and trigger and policy take their defaults. Two elements would
    // be refused, because sources has no default.
    auto arrays = *from_text(R"({"profiles": [["a", "A", [["microphone"]]]]})");
    EXPECT_EQ(arrays.profiles[0].sources, (std::vector<ProfileSource>{ProfileSource{}}));

    // A null quality reads as unset. The search text closes the source right after device, so it
    // would not match if the writer put out a quality member, even a null one.
    auto quality = *from_text(
        R"({"profiles": [{"id": "a", "name": "A", "sources": [{"source": "system_output", "quality": null}]}]})");
    EXPECT_FALSE(quality.profiles[0].sources[0].quality);
    EXPECT_NE(compact(quality.profiles).find(R"({"source":"system_output","label":null,"device":null}])"),
              std::string::npos);

    // The older detection member is still read, in whatever order its members come, but it is not
    // written back. The null stop time means no value here; it is not replaced by a default.
    auto legacy = *from_text(
        R"({"detection": {"clients": [{"policy": "auto_record", "id": "zoom"}], "stop_after_ms": null}, "last_profile_id": null})");
    EXPECT_EQ(legacy.detection.clients, (std::vector<WatchedClient>{{"zoom", ClientPolicy::AutoRecord}}));
    EXPECT_FALSE(legacy.detection.stop_after_ms);
    EXPECT_EQ(settings_json::to_json(legacy).dump().find("detection"), std::string::npos);

    // The manual trigger may be written as a one-key object with null as well as a bare string.
    // The policy holds a member the reader does not know, which is skipped without an error.
    auto manual = *from_text(
        R"({"profiles": [{"id": "a", "name": "A", "sources": [], "trigger": {"manual": null}, "policy": {"ask": 1}}]})");
    EXPECT_FALSE(manual.profiles[0].trigger.is_detected());
}

// Feeds each text to both readers and compares the whole message. Changing the wording, or the
// point at which a reader notices a fault, breaks a case here.
TEST(SettingsCapture, ReadersGiveExactMessages) {
    struct Case {
        std::string text;
        // "<read>" when the text reads without an error.
        std::string text_message;
        std::string value_message;  // "" when the value reads
    };
    // Puts the given members after a fixed opening of 52 characters, so they start at column 53.
    // For the policy given as 3, the digit is the 13th character added, which makes the reported
    // column 52 + 13 = 65.
    auto profile = [](std::string_view rest) {
        return std::string(R"({"profiles": [{"id": "a", "name": "A", "sources": [])") + std::string(rest) +
               "}]}";
    };
    // The two readers differ in more than the position. A duplicate key fails as text but reads as
    // a value. An array with six elements is "trailing characters" in text and "invalid length 6"
    // as a value. A detected trigger given as an array reads from text and is refused as a value.
    // The number 4294967296 is 2^32, one more than a u32 can hold.
    const Case cases[] = {
        {"null", "invalid type: null, expected struct CaptureSettings at line 1 column 4",
         "invalid type: null, expected struct CaptureSettings"},
        {R"({"last_profile_id": null, "last_profile_id": "a"})",
         "duplicate field `last_profile_id` at line 1 column 43", ""},
        {R"({"profiles": [["a", "A"]]})",
         "invalid length 2, expected struct CaptureProfile with 5 elements at line 1 column 24",
         "invalid length 2, expected struct CaptureProfile with 5 elements"},
        {R"({"profiles": [["a", "A", [], "manual", {}, 6]]})", "trailing characters at line 1 column 44",
         "invalid length 6, expected fewer elements in array"},
        {R"({"profiles": [{"id": "a", "name": "A"}]})", "missing field `sources` at line 1 column 38",
         "missing field `sources`"},
        {R"({"profiles": [{"id": "a", "name": "A", "sources": [{}]}]})",
         "missing field `source` at line 1 column 53", "missing field `source`"},
        {R"({"profiles": [{"id": "a", "name": "A", "sources": [{"source": "speaker"}]}]})",
         "unknown variant `speaker`, expected `microphone` or `system_output` at line 1 column 71",
         "unknown variant `speaker`, expected `microphone` or `system_output`"},
        {R"({"profiles": [{"id": "a", "name": "A", "sources": [{"source": "system_output", "quality": "best"}]}]})",
         "unknown variant `best`, expected one of `voice`, `high_fidelity`, `lossless` at line 1 column 96",
         "unknown variant `best`, expected one of `voice`, `high_fidelity`, `lossless`"},
        {R"({"profiles": [{"id": "a", "name": "A", "sources": [{"source": 1}]}]})",
         "expected value at line 1 column 63", "invalid type: integer `1`, expected string or map"},
        {R"({"profiles": [{"id": "a", "name": "A", "sources": [{"source": {}}]}]})",
         "expected value at line 1 column 64", "invalid value: map, expected map with a single key"},
        {profile(R"(, "trigger": "detected")"),
         "invalid type: unit variant, expected struct variant at line 1 column 76",
         "invalid type: unit variant, expected struct variant"},
        {profile(R"(, "trigger": {"detected": null})"),
         "invalid type: null, expected struct variant ProfileTrigger::Detected at line 1 column 82",
         "invalid type: null, expected struct variant"},
        {profile(R"(, "trigger": {"detected": [[], "ignore", 60000]})"), "<read>",
         "invalid type: sequence, expected struct variant"},
        {profile(R"(, "trigger": "sometimes")"),
         "unknown variant `sometimes`, expected `manual` or `detected` at line 1 column 76",
         "unknown variant `sometimes`, expected `manual` or `detected`"},
        {profile(R"(, "trigger": {"detected": {"clients": [{"id": "x"}]}})"),
         "missing field `policy` at line 1 column 102", "missing field `policy`"},
        {profile(R"(, "trigger": {"detected": {"others": {"ask": 1}}})"),
         "invalid type: integer `1`, expected unit at line 1 column 98",
         "invalid type: integer `1`, expected unit"},
        {profile(R"(, "trigger": {"detected": {"stop_after_ms": -1}})"),
         "invalid value: integer `-1`, expected u32 at line 1 column 98",
         "invalid value: integer `-1`, expected u32"},
        {profile(R"(, "trigger": {"detected": {"stop_after_ms": 1.5}})"),
         "invalid type: floating point `1.5`, expected u32 at line 1 column 99",
         "invalid type: floating point `1.5`, expected u32"},
        {profile(R"(, "trigger": {"detected": {"stop_after_ms": 4294967296}})"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 106",
         "invalid value: integer `4294967296`, expected u32"},
        {profile(R"(, "policy": {"transcribe_on_stop": "yes"})"),
         "invalid type: string \"yes\", expected a boolean at line 1 column 92",
         "invalid type: string \"yes\", expected a boolean"},
        {profile(R"(, "policy": 3)"),
         "invalid type: integer `3`, expected struct CapturePolicy at line 1 column 65",
         "invalid type: integer `3`, expected struct CapturePolicy"},
    };
    for (const Case& c : cases) {
        auto t = from_text(c.text);
        // A successful read is turned into a string too, so one comparison covers both outcomes
        // and a wrong success shows up as a mismatch. The input is printed to tell which case
        // failed.
        EXPECT_EQ(t ? "<read>" : t.error().display(), c.text_message) << c.text;
        auto v = from_value(c.text);
        EXPECT_EQ(v ? "" : v.error().display(), c.value_message) << c.text;
    }
}

// Builds a profile that passes validation when its id and clients do: one default microphone
// source, the id doubling as the name, and a stop time inside the allowed range. Tests then break
// one thing at a time.
CaptureProfile detected(std::string id, std::vector<WatchedClient> clients, std::uint32_t stop = 30000) {
    CaptureProfile p;
    p.id = id;
    p.name = id;
    p.sources = {ProfileSource{}};
    p.trigger = DetectedTrigger{std::move(clients), ClientPolicy::Ignore, stop};
    return p;
}

// Each step breaks one rule and mends it before the next, because validate reports a single fault.
// A fault left in place could hide the one being tested.
TEST(SettingsCapture, ProfileRulesInOrder) {
    // An empty string stands for a valid profile, which lets valid and invalid ones be compared
    // the same way.
    auto message = [](const CaptureProfile& p) {
        return p.validate() ? std::string() : p.validate().error().text();
    };
    EXPECT_EQ(message(CaptureProfile::builtins()[1]), "");
    CaptureProfile p = detected("Calls", {});
    // Ids and names made of white space count as empty; the name below is a single tab.
    p.id = " ";
    EXPECT_EQ(message(p), "a capture profile id must not be empty");
    p.id = "calls";
    p.name = "\t";
    EXPECT_EQ(message(p), "a capture profile name must not be empty");
    p.name = "Calls";
    p.sources.clear();
    EXPECT_EQ(message(p), "'Calls' must record at least one source");
    // This list breaks two rules: the microphone appears twice, and the system output has a
    // device. The duplicate is reported although the device comes earlier in the list, so
    // duplicates are looked for across all sources first. Dropping the last entry leaves just the
    // device fault.
    p.sources = {ProfileSource{}, ProfileSource{CaptureSource::SystemOutput, {}, "Dev", {}}, ProfileSource{}};
    EXPECT_EQ(message(p), "'Calls' lists microphone twice");
    p.sources.pop_back();
    EXPECT_EQ(message(p), "'Calls' gives system_output an input device, which only the microphone has");
    // Device and archive quality are opposites: a device belongs to the microphone, a quality to
    // the system output.
    p.sources = {ProfileSource{CaptureSource::Microphone, {}, {}, ArchiveQuality::Voice}};
    EXPECT_EQ(message(p), "'Calls' gives microphone an archive quality, which only the system output has");
    p.sources = {ProfileSource{}};
    // These values lie one millisecond outside each end; the next loop uses 5000 and 600000
    // themselves, so both limits are inclusive.
    for (std::uint32_t stop : {4999u, 600001u}) {
        p.trigger.detected()->stop_after_ms = stop;
        EXPECT_EQ(message(p), "'Calls' must wait between 5000 and 600000 ms of silence before it stops");
    }
    for (std::uint32_t stop : {5000u, 600000u}) {
        p.trigger.detected()->stop_after_ms = stop;
        EXPECT_EQ(message(p), "");
    }
    p.trigger.detected()->clients = {{"a", ClientPolicy::Ask}, {" ", ClientPolicy::Ask}};
    EXPECT_EQ(message(p), "'Calls' lists a trigger app with no id");
    // Within one profile, an app listed twice is refused even if one entry ignores it. The check
    // across profiles is looser, since there an ignored app is no claim.
    p.trigger.detected()->clients = {{"a", ClientPolicy::Ask}, {"a", ClientPolicy::Ignore}};
    EXPECT_EQ(message(p), "'Calls' lists the trigger app 'a' twice");
}

TEST(SettingsCapture, TriggerClaimsAndRestoringBuiltIns) {
    // The middle profile ignores the app and so claims nothing, which is why the message names
    // 'one' and 'three'.
    std::vector<CaptureProfile> list = {detected("one", {{"us.zoom.xos", ClientPolicy::Ask}}),
                                        detected("two", {{"us.zoom.xos", ClientPolicy::Ignore}}),
                                        detected("three", {{"us.zoom.xos", ClientPolicy::AutoRecord}})};
    auto claims = CaptureSettings::check_trigger_claims(list);
    // Must stop the test on failure, because error() is read next.
    ASSERT_FALSE(claims);
    EXPECT_EQ(
        claims.error().display(),
        "invalid settings: 'one' and 'three' both name 'us.zoom.xos' in their triggers: only one capture "
        "profile can claim an app");

    // A missing built-in is appended; a built-in that would clash is made manual.
    std::vector<CaptureProfile> mine = {detected("calls", {{"x", ClientPolicy::Ask}})};
    // The list is changed in place: the user's profile stays first and both built-ins follow in
    // their own order. The detected built-in names no apps, so it clashes with nothing here and
    // keeps its trigger.
    CaptureSettings::restore_builtin_profiles(mine);
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[1], CaptureProfile::builtins()[0]);
    EXPECT_EQ(mine[2], CaptureProfile::builtins()[1]);

    std::vector<CaptureProfile> present = CaptureProfile::builtins();
    // A built-in the user switched to manual still counts as present. Restoring neither adds a
    // second copy nor puts the detected trigger back.
    present[1].trigger = ManualTrigger{};
    CaptureSettings::restore_builtin_profiles(present);
    EXPECT_EQ(present.size(), 2u);
    EXPECT_FALSE(present[1].trigger.is_detected());
}

TEST(SettingsCapture, EveryPolicyButIgnoreClaimsAnApp) {
    const std::string teams = "com.microsoft.teams2";
    struct Case {
        ClientPolicy earlier, later;
        bool clash;
    };
    // Two profiles clash when both name the app with Ask or AutoRecord; one Ignore on either side
    // removes the clash. Both orders are tried, so the result must not depend on which profile
    // comes first.
    const Case cases[] = {
        {ClientPolicy::Ignore, ClientPolicy::Ask, false},
        {ClientPolicy::AutoRecord, ClientPolicy::Ignore, false},
        {ClientPolicy::Ignore, ClientPolicy::Ignore, false},
        {ClientPolicy::Ask, ClientPolicy::AutoRecord, true},
        {ClientPolicy::AutoRecord, ClientPolicy::Ask, true},
        {ClientPolicy::Ask, ClientPolicy::Ask, true},
    };
    for (const Case& c : cases) {
        // A manual profile between them never takes part.
        std::vector<CaptureProfile> list = {detected("Earlier", {{teams, c.earlier}}),
                                            CaptureProfile::builtins()[0],
                                            detected("Later", {{teams, c.later}})};
        auto claims = CaptureSettings::check_trigger_claims(list);
        // The message names the profiles in list order. text() gives the bare sentence, without
        // the "invalid settings: " that display() puts in front.
        EXPECT_EQ(claims ? "" : claims.error().text(),
                  c.clash
                      ? "'Earlier' and 'Later' both name 'com.microsoft.teams2' in their triggers: only one "
                        "capture profile can claim an app"
                      : "")
            << name_of(c.earlier) << " then " << name_of(c.later);
    }
    // The others policy is no claim; an id with a leading space is another id.
    std::vector<CaptureProfile> others = {detected("a", {}), detected("b", {})};
    others[0].trigger.detected()->others = ClientPolicy::AutoRecord;
    others[1].trigger.detected()->others = ClientPolicy::AutoRecord;
    EXPECT_TRUE(CaptureSettings::check_trigger_claims(others));
    std::vector<CaptureProfile> spaced = {detected("a", {{teams, ClientPolicy::Ask}}),
                                          detected("b", {{" " + teams, ClientPolicy::Ask}})};
    EXPECT_TRUE(CaptureSettings::check_trigger_claims(spaced));
    // An id with a leading space is also valid by itself; the rule against empty ids refuses those
    // with nothing but white space.
    EXPECT_TRUE(spaced[1].validate());
}

TEST(SettingsCapture, RestoringAppendsOnlyMissingBuiltIns) {
    std::vector<CaptureProfile> mic_only = {CaptureProfile::builtins()[0]};
    // The renamed built-in keeps its id, and that is enough for it to be found. Its new name must
    // survive the restore.
    mic_only[0].name = "Renamed";
    CaptureSettings::restore_builtin_profiles(mic_only);
    ASSERT_EQ(mic_only.size(), 2u);
    EXPECT_EQ(mic_only[0].name, "Renamed");
    EXPECT_EQ(mic_only[1], CaptureProfile::builtins()[1]);

    // A list that already breaks the claims rule: the restored detected
    // built-in cannot pass the check, so it is made manual; nothing else moves.
    const std::vector<CaptureProfile> clashing = {detected("a", {{"us.zoom.xos", ClientPolicy::Ask}}),
                                                  detected("b", {{"us.zoom.xos", ClientPolicy::AutoRecord}})};
    // Works on a copy, so the untouched originals can be compared with the result.
    std::vector<CaptureProfile> list = clashing;
    CaptureSettings::restore_builtin_profiles(list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], clashing[0]);
    EXPECT_EQ(list[1], clashing[1]);
    EXPECT_EQ(list[2], CaptureProfile::builtins()[0]);
    // The expected entry differs from the built-in in its trigger alone; name, sources and policy
    // must come through as they were.
    CaptureProfile manual = CaptureProfile::builtins()[1];
    manual.trigger = ManualTrigger{};
    EXPECT_EQ(list[3], manual);
}

TEST(SettingsCapture, TheDefaultProfileIsTheLastUsedWhileItExistsElseTheFirstManualElseTheFirst) {
    CaptureProfile manual = detected("", {});
    manual.trigger = ManualTrigger{};
    // Makes a manual profile whose id and name are the same. The assignment runs from right to
    // left: the name takes the moved string, then the id copies it from the name.
    auto man = [&](std::string id) {
        CaptureProfile p = manual;
        p.id = p.name = std::move(id);
        return p;
    };
    struct Case {
        const char* what;
        std::vector<CaptureProfile> profiles;
        std::optional<std::string> last;
        int chosen;  // index into profiles; -1 for none
    };
    // With d detected and m1 and m2 manual, a last id of "m2" gives index 2 and "d" gives 0, since
    // a known id wins over the trigger kind. "gone" matches nothing and falls back to m1 at index
    // 1. With detected profiles alone the fallback is index 0.
    const Case cases[] = {
        {"no last profile", {detected("d", {}), man("m1"), man("m2")}, std::nullopt, 1},
        {"the last one, manual", {detected("d", {}), man("m1"), man("m2")}, "m2", 2},
        {"the last one, even detected", {detected("d", {}), man("m1"), man("m2")}, "d", 0},
        {"the last one was deleted", {detected("d", {}), man("m1"), man("m2")}, "gone", 1},
        {"ids compare byte for byte", {detected("d", {}), man("m1"), man("m2")}, "M2", 1},
        {"only detected ones", {detected("d1", {}), detected("d2", {})}, "gone", 0},
        {"a repeated id finds the first", {man("twice"), man("twice")}, "twice", 0},
        {"no profiles", {}, "gone", -1},
    };
    for (const Case& c : cases) {
        CaptureSettings settings;
        settings.profiles = c.profiles;
        settings.last_profile_id = c.last;
        // The result points into settings.profiles, so it is good only while that list lives
        // unchanged. The check below compares addresses, not contents: the two "twice" profiles
        // are equal, and just the address tells that the first was chosen.
        const CaptureProfile* chosen = settings.default_profile();
        if (c.chosen < 0)
            EXPECT_EQ(chosen, nullptr) << c.what;
        else
            EXPECT_EQ(chosen, &settings.profiles[static_cast<std::size_t>(c.chosen)]) << c.what;
    }
}

}  // namespace
}  // namespace kelo
