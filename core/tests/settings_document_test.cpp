// The settings document: golden files read and written back byte for byte,
// the reading defaults, and broken documents with their exact messages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/settings/settings.h"
#include "testing/test_paths.h"

namespace kelo {
namespace {

// Loads an expected file from the source tree. Binary mode keeps line endings as they are, which
// the byte for byte comparisons need. A missing file is recorded as a failure and the test goes on
// with an empty string.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(KELO_SOURCE_DIR) + "/core/tests/data/settings/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The pretty writer ends without a newline while the golden files have one, so it is added here.
// The settings must be writable, because the result is used without a check.
std::string written(const Settings& s) {
    return *settings_json::to_pretty_text(s) + "\n";
}

// Reads a document that is expected to be good and turns the intermediate record into plain
// settings. On an error it records the message as a failure and returns default-constructed
// settings, so the caller can carry on.
Settings read_ok(std::string_view text) {
    auto r = settings_json::read_document(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? std::move(*r).into_settings() : Settings{};
}

// Returns the message of a failed read, or "<read>" if the document was accepted, which matches
// none of the expected messages.
std::string read_error(std::string_view text) {
    auto r = settings_json::read_document(text);
    return r ? std::string("<read>") : r.error().display();
}

// Checks both directions, so the writer and the reader cannot drift apart while still agreeing
// with each other: both are tied to the file.
TEST(SettingsDocument, BuiltInAndFirstLaunchRecordsMatchTheirGoldenFiles) {
    EXPECT_EQ(written(Settings::defaults()), golden("builtin.json"));
    EXPECT_EQ(written(Settings::first_launch()), golden("first_launch.json"));
    EXPECT_EQ(read_ok(golden("builtin.json")), Settings::defaults());
    EXPECT_EQ(read_ok(golden("first_launch.json")), Settings::first_launch());
}

// Reading accepts several older spellings, writing uses one. The pair of files records the input
// and the form it must turn into.
TEST(SettingsDocument, OlderFormsAreWrittenBackInTheFixedForm) {
    const std::string out = written(read_ok(golden("older_forms.in.json")));
    EXPECT_EQ(out, golden("older_forms.out.json"));
    // The written form reads back to the same record and writes the same text.
    EXPECT_EQ(written(read_ok(out)), out);
}

TEST(SettingsDocument, MissingKeysTakeTheReadingDefaults) {
    // Takes the record as read, before it is turned into settings, because that is where it shows
    // whether meetings was given.
    Shadow empty = *settings_json::read_document("{}");
    EXPECT_EQ(empty.settings, Settings::load_defaults().settings);
    // The reading defaults are not Settings::defaults(): a document without profiles reads as
    // having none, while the built-in settings do contain some.
    EXPECT_TRUE(empty.settings.profiles.empty());
    EXPECT_EQ(empty.settings.active_profile_id, "");
    EXPECT_FALSE(empty.meetings);

    // A key the reader does not know is skipped, whatever its value, and the known ones beside it
    // still count.
    EXPECT_EQ(read_ok(R"({"theme": "dark", "colour": 3})").theme, Theme::Dark);
    EXPECT_FALSE(read_ok(R"({"auto_stop_silence_ms": null})").auto_stop_silence_ms);
    // The reader keeps a small number such as 50 as given; null, above, means no value.
    EXPECT_EQ(read_ok(R"({"auto_stop_silence_ms": 50})").auto_stop_silence_ms, 50u);
    // A null meetings counts as missing, while an empty object counts as given.
    EXPECT_FALSE(settings_json::read_document(R"({"meetings": null})")->meetings);
    EXPECT_TRUE(settings_json::read_document(R"({"meetings": {}})")->meetings);

    // A partly filled object is completed member by member: the word list that was left out takes
    // the default words and does not become empty.
    Settings filler = read_ok(R"({"filler": {"enabled": false}})");
    EXPECT_FALSE(filler.filler.enabled);
    EXPECT_EQ(filler.filler.words, FillerSettings::default_words());

    // The whole document may be an array, filled by position. The first element is the toggle
    // hotkey and those not given keep their defaults, so moving the first member would break such
    // documents.
    Settings array = read_ok(R"(["Cmd+Ctrl+V"])");
    EXPECT_EQ(array.hotkey_toggle, "Cmd+Ctrl+V");
    EXPECT_EQ(array.model, Settings::defaults().model);

    EXPECT_EQ(read_ok(R"({"hotkey_toggle_stash": {"custom": "Cmd+Ctrl+V"}})").hotkey_toggle_stash,
              StashHotkey::custom("Cmd+Ctrl+V"));
    EXPECT_EQ(read_ok(R"({"hotkey_toggle_stash": {"cleared": null}})").hotkey_toggle_stash,
              StashHotkey::cleared());
}

// Exact midpoints go to the lower step: 92.5 is 7.5 away from both 85 and 100 and gives 85. Out of
// range numbers go to the nearest end, 75 or 175. As 1e300 does not fit an int, snapping has to
// come before the conversion to one.
TEST(SettingsDocument, ZoomSnapsToTheNearestStep) {
    const std::pair<const char*, int> cases[] = {{"80", 75},     {"92.5", 85},   {"110", 115},  {"120", 115},
                                                 {"137.5", 125}, {"0", 75},      {"-5", 75},    {"400", 175},
                                                 {"100", 100},   {"162.5", 150}, {"1e300", 175}};
    for (const auto& [text, step] : cases)
        EXPECT_EQ(read_ok(std::string(R"({"interface_zoom": )") + text + "}").interface_zoom, step) << text;
}

TEST(SettingsDocument, BrokenDocumentsGiveTheirExactMessage) {
    // The column is part of the contract and depends on how far the parser had read. In the two
    // "custom" cases the string ends at column 32. Followed by a closing brace the error is put at
    // 33, followed by a comma it stays at 32. A duplicate is reported at the end of the repeated
    // key, column 22 for the second "model".
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        // Only white space may come before the document: a byte-order mark is a stray byte.
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{\"theme\": \"dark\"}", "expected value at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct Shadow at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Shadow at line 1 column 3"},
        {"null", "invalid type: null, expected struct Shadow at line 1 column 4"},
        {"{} extra", "trailing characters at line 1 column 4"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {R"({"model": "a", "model": "a"})", "duplicate field `model` at line 1 column 22"},
        {R"({"meetings": null, "meetings": null})", "duplicate field `meetings` at line 1 column 29"},
        {R"({"theme": "Dark"})",
         "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 16"},
        {R"({"default_mode": "hold"})",
         "unknown variant `hold`, expected `toggle` or `push_to_talk` at line 1 column 23"},
        {R"({"hotkey_toggle_stash": "custom"})",
         "invalid type: unit variant, expected newtype variant at line 1 column 33"},
        {R"({"hotkey_toggle_stash": "custom", "model": "m"})",
         "invalid type: unit variant, expected newtype variant at line 1 column 32"},
        {R"({"hotkey_toggle_stash": 5})", "expected value at line 1 column 25"},
        {R"({"hotkey_toggle_stash": {}})", "expected value at line 1 column 26"},
        {R"({"hotkey_toggle_stash": {"cleared": null, "custom": "x"}})",
         "expected value at line 1 column 40"},
        {R"({"input_device": {"named": 3}})",
         "invalid type: integer `3`, expected a string at line 1 column 28"},
        {R"({"input_device": {"system_default": 1}})",
         "invalid type: integer `1`, expected unit at line 1 column 37"},
        {R"({"hotkey_toggle": null})", "invalid type: null, expected a string at line 1 column 22"},
        {R"({"paste_at_cursor": "yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 25"},
        {R"({"auto_stop_silence_ms": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
        {R"({"auto_stop_silence_ms": 4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
        {R"({"auto_stop_silence_ms": 1.5})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 28"},
        {R"({"interface_zoom": "100"})", "invalid type: string \"100\", expected f64 at line 1 column 24"},
        {R"({"filler": 1})", "invalid type: integer `1`, expected struct FillerSettings at line 1 column 12"},
        {R"({"filler": {"words": [1]}})", "invalid type: integer `1`, expected a string at line 1 column 23"},
        {R"({"filler": {"enabled": true, "enabled": true}})",
         "duplicate field `enabled` at line 1 column 38"},
        {R"({"captures": null})", "invalid type: null, expected struct CaptureSettings at line 1 column 17"},
        {R"({"profiles": {}})", "invalid type: map, expected a sequence at line 1 column 13"},
        {R"({"vault": []]})", "expected `,` or `}` at line 1 column 13"},
        {R"({"model": "a" "b"})", "expected `,` or `}` at line 1 column 15"},
        {R"({"model" "a"})", "expected `:` at line 1 column 10"},
        {R"({"model": })", "expected value at line 1 column 11"},
        {R"({"model": "a",})", "trailing comma at line 1 column 15"},
        {R"({5: 1})", "key must be a string at line 1 column 2"},
        {R"({"model": tru})", "expected ident at line 1 column 14"},
        {R"({"model": "a)", "EOF while parsing a string at line 1 column 12"},
        {R"({"model": "a")", "EOF while parsing an object at line 1 column 13"},
        {"{\"model\": \"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"model": "\q"})", "invalid escape at line 1 column 13"},
        // Recognised members are read before a later syntax fault is seen.
        {R"({"theme": "Dark", )",
         "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 16"},
        {R"({"theme": "dark", )", "EOF while parsing a value at line 1 column 18"},
        // A number beyond the float range is refused rather than saved as null.
        {R"({"profiles": [{"id": "a", "name": "A", "model": "m", "text_chain": [],
  "audio_chain": [{"high_pass": {"enabled": true, "cutoff_hz": 1e39}}]}]})",
         "number out of range at line 2 column 67"},
        {R"({"interface_zoom": 1e400})", "number out of range at line 1 column 24"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(SettingsDocument, NestingIsBoundedAndNotRecursedInto) {
    // Builds a document of the given depth. The object is one level, so depth - 1 arrays go inside
    // it, under a key the reader does not know: skipped values count towards the limit too.
    auto nested = [](int depth) {
        return std::string("{\"colour\": ") + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // 127 levels, the document itself counting as the first, are fine.
    EXPECT_EQ(read_ok(nested(127)), Settings::load_defaults().settings);
    // The error falls on the bracket that opens level 128. The opening text takes 11 characters
    // and that bracket is the 127th, so the column is 11 + 127 = 138. The million brackets below
    // stop at the same place, although they are never closed.
    EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded at line 1 column 138");
    // Far deeper input fails the same way without exhausting the stack.
    EXPECT_EQ(read_error("{\"colour\": " + std::string(1'000'000, '[')),
              "recursion limit exceeded at line 1 column 138");
}

TEST(SettingsDocument, WrittenFloatsAreShortestAndNonFiniteOnesBecomeNull) {
    Settings s = Settings::defaults();
    // Covers three kinds of number: 0.1f, which has no exact binary form, must be written as 0.1
    // and not with the digits of its double value; -45.25 is exact; infinity has no JSON number
    // and becomes null.
    s.profiles[0].audio_chain = {AudioStage::HighPass{true, 0.1f}, AudioStage::NoiseGate{true, -45.25f},
                                 AudioStage::Normalize{true, 1e-7f, std::numeric_limits<float>::infinity()}};
    // The compact form has no spaces, so the searches below can match whole members.
    const std::string text = *settings_json::to_compact_text(s);
    EXPECT_NE(text.find(R"({"high_pass":{"enabled":true,"cutoff_hz":0.1}})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("threshold_dbfs":-45.25)"), std::string::npos);
    EXPECT_NE(text.find(R"("target_dbfs":1e-07,"noise_floor_dbfs":null)"), std::string::npos) << text;
}

TEST(SettingsDocument, ChosenFolderThatIsNotUtf8CannotBeWritten) {
    Settings s = Settings::defaults();
    // The byte 0xFF cannot occur in UTF-8, and JSON text has no way to hold it. Both writers
    // return an error, so the path is not changed silently.
    s.vault.location.chosen = std::string("/data/\xff");
    EXPECT_EQ(settings_json::to_pretty_text(s).error().message(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(settings_json::to_compact_text(s).error().message(), "path contains invalid UTF-8 characters");
}

TEST(SettingsDocument, StringsAreEscapedOnlyWhereJsonNeedsIt) {
    Settings s = Settings::defaults();
    // Mixes characters that must be escaped with some that need not be: the slash, the delete
    // character 0x7F and the accented letter go out unchanged.
    s.model = "a\"b\\c/d\x01\x1f\b\f\n\r\t\x7f é";
    const std::string text = *settings_json::to_compact_text(s);
    EXPECT_NE(text.find(R"("model":"a\"b\\c/d\u0001\u001f\b\f\n\r\t)"
                        "\x7f"
                        R"( é")"),
              std::string::npos)
        << text;
    // Reading the text back must give the original string, which shows that the escapes are undone
    // as well.
    EXPECT_EQ(read_ok(text).model, s.model);
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// Every cut of a real document is refused with a positioned message, never
// read past the end of what the parser produced.
TEST(SettingsDocument, EveryTruncationIsRefusedCleanly) {
    const std::string text = golden("older_forms.in.json");
    // Starts with the empty text and stops before the cut that removes just the last byte: if that
    // byte is the final newline, the document is still whole and would read. Writing n + 1 on the
    // left avoids the wrap-around that size() - 1 would give for an empty string.
    for (std::size_t n = 0; n + 1 < text.size(); ++n) {
        auto r = settings_json::read_document(std::string_view(text).substr(0, n));
        // Stops the test at the first cut that is accepted, since there would be no error to look
        // at on the next line.
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().position.has_value()) << n;
    }
}

// A value from the interface nested too deeply is refused, not recursed into.
TEST(SettingsDocument, DeepValuesFromTheInterfaceAreRefused) {
    // The loop wraps the value 200 times, giving 201 nested arrays, and the object adds one more
    // level. That is well past the 127 levels allowed in text.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({std::move(deep)});
    // Building the document succeeds even at this depth; the refusal comes out of the read. The
    // document must outlive the cursor that walks over it.
    const json::Document doc = json::Document::from_value(nlohmann::json{{"colour", deep}});
    json::Cursor c(doc);
    auto r = Settings::read_json(c);
    ASSERT_FALSE(r);
    // The wording matches the text reader's, but without a line and column, because a value has no
    // position in a text.
    EXPECT_EQ(r.error().display(), "recursion limit exceeded");
}

}  // namespace
}  // namespace kelo
