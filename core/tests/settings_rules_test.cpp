// The rules over a read record: normalisation of older documents (goldens),
// stash shortcuts and bindings, validation in rule order, and retention.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "core/settings/retention.h"
#include "core/settings/settings.h"
#include "testing/test_paths.h"

namespace kelo {
namespace {

// Binary mode keeps the line endings as stored, so the comparison with the written text is exact.
// A file that cannot be opened yields an empty string here.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(KELO_SOURCE_DIR) + "/core/tests/data/settings/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs both steps of loading: read_document gives the record as read, and from_shadow turns it
// into Settings with the older forms converted. A gtest ASSERT needs a void function, so a failed
// read is recorded with EXPECT and default-constructed Settings let the caller go on.
Settings normalized(std::string_view text) {
    auto r = settings_json::read_document(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? Settings::from_shadow(std::move(*r)) : Settings{};
}

TEST(SettingsRules, MigrationGoldens) {
    for (std::string name : {"migrate_meetings", "migrate_profiles"}) {
        const Settings s = normalized(golden(name + ".in.json"));
        // The stored file ends in a newline that the writer does not add, hence the extra one.
        EXPECT_EQ(*settings_json::to_pretty_text(s) + "\n", golden(name + ".out.json")) << name;
        // Normalising an already normalised record changes nothing.
        EXPECT_EQ(normalized(golden(name + ".out.json")), s) << name;
    }
}

TEST(SettingsRules, NormalisationEdgeCases) {
    // The default profile's chain gains the newer stages in their places.
    auto chain_of = [](std::string_view chain, std::string_view id = "default") {
        Settings s = normalized(std::string(R"({"profiles": [{"id": ")") + std::string(id) +
                                R"(", "name": "D", "model": "m", "audio_chain": [], "text_chain": )" +
                                std::string(chain) + R"(}], "active_profile_id": "default"})");
        // Collects the stage names in chain order; a minus marks a disabled stage.
        std::string names;
        for (const auto& st : s.profiles[0].text_chain)
            names += std::string(st.name()) + (st.enabled() ? " " : "- ");
        return names;
    };
    // Artifacts is put first and redundancy last. Filler is not added when it is missing, as the
    // next two cases show.
    EXPECT_EQ(chain_of(R"([{"filler": {"enabled": true, "words": []}}])"), "artifacts filler redundancy ");
    // An existing redundancy stage is kept, still disabled, and no second one is added.
    EXPECT_EQ(chain_of(R"([{"redundancy": {"enabled": false}}])"), "artifacts redundancy- ");
    EXPECT_EQ(chain_of("[]"), "artifacts redundancy ");
    EXPECT_EQ(
        chain_of(
            R"([{"vocabulary": {"enabled": true, "terms": []}}, {"filler": {"enabled": true, "words": []}}])"),
        "artifacts vocabulary filler redundancy ");
    // The id is compared exactly: with a trailing space this is not the default profile, so its
    // empty chain stays empty.
    EXPECT_EQ(chain_of("[]", "default "), "");

    // An older `meetings` section only replaces a capture section that is the built-in one.
    const char* meetings = R"("meetings": {"profiles": [{"id": "m", "name": "M", "sources": []}]})";
    EXPECT_EQ(normalized(std::string("{") + meetings + "}").captures.profiles[0].id, "m");
    // Parsing the dump into a plain nlohmann::json sorts the members by key, so the section need
    // not match the writer's member order. It must still count as the built-in one.
    auto builtin = nlohmann::json(
        nlohmann::json::parse(settings_json::to_json(CaptureSettings::builtin_default()).dump()));
    EXPECT_EQ(normalized(std::string(R"({"captures": )") + builtin.dump() + ", " + meetings + "}")
                  .captures.profiles[0]
                  .id,
              "m");
    // The same two profiles in the other order no longer count as the built-in section, so both
    // stay and the single meetings profile is ignored.
    auto swapped = CaptureSettings::builtin_default();
    std::swap(swapped.profiles[0], swapped.profiles[1]);
    EXPECT_FALSE(Settings::eq_captures(swapped, CaptureSettings::builtin_default()));
    EXPECT_EQ(normalized(std::string(R"({"captures": )") + settings_json::to_json(swapped).dump() + ", " +
                         meetings + "}")
                  .captures.profiles.size(),
              2u);

    // Legacy clients without a "microphone-system-audio" profile are dropped,
    // while the block's stop delay still reaches every detected trigger.
    Settings legacy = normalized(
        R"({"captures": {"detection": {"clients": [{"id": "zoom", "policy": "ask"}], "stop_after_ms": 9000},
        "profiles": [{"id": "c", "name": "C", "sources": [], "trigger": {"detected": {}}}]}})");
    // The trigger was written as an empty object, so the empty client list and the Ignore policy
    // are defaults, and 9000 comes from stop_after_ms in the detection block.
    EXPECT_EQ(*legacy.captures.profiles[0].trigger.detected(),
              (DetectedTrigger{{}, ClientPolicy::Ignore, 9000}));

    // Short names across profiles: the first occurrence wins.
    Settings shorts = normalized(R"({"captures": {"profiles": [
        {"id": "a", "name": "A", "sources": [], "trigger": {"detected": {"clients": [{"id": "com.microsoft.teams2", "policy": "ask"}]}}},
        {"id": "b", "name": "B", "sources": [], "trigger": {"detected": {"clients": [{"id": "teams", "policy": "ask"}, {"id": "Teams", "policy": "ask"}]}}}]}})");
    // The short name teams stands for the id that profile a already claims, so b loses it. With a
    // capital T the name matches neither the short name nor the full id and stays as written: the
    // comparison is case-sensitive.
    EXPECT_EQ(shorts.captures.profiles[1].trigger.detected()->clients,
              (std::vector<WatchedClient>{{"Teams", ClientPolicy::Ask}}));
}

// Flattens a resolution into one string, so that a table row can state its kind, keys and owner
// together.
std::string resolution(const StashResolution& r) {
    switch (r.kind) {
        case StashResolution::Kind::Cleared:
            return "cleared";
        case StashResolution::Kind::Bound:
            return "bound " + r.accelerator;
        case StashResolution::Kind::Taken:
            return "taken " + r.accelerator + " by " + r.taken_by;
    }
    return "";
}

Profile with_hotkey(std::string name, std::string hotkey) {
    Profile p = Profile::default_profile("m", {});
    // The id must be copied before the name is moved from on the next line. Two calls with the
    // same name give two profiles with the same id.
    p.id = name;
    p.name = std::move(name);
    p.hotkey = std::move(hotkey);
    return p;
}

TEST(SettingsRules, StashShortcutsAndBindings) {
    // An empty StashHotkey is neither cleared nor custom: the shortcut is then derived from its
    // base, toggle for toggle_stash and push for push_stash.
    struct Case {
        std::string toggle, push;
        StashHotkey toggle_stash, push_stash;
        std::vector<Profile> profiles;
        std::string toggle_result, push_result;
    };
    // A derived shortcut is its base with Alt put before the key, or Shift when Alt or Option is
    // already there: Alt+Space gives Alt+Shift+Space. With both present nothing is added, so
    // Option+Shift+K stays itself and is taken by Toggle. The toggle stash is settled first, so
    // with equal bases the push stash finds its keys taken by Stop & stash. Spaces around the
    // parts are removed but letter case is kept, and a profile hotkey that is no valid shortcut,
    // such as Nope, blocks nothing.
    const Case cases[] = {
        {"Cmd+Shift+Space", "Cmd+Ctrl+V", {}, {}, {}, "bound Cmd+Shift+Alt+Space", "bound Cmd+Ctrl+Alt+V"},
        {"Alt+Space",
         "Cmd+Option+Space",
         {},
         {},
         {},
         "bound Alt+Shift+Space",
         "bound Cmd+Option+Shift+Space"},
        {"alt+space", " Cmd + Space ", {}, {}, {}, "bound alt+Shift+space", "bound Cmd+Alt+Space"},
        {"Option+Shift+K",
         "Cmd+Ctrl+V",
         {},
         {},
         {},
         "taken Option+Shift+K by Toggle",
         "bound Cmd+Ctrl+Alt+V"},
        {"Cmd+Shift+Space",
         "Cmd+Ctrl+V",
         {},
         {},
         {with_hotkey("Notes", "Cmd+Shift+Alt+Space")},
         "taken Cmd+Shift+Alt+Space by “Notes” profile",
         "bound Cmd+Ctrl+Alt+V"},
        {"Cmd+Space", "Cmd+Space", {}, {}, {}, "bound Cmd+Alt+Space", "taken Cmd+Alt+Space by Stop & stash"},
        {"Cmd+Shift+Space",
         "Cmd+Ctrl+V",
         StashHotkey::custom(""),
         StashHotkey::cleared(),
         {},
         "bound ",
         "cleared"},
        {"Space",
         "Cmd+Ctrl+V",
         {},
         {},
         {with_hotkey("Bad", "Nope")},
         "bound Alt+Space",
         "bound Cmd+Ctrl+Alt+V"},
    };
    for (const Case& c : cases) {
        Settings s = Settings::defaults();
        s.hotkey_toggle = c.toggle;
        s.hotkey_push_to_talk = c.push;
        s.hotkey_toggle_stash = c.toggle_stash;
        s.hotkey_push_to_talk_stash = c.push_stash;
        for (const Profile& p : c.profiles) s.profiles.push_back(p);
        const auto [toggle, push] = s.resolve_stash_hotkeys();
        EXPECT_EQ(resolution(toggle), c.toggle_result) << c.toggle;
        EXPECT_EQ(resolution(push), c.push_result) << c.push;
    }
    Settings s = Settings::defaults();
    // A cleared stash has no entry in the list, while the push stash, left to be derived, appears
    // with its resolved keys. Profiles come last in their own order, and two with the same name
    // are both listed. The default profile has no hotkey and is skipped.
    s.hotkey_toggle_stash = StashHotkey::cleared();
    s.profiles.push_back(with_hotkey("A", "Cmd+1"));
    s.profiles.push_back(with_hotkey("A", "Cmd+2"));
    const std::vector<HotkeyBinding> expected = {{"Toggle", "Cmd+Shift+Space"},
                                                 {"Push to talk", "Cmd+Ctrl+V"},
                                                 {"Push-to-talk stash", "Cmd+Ctrl+Alt+V"},
                                                 {"“A” profile", "Cmd+1"},
                                                 {"“A” profile", "Cmd+2"}};
    EXPECT_EQ(s.hotkey_bindings(), expected);
}

TEST(SettingsRules, ValidationRulesInOrder) {
    using R = RetentionValue;
    struct Case {
        const char* what;
        std::function<void(Settings&)> change;
        std::string message;  // "" when valid
    };
    // The first broken rule is the one reported, so a row that breaks two shows which is checked
    // first. Both ends of the auto-stop range, 200 and 10000, are allowed. A chosen location must
    // be an absolute path but need not exist. Clashing shortcuts are reported in a normal form
    // where Cmd becomes SUPER, so Cmd+Shift+Space appears as SHIFT+SUPER+SPACE.
    const Case cases[] = {
        {"defaults", [](Settings&) {}, ""},
        {"blank toggle first",
         [](Settings& s) {
             // Both base shortcuts are blank; the toggle is reported because it is checked first.
             s.hotkey_toggle = " ";
             s.hotkey_push_to_talk = "";
         },
         "toggle hotkey must not be empty"},
        {"blank push", [](Settings& s) { s.hotkey_push_to_talk = "\t"; },
         "push-to-talk hotkey must not be empty"},
        {"model", [](Settings& s) { s.model = "\n"; }, "a model must be selected"},
        {"auto-stop 199", [](Settings& s) { s.auto_stop_silence_ms = 199; },
         "auto-stop silence must be between 200 and 10000 ms"},
        {"auto-stop 10001", [](Settings& s) { s.auto_stop_silence_ms = 10001; },
         "auto-stop silence must be between 200 and 10000 ms"},
        {"auto-stop 200", [](Settings& s) { s.auto_stop_silence_ms = 200; }, ""},
        {"auto-stop 10000", [](Settings& s) { s.auto_stop_silence_ms = 10000; }, ""},
        {"text follows",
         [](Settings& s) {
             // The second assignment also breaks the audio rule against forever; the text rule
             // comes first.
             s.vault.retention.transcripts.dictations = R::follow_item();
             s.vault.retention.audio.captures = R::forever();
         },
         "text retention cannot follow itself"},
        {"audio forever", [](Settings& s) { s.vault.retention.audio.dictations = R::forever(); },
         "audio retention must use follow_item instead of forever"},
        {"count 0", [](Settings& s) { s.vault.retention.audio.captures = R::count(0); },
         "retention count must be at least 1"},
        {"days 0", [](Settings& s) { s.vault.retention.transcripts.captures = R::days(0); },
         "retention days must be at least 1"},
        {"days 1", [](Settings& s) { s.vault.retention.audio.captures = R::days(1); }, ""},
        {"captures never, audio kept",
         [](Settings& s) {
             // Captures without text pass as long as their audio has a retention of its own, here
             // 7 days.
             s.vault.retention.transcripts.captures = R::never();
             s.vault.retention.audio.captures = R::days(7);
         },
         ""},
        {"captures never, coupled",
         [](Settings& s) {
             // The values are those of the row above, but coupling ends the audio with the text,
             // so nothing of the capture would be left.
             s.vault.retention.transcripts.captures = R::never();
             s.vault.retention.audio.captures = R::days(7);
             s.vault.retention.audio_coupled_to_text.captures = true;
         },
         "capture retention must leave usable text or independently retained audio"},
        {"captures never, audio follows",
         [](Settings& s) { s.vault.retention.transcripts.captures = R::never(); },
         "capture retention must leave usable text or independently retained audio"},
        {"dictations never twice",
         [](Settings& s) {
             // The rule about leaving something usable holds for captures; dictations may be
             // dropped entirely.
             s.vault.retention.transcripts.dictations = R::never();
             s.vault.retention.audio.dictations = R::never();
         },
         ""},
        {"relative location", [](Settings& s) { s.vault.location.chosen = "kelo"; },
         "the vault location must be a full path to a folder"},
        {"empty location", [](Settings& s) { s.vault.location.chosen = ""; },
         "the vault location must be a full path to a folder"},
        {"absolute location", [](Settings& s) { s.vault.location.chosen = "/nowhere/at/all"; }, ""},
        {"no profiles", [](Settings& s) { s.profiles.clear(); }, "at least one profile is required"},
        {"profile id", [](Settings& s) { s.profiles[0].id = " "; }, "a profile id must not be empty"},
        {"profile name", [](Settings& s) { s.profiles[0].name = ""; }, "a profile name must not be empty"},
        {"profile model", [](Settings& s) { s.profiles[0].model = ""; },
         "profile 'Default' must select a model"},
        {"ids differ by a space",
         [](Settings& s) {
             // Ids are compared exactly, so a trailing space is enough to make the copy a
             // different profile.
             s.profiles.push_back(s.profiles[0]);
             s.profiles[1].id = "default ";
         },
         ""},
        {"duplicate id", [](Settings& s) { s.profiles.push_back(s.profiles[0]); },
         "duplicate profile id 'default'"},
        {"active id", [](Settings& s) { s.active_profile_id = " default"; },
         "active_profile_id must reference an existing profile"},
        {"capture rule", [](Settings& s) { s.captures.profiles[1].sources.clear(); },
         "'Microphone + system audio' must record at least one source"},
        {"duplicate capture id", [](Settings& s) { s.captures.profiles.push_back(s.captures.profiles[0]); },
         "duplicate capture profile id 'microphone'"},
        {"a repeated id's own fault first",
         [](Settings& s) {
             // The copy has a repeated id and a blank name. Its own fields are checked before its
             // id is compared with the earlier ones, so the name is reported.
             s.captures.profiles.push_back(s.captures.profiles[0]);
             s.captures.profiles[2].name = " ";
         },
         "a capture profile name must not be empty"},
        {"claims",
         [](Settings& s) {
             // The clients are set before the copy so that both profiles name a.app. The copy then
             // needs an id of its own, so that the claim rule is the only one broken.
             s.captures.profiles[1].trigger.detected()->clients = {{"a.app", ClientPolicy::Ask}};
             s.captures.profiles.push_back(s.captures.profiles[1]);
             s.captures.profiles[2].id = "copy";
         },
         "'Microphone + system audio' and 'Microphone + system audio' both name 'a.app' in their triggers: "
         "only one capture profile can claim an app"},
        {"toggle without modifier", [](Settings& s) { s.hotkey_toggle = "Space"; },
         "the Toggle shortcut “Space” is invalid: it needs at least one modifier (Super, Ctrl, Alt or Shift)"},
        {"profile on toggle keys", [](Settings& s) { s.profiles[0].hotkey = "Cmd+Shift+Space"; },
         "the Toggle and “Default” profile shortcuts are both bound to the same keys (SHIFT+SUPER+SPACE)"},
        {"custom stash on push keys",
         [](Settings& s) { s.hotkey_toggle_stash = StashHotkey::custom("Cmd+Ctrl+V"); },
         "the Stop & stash and Push to talk shortcuts are both bound to the same keys (CTRL+SUPER+V)"},
        {"empty custom stash", [](Settings& s) { s.hotkey_toggle_stash = StashHotkey::custom(""); },
         "the Stop & stash shortcut “” is invalid: it is empty"},
        {"taken stash passes", [](Settings& s) { s.hotkey_toggle = "Option+Shift+K"; }, ""},
        {"bases on the same keys",
         [](Settings& s) {
             // The derived stash shortcuts collide here as well, but a taken derived shortcut is
             // no error; equal bases are.
             s.hotkey_toggle = "Cmd+Space";
             s.hotkey_push_to_talk = "Cmd+Space";
         },
         "the Toggle and Push to talk shortcuts are both bound to the same keys (SUPER+SPACE)"},
    };
    for (const Case& c : cases) {
        // Fresh defaults for each row keep one row's change from reaching the next.
        Settings s = Settings::defaults();
        c.change(s);
        auto v = s.validate();
        EXPECT_EQ(v ? std::string() : v.error().text(), c.message) << c.what;
        if (!v) {
            EXPECT_EQ(v.error().kind(), CoreError::Kind::InvalidSettings);
        }
        // Asking a second time must give the same verdict.
        EXPECT_EQ(s.validate().has_value(), v.has_value());
    }
}

constexpr std::int64_t kDay = 86'400'000;
// A fixed present in milliseconds, so that an age is exact whenever the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Takes an age, not a time: a larger age_ms gives an earlier created_at.
RetentionCandidate item(std::string id, std::int64_t age_ms, bool text = true, bool audio = true) {
    RetentionCandidate c;
    c.id = std::move(id);
    c.created_at = kNow - age_ms;
    c.has_text = text;
    c.has_audio = audio;
    return c;
}

// The newest sets for text and for audio are computed from the same candidates and handed to the
// iterator along with the policy. next() then gives one purge at a time until it returns empty.
std::vector<PurgeItem> plan(const std::vector<RetentionCandidate>& cs, const RetentionPolicy& p) {
    RetentionPlanIter it(cs, p, kNow, retention::newest_sets(cs, p.transcripts),
                         retention::newest_sets(cs, p.audio));
    std::vector<PurgeItem> out;
    while (auto x = it.next()) out.push_back(*x);
    return out;
}

RetentionPolicy policy(RetentionValue t, RetentionValue a, bool coupled = false) {
    return RetentionPolicy{{t, t}, {a, a}, {coupled, coupled}};
}

TEST(SettingsRules, RetentionDecisions) {
    using R = RetentionValue;
    using A = PurgeKind;
    const NewestSet none;
    auto exact = item("a", 30 * kDay);
    // The limit is inclusive: an item exactly 30 days old is kept, one a millisecond older is not.
    EXPECT_TRUE(retention::keeps(exact, R::days(30), kNow, none));
    EXPECT_FALSE(retention::keeps(item("b", 30 * kDay + 1), R::days(30), kNow, none));
    // Near the earliest representable time the cut-off lies before every
    // recording, so nothing is too old; near the latest one it still judges.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    RetentionCandidate earliest = item("e", 0);
    earliest.created_at = kMin;
    EXPECT_TRUE(retention::keeps(earliest, R::days(1), kMin + 1000, none));
    // The cut-off is now kMin + 1, one millisecond after the recording, so the item is too old.
    EXPECT_FALSE(retention::keeps(earliest, R::days(1), kMin + kDay + 1, none));
    // The age kMax - kMin does not fit in 64 bits, so the decision cannot rest on a plain
    // subtraction of the two times.
    EXPECT_FALSE(retention::keeps(earliest, R::days(1), kMax, none));
    RetentionCandidate latest = item("l", 0);
    latest.created_at = kMax;
    EXPECT_TRUE(retention::keeps(latest, R::days(1), kMax, none));
    // A count rule asks whether the id is in the newest set. That set is empty here, so this
    // unstarred item is not kept, although the rule allows three.
    EXPECT_FALSE(retention::keeps(exact, R::count(3), kNow, none));
    EXPECT_FALSE(retention::keeps(exact, R::starred_only(), kNow, none));
    exact.is_starred = true;
    EXPECT_TRUE(retention::keeps(exact, R::never(), kNow, none));

    // count(n): starred items take no place; equal times go to the smaller id.
    std::vector<RetentionCandidate> three = {item("old", 3), item("mid", 2), item("new", 1)};
    three[2].is_starred = true;
    // The first rule of the pair is for dictations, the second for captures. With a star on new,
    // the two places go to old and mid.
    EXPECT_EQ(retention::newest_sets(three, {R::count(2), R::forever()}), (NewestSet{"old", "mid"}));
    std::vector<RetentionCandidate> tie = {item("b", 5), item("a", 5)};
    EXPECT_EQ(retention::newest_sets(tie, {R::count(1), R::forever()}), NewestSet{"a"});
    // A capture in progress is never planned but still counts.
    std::vector<RetentionCandidate> caps = {item("c1", 1), item("c2", 2)};
    for (auto& c : caps) c.kind = ItemKind::Capture;
    caps[0].capture_in_progress = true;
    // c1 is the newer of the two, so it fills the single capture place and leaves c2 outside the
    // set.
    EXPECT_EQ(retention::newest_sets(caps, {R::forever(), R::count(1)}), NewestSet{"c1"});
    EXPECT_EQ(plan(caps, policy(R::forever(), R::follow_item())), std::vector<PurgeItem>{});
    RetentionPolicy cap_count = policy(R::forever(), R::follow_item());
    cap_count.transcripts.captures = R::count(1);
    // c2 goes as a whole item because its audio follows its text.
    EXPECT_EQ(plan(caps, cap_count), (std::vector<PurgeItem>{{"c2", A::Item}}));

    struct Case {
        const char* what;
        RetentionCandidate c;
        RetentionPolicy p;
        std::vector<PurgeItem> expected;
    };
    auto failed = item("f", kDay);
    failed.last_run_failed = true;
    auto starred = item("s", 400 * kDay);
    starred.is_starred = true;
    // At 10 days old, text with a 7-day limit is due and audio with a 90-day limit is not, so only
    // the transcripts go; coupled, the whole item goes. An item without text is left alone while
    // its audio is kept, and also when the audio rule never would take the last thing it has.
    // Audio is spared after a failed last run, and a star spares both.
    const Case cases[] = {
        {"audio never", item("x", kDay), policy(R::forever(), R::never()), {{"x", A::Audio}}},
        {"audio never, failed run", failed, policy(R::forever(), R::never()), {}},
        {"uncoupled", item("x", 10 * kDay), policy(R::days(7), R::days(90)), {{"x", A::Transcripts}}},
        {"coupled", item("x", 10 * kDay), policy(R::days(7), R::days(90), true), {{"x", A::Item}}},
        {"text never", item("x", 0), policy(R::never(), R::follow_item()), {{"x", A::Item}}},
        {"no text, audio never", item("x", kDay, false, true), policy(R::forever(), R::never()), {}},
        {"text gone, audio kept, no text",
         item("x", 10 * kDay, false, true),
         policy(R::days(7), R::days(90)),
         {}},
        {"text gone, no audio",
         item("x", 10 * kDay, true, false),
         policy(R::days(7), R::days(90)),
         {{"x", A::Item}}},
        {"text gone, nothing left",
         item("x", 10 * kDay, false, false),
         policy(R::days(7), R::days(90)),
         {{"x", A::Item}}},
        {"kept, no audio", item("x", kDay, true, false), policy(R::forever(), R::never()), {}},
        {"starred", starred, policy(R::never(), R::never()), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(plan({c.c}, c.p), c.expected) << c.what;
}

TEST(SettingsRules, PlanSummary) {
    using A = PurgeKind;
    // The plan id joins one entry per purge with bars, sorted by item id: the id's length, the id,
    // then i for a whole item, t for transcripts or a for audio. The numbers after it count the
    // purges in that same order, here one item, no transcripts and one audio. The input order must
    // not matter, as the two calls below check.
    const RetentionPreview expected{"1:a:i|1:b:a", 1, 0, 1};
    EXPECT_EQ(retention::plan_summary({{"b", A::Audio}, {"a", A::Item}}), expected);
    EXPECT_EQ(retention::plan_summary({{"a", A::Item}, {"b", A::Audio}}), expected);
    EXPECT_EQ(retention::plan_summary({}), RetentionPreview{});
    // The shorter id sorts first when it is a prefix of the other, so a comes before ab although
    // it was given second.
    EXPECT_EQ(retention::plan_summary({{"ab", A::Transcripts}, {"a", A::Transcripts}}).plan_id,
              "1:a:t|2:ab:t");
    const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
    EXPECT_EQ(retention::plan_summary({{uuid, A::Transcripts}}),
              (RetentionPreview{"36:" + uuid + ":t", 0, 1, 0}));
}

}  // namespace
}  // namespace kelo
