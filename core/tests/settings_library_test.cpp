// Library settings: every retention form older versions wrote, tried in
// order, and the version 2 form that is always written.
#include <gtest/gtest.h>

#include "core/settings/library.h"

namespace kelo {
namespace {

using R = RetentionValue;

// read_text adds the position to an error, so the messages expected in this test file end in a
// line and column.
json::Read<VaultSettings> from_text(std::string_view text) {
    auto r = json::read_text<VaultSettings>(
        text, [](json::Cursor& c) { return settings_json::read_vault_settings(c); });
    return r;
}

// The wrapper puts 14 characters before the fragment, so it starts at column 15. A fragment that
// fits no form is reported at the closing brace added here: null fills columns 15 to 18, and the
// error names column 19.
json::Read<RetentionPolicy> policy(std::string_view retention) {
    auto v = from_text(std::string(R"({"retention": )") + std::string(retention) + "}");
    if (!v) return std::unexpected(v.error());
    return v->retention;
}

// t and a hold the dictations value first and the captures value second.
RetentionPolicy make(Stored t, Stored a, RetentionCoupling c = {}) {
    return RetentionPolicy{t, a, c};
}

TEST(SettingsVault, RetentionFormsAreTriedInOrder) {
    const Stored forever{R::forever(), R::forever()};
    const Stored follow{R::follow_item(), R::follow_item()};
    // A lone value or a dictations value also fills captures, but a captures value leaves
    // dictations at its default, so captures never gives forever and never. An audio value of
    // forever is stored as follow_item. The form with transcripts and audio but no version couples
    // both kinds when audio is given, and neither when it is null. The array form is positional:
    // version, transcripts, audio, coupling.
    const std::pair<const char*, RetentionPolicy> cases[] = {
        {R"("forever")", make(forever, follow)},
        {R"({"days": 30})", make({R::days(30), R::days(30)}, follow)},
        {R"({"starred_only": null})", make({R::starred_only(), R::starred_only()}, follow)},
        {R"({"dictations": {"count": 50}})", make({R::count(50), R::count(50)}, follow)},
        {R"({"captures": "never"})", make({R::forever(), R::never()}, follow)},
        {R"({})", make(forever, follow)},
        {R"([])", make(forever, follow)},
        {R"(["never"])", make({R::never(), R::never()}, follow)},
        {R"({"transcripts": {"dictations": "forever"}, "audio": {"dictations": {"days": 7}}})",
         make(forever, {R::days(7), R::days(7)}, {true, true})},
        {R"({"transcripts": {"captures": "never"}, "audio": null})",
         make({R::forever(), R::never()}, follow)},
        {R"({"version": 2, "transcripts": {}, "audio": {"dictations": "forever"}})", make(forever, follow)},
        {R"({"version": 2, "transcripts": {"dictations": "never"}, "audio": {"captures": {"days": 3}},
             "audio_coupled_to_text": {"captures": true}})",
         make({R::never(), R::never()}, {R::follow_item(), R::days(3)}, {false, true})},
        {R"([2, {}, {}, {"dictations": true}])", make(forever, follow, {true, false})},
    };
    for (const auto& [text, expected] : cases) {
        auto p = policy(text);
        // This must stop the test, because the next statement dereferences p. The streamed
        // p.error() is evaluated on failure only.
        ASSERT_TRUE(p) << text << ": " << p.error().display();
        EXPECT_EQ(*p, expected) << text;
    }
    // Version 1 is recognised and refused by its number, while 300 or an extra member such as note
    // matches no form at all. The last text lacks its own brace: the one added by policy at column
    // 25 closes the inner object, and the text ends with the outer one still open.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"version": 1, "transcripts": {}, "audio": {}})",
         "unsupported retention policy version 1 at line 1 column 61"},
        {R"({"version": 300, "transcripts": {}, "audio": {}})",
         "data did not match any variant of untagged enum Shadow at line 1 column 63"},
        {R"({"version": 2, "transcripts": {}, "audio": {}, "note": 1})",
         "data did not match any variant of untagged enum Shadow at line 1 column 72"},
        {R"(null)", "data did not match any variant of untagged enum Shadow at line 1 column 19"},
        {R"("days")", "data did not match any variant of untagged enum Shadow at line 1 column 21"},
        {R"({"days": -1})", "data did not match any variant of untagged enum Shadow at line 1 column 27"},
        {R"({"dictations": "never", "dictations": "never"})",
         "data did not match any variant of untagged enum Shadow at line 1 column 61"},
        {R"({"days": 1)", "EOF while parsing an object at line 1 column 25"},
    };
    for (const auto& [text, message] : errors) EXPECT_EQ(policy(text).error().display(), message) << text;
}

TEST(SettingsVault, SectionReadingAndWriting) {
    // One member is given, yet the writer emits them all, with the defaults spelled out in the
    // version 2 form.
    auto v = *from_text(R"({"enabled": false})");
    EXPECT_EQ(
        settings_json::to_json(v).dump(),
        R"({"enabled":false,"retention":{"version":2,"transcripts":{"dictations":"forever","captures":"forever"},)"
        R"("audio":{"dictations":"follow_item","captures":"follow_item"},)"
        R"("audio_coupled_to_text":{"dictations":false,"captures":false}},"location":"app_data"})");
    EXPECT_EQ(from_text(R"({"theme": "dark"})")->location, VaultLocation{});
    EXPECT_EQ(from_text(R"({"location": {"app_data": null}})")->location, VaultLocation{});
    EXPECT_EQ(from_text(R"({"location": {"chosen": "/srv/kelo"}})")->location.chosen, "/srv/kelo");
    // The array form takes enabled and then retention, and the short retention forms work inside
    // it.
    EXPECT_EQ(from_text(R"([false, "never"])")->retention.transcripts, (Stored{R::never(), R::never()}));

    VaultSettings chosen;
    // A chosen folder changes the written location from the plain string app_data to an object
    // with the single key chosen.
    chosen.location.chosen = "/srv/kelo";
    chosen.retention.transcripts = {R::count(5), R::starred_only()};
    EXPECT_EQ(
        settings_json::to_json(chosen).dump(),
        R"({"enabled":true,"retention":{"version":2,"transcripts":{"dictations":{"count":5},"captures":"starred_only"},)"
        R"("audio":{"dictations":"follow_item","captures":"follow_item"},)"
        R"("audio_coupled_to_text":{"dictations":false,"captures":false}},"location":{"chosen":"/srv/kelo"}})");

    // A repeated field is refused at the end of its second name, before its value is read: here
    // the second enabled ends at column 27.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"location": "chosen"})",
         "invalid type: unit variant, expected newtype variant at line 1 column 22"},
        {R"({"location": "elsewhere"})",
         "unknown variant `elsewhere`, expected `app_data` or `chosen` at line 1 column 24"},
        {R"({"location": 1})", "expected value at line 1 column 14"},
        {R"({"enabled": true, "enabled": true})", "duplicate field `enabled` at line 1 column 27"},
        {R"("on")", "invalid type: string \"on\", expected struct VaultSettings at line 1 column 4"},
    };
    for (const auto& [text, message] : errors) EXPECT_EQ(from_text(text).error().display(), message) << text;

    // From a parsed value the location's shape errors are the value reader's.
    auto value = [](const char* text) {
        const json::Document doc = json::Document::from_value(nlohmann::json::parse(text));
        json::Cursor c(doc);
        auto r = settings_json::read_vault_settings(c);
        return r ? std::string() : r.error().display();
    };
    // From text the same input gives just "expected value"; the value reader names the type it
    // found.
    EXPECT_EQ(value(R"({"location": 1})"), "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(value(R"({"location": {}})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(RetentionPolicy::from_json_value(nlohmann::json::parse(R"({"days": 2})"))->transcripts.captures,
              R::days(2));
    EXPECT_EQ(RetentionPolicy::from_json_value(nullptr).error().message(),
              "data did not match any variant of untagged enum Shadow");
}

}  // namespace
}  // namespace kelo
