// Settings exchanged with the interface: the get_settings reply, records sent
// as JSON values, the stash-shortcut reply and what save_settings keeps.
#include "app/settings/settings_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace kelo::settings {
namespace {

// Runs the settings command functions directly and compares the reply text, the resulting record
// or the error text with exact expected values. args_with parses a settings text and puts it under
// the "settings" key, where the commands look for their record; text that is not valid JSON throws
// there, before the code under test is reached. The reply tests build a SettingsState from a
// LoadResult. The save test passes a record from settings_to_save on to replace_and_save and then
// reads it back from disk, so the order of those steps matters.
nlohmann::json args_with(const std::string& settings_json) {
    return nlohmann::json{{"settings", nlohmann::json::parse(settings_json)}};
}

TEST(SettingsState, GetSettingsReplyIsCompactWithCompleteChainsAndTheNotice) {
    LoadResult loaded;
    loaded.settings = Settings::defaults();
    // Both chains are stored incomplete: one audio stage out of five, and the same text stage
    // twice. The reply has to fill and tidy them without touching the record.
    loaded.settings.profiles[0].audio_chain = {AudioStage::Normalize{false, -10.0f, -40.0f}};
    loaded.settings.profiles[0].text_chain = {TextStage::Filler{true, {"a"}}, TextStage::Filler{true, {"b"}}};
    SettingsState state(loaded);
    const std::string reply = *get_settings_reply(state);
    EXPECT_TRUE(reply.starts_with(R"({"settings":{"hotkey_toggle":"Cmd+Shift+Space",)")) << reply;
    EXPECT_TRUE(reply.ends_with(R"("active_profile_id":"default"},"notice":null})")) << reply;
    EXPECT_EQ(reply.find('\n'), std::string::npos);
    // The stored normalize stage keeps its values and takes second place; the four absent stages
    // are filled in around it, with high_pass enabled and the others disabled.
    EXPECT_NE(
        reply.find(R"("audio_chain":[{"high_pass":{"enabled":true,"cutoff_hz":80.0}},)"
                   R"({"normalize":{"enabled":false,"target_dbfs":-10.0,"noise_floor_dbfs":-40.0}},)"
                   R"({"noise_gate":{"enabled":false,"threshold_dbfs":-50.0}},{"de_clip":{"enabled":false}},)"
                   R"({"noise_suppress":{"enabled":false}}])"),
        std::string::npos);
    // Of the two stored filler stages the first one wins: the reply holds the words ["a"] and "b"
    // is gone.
    EXPECT_NE(
        reply.find(
            R"("text_chain":[{"artifacts":{"enabled":false}},{"filler":{"enabled":true,"words":["a"]}},)"
            R"({"redundancy":{"enabled":false}},{"find_replace":{"enabled":false,"rules":[]}},)"
            R"({"vocabulary":{"enabled":false,"terms":[]}}])"),
        std::string::npos);
    // The stored record keeps its own chains.
    EXPECT_EQ(state.snapshot().profiles[0].text_chain.size(), 2u);

    // With no notice the reply ends in a null; with one, the same last member carries the text.
    loaded.notice = "Your settings file was unreadable; kelo loaded defaults. Save from here to replace it.";
    SettingsState noticed(loaded);
    EXPECT_TRUE(get_settings_reply(noticed)->ends_with(
        R"("notice":"Your settings file was unreadable; kelo loaded defaults. Save from here to replace it."})"));
}

TEST(SettingsState, RecordsSentAsValues) {
    // An empty object and an empty array both count as a missing key. An empty map and the number
    // 1 fail differently as a stash shortcut: the map has the right type but no key, the integer
    // has the wrong type.
    const std::pair<nlohmann::json, const char*> errors[] = {
        {nlohmann::json::object(),
         "invalid args `settings` for command `save_settings`: command save_settings missing required key "
         "settings"},
        {nlohmann::json::array(),
         "invalid args `settings` for command `save_settings`: command save_settings missing required key "
         "settings"},
        {args_with(R"({"theme": "Dark", "default_mode": "hold"})"),
         "invalid args `settings` for command `save_settings`: unknown variant `hold`, expected `toggle` or "
         "`push_to_talk`"},
        {args_with(R"({"hotkey_toggle_stash": {}})"),
         "invalid args `settings` for command `save_settings`: invalid value: map, expected map with a "
         "single key"},
        {args_with(R"({"hotkey_toggle_stash": 1})"),
         "invalid args `settings` for command `save_settings`: invalid type: integer `1`, expected string or "
         "map"},
    };
    for (const auto& [args, message] : errors) {
        const auto read = from_json_value("save_settings", "settings", args);
        EXPECT_EQ(read.error().message(), message);
        EXPECT_EQ(read.error().kind(), ErrorKind::invalid_argument);
    }

    // A record may also arrive as an array, read by position. This one has 24 elements and is
    // refused for its length, and the error gives the full count.
    std::string long_array =
        R"(["Cmd+K", "follow_base", "Cmd+J", "follow_base", "toggle", "system_default", "m", "auto",
        {}, true, false, null, false, {}, {}, null, false, true, "system", 100, false, [], "", 1])";
    EXPECT_EQ(from_json_value("save_settings", "settings", args_with(long_array)).error().message(),
              "invalid args `settings` for command `save_settings`: invalid length 24, expected fewer "
              "elements in array");

    // A successful read can still change values: a zoom of 92.5 is no error but comes back as 85,
    // and an empty profile list gains one profile, with "default" as the active id.
    Settings s = *from_json_value("save_settings", "settings",
                                  args_with(R"({"interface_zoom": 92.5, "profiles": []})"));
    EXPECT_EQ(s.interface_zoom, 85);
    EXPECT_EQ(s.profiles.size(), 1u);
    EXPECT_EQ(s.active_profile_id, "default");
}

TEST(SettingsState, ResolveStashHotkeysReply) {
    // With no shortcuts in the record the defaults are used: the toggle Cmd+Shift+Space gains Alt
    // for its stash form.
    EXPECT_EQ(*resolve_stash_hotkeys_reply(args_with(R"({"profiles": []})")),
              R"({"toggle":{"kind":"bound","accelerator":"Cmd+Shift+Alt+Space"},)"
              R"("push_to_talk":{"kind":"bound","accelerator":"Cmd+Ctrl+Alt+V"}})");
    // Option and Alt are the same key, so adding Alt to Option+Shift+K gives the toggle shortcut
    // again, and it is reported as taken. A cleared shortcut has no accelerator member.
    EXPECT_EQ(*resolve_stash_hotkeys_reply(args_with(
                  R"({"hotkey_toggle": "Option+Shift+K", "hotkey_push_to_talk_stash": "cleared"})")),
              R"({"toggle":{"kind":"taken","accelerator":"Option+Shift+K","taken_by":"Toggle"},)"
              R"("push_to_talk":{"kind":"cleared"}})");
    EXPECT_EQ(
        resolve_stash_hotkeys_reply(nlohmann::json::object()).error().message(),
        "invalid args `settings` for command `resolve_stash_hotkeys`: command resolve_stash_hotkeys missing "
        "required key settings");
}

TEST(SettingsState, SaveTakesTheActiveModelValidatesAndWritesWhole) {
    // A model of blanks counts as none, and the top-level "m" does not stand in for it: the active
    // profile decides.
    auto blank_active =
        settings_to_save(args_with(R"({"model": "m", "profiles": [{"id": "p", "name": "P", "model": " ",
        "audio_chain": [], "text_chain": []}], "active_profile_id": "p"})"));
    EXPECT_EQ(blank_active.error().message(), "invalid settings: a model must be selected");
    EXPECT_EQ(blank_active.error().kind(), ErrorKind::invalid_argument);
    auto first =
        settings_to_save(args_with(R"({"model": "m", "profiles": [{"id": "p", "name": "P", "model": "q",
        "audio_chain": [], "text_chain": []}], "active_profile_id": "p"})"));
    EXPECT_EQ(first->model, "q");

    // With two profiles under the active id the first one supplies the model,
    // and the first rule the record breaks is the one reported.
    auto shared_id = [](std::string_view first_model, std::string_view second_model) {
        // The model names are pasted into the JSON text unescaped, so they must hold no quotes or
        // backslashes.
        return settings_to_save(
            args_with(R"({"profiles": [{"id": "p", "name": "One", "model": ")" + std::string(first_model) +
                      R"(", "audio_chain": [], "text_chain": []}, {"id": "p", "name": "Two", "model": ")" +
                      std::string(second_model) +
                      R"(", "audio_chain": [], "text_chain": []}], "active_profile_id": "p"})"));
    };
    // These three calls fix the order of the rules: a blank active model first, then a blank model
    // in another profile, then the duplicate id. All three records have the duplicate, but it
    // shows only when both models are filled.
    EXPECT_EQ(shared_id("q", " ").error().message(), "invalid settings: profile 'Two' must select a model");
    EXPECT_EQ(shared_id(" ", "r").error().message(), "invalid settings: a model must be selected");
    EXPECT_EQ(shared_id("q", "r").error().message(), "invalid settings: duplicate profile id 'p'");

    // The process id keeps test runs going on at the same time out of one another's directory. The
    // test does not create it, so the save has to.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kelo-settings-state-" + std::to_string(::getpid()));
    LoadResult loaded;
    loaded.settings = Settings::defaults();
    loaded.path = dir / "settings.json";
    SettingsState state(loaded);
    ASSERT_TRUE(state.replace_and_save(*first));
    EXPECT_EQ(load_settings_file(dir).settings, *first);
    std::filesystem::remove_all(dir);

    // Without a path the save fails, yet the snapshot is already the new record: a failed write
    // does not bring the old settings back.
    SettingsState nowhere(LoadResult{Settings::defaults(), std::nullopt, std::nullopt, std::nullopt});
    EXPECT_FALSE(nowhere.replace_and_save(*first));
    EXPECT_EQ(nowhere.snapshot(), *first);
}

}  // namespace
}  // namespace kelo::settings
