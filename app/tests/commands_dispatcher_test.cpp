// The command dispatcher: name matching, parameter reading and its failure
// texts, synchronous and asynchronous answers, and the whole table.
#include <gtest/gtest.h>

#include <set>

#include "app/commands/dispatcher.h"
#include "support/command_fixture.h"

namespace kelo::testing {
namespace {

using commands::command_table;
using commands::Kind;

// Pins the whole table, so adding, removing or renaming a command, or changing its kind, means
// adjusting the numbers here as well.
TEST(CommandTable, HasEightyFiveUniqueNamesOfTheRightKindsAndLengths) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 85u);
    std::set<std::string_view> names;
    std::size_t sync = 0;
    // Starting values that the first row replaces: the longest name has 27 characters, well below
    // 100.
    std::size_t shortest = 100, longest = 0;
    for (const auto& row : table) {
        // insert reports false in second for a name already in the set, which is how a duplicate
        // row shows up.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        sync += row.kind == Kind::Sync;
        shortest = std::min(shortest, row.name.size());
        longest = std::max(longest, row.name.size());
        // Compares addresses, not contents: the lookup has to return the row of this very table,
        // so a copy or a different row with equal fields would fail.
        EXPECT_EQ(commands::find_command(row.name), &row);
    }
    // 54 synchronous and 31 asynchronous rows make up the 85.
    EXPECT_EQ(sync, 54u);
    EXPECT_EQ(table.size() - sync, 31u);
    // Taken from the names themselves, 8 and 27 characters. Another command of the same length
    // passes, a shorter or longer one does not.
    EXPECT_EQ(shortest, std::string_view("app_info").size());
    EXPECT_EQ(longest, std::string_view("open_notifications_settings").size());
}

// A value for each parameter type that its reader accepts.
nlohmann::json valid_value(commands::ParamType type) {
    using enum commands::ParamType;
    // State parameters are skipped by the caller and need no case. A new value type without a case
    // falls to the default and is sent as null, which a required parameter refuses with "invalid
    // args", failing the test below.
    switch (type) {
        case Text:
        case OptText:
            return "x";
        case Bool:
        case OptBool:
            return true;
        case U32:
            return 5;
        case Texts:
        case OptTexts:
            return nlohmann::json::array({"a"});
        case SettingsDocument:
            return nlohmann::json::object();
        case RetentionPolicy:
            // The kelo:: prefix is needed because the using enum above brings in an enumerator
            // called RetentionPolicy, which hides the struct. The default policy is written by
            // settings_json itself, so its shape follows the serializer.
            return nlohmann::json::parse(settings_json::to_json(kelo::RetentionPolicy{}).dump());
        case BulkAction:
            return nlohmann::json{{"action", "star"}};
        case ExportItems:
            return nlohmann::json::parse(R"([{"id":"a","name":"b"}])");
        case TextStagePreviews:
            return nlohmann::json::array();
        case PrivacyPane:
            return "system_audio";
        default:
            return nullptr;
    }
}

TEST(Dispatcher, EveryNameIsHandledAndAnsweredOnceByItsOwner) {
    // One app serves all rows, so each pass has to leave the task queue empty; a task left over
    // would upset the counts for the next row.
    CommandApp a;
    for (const auto& row : command_table()) {
        nlohmann::json args = nlohmann::json::object();
        // Only values travel in the arguments. States are looked up in the app, so they get no key
        // here.
        for (const auto& p : row.parameters())
            if (!commands::is_state(p.type)) args[std::string(p.key)] = valid_value(p.type);
        // New for each row, so that a late answer to one command is not counted for the next.
        auto answers = std::make_shared<Answers>();
        ASSERT_TRUE(a.call(std::string(row.name), args, answers)) << row.name;
        // Synchronous commands answer before invoke returns, asynchronous ones
        // only from their task.
        if (row.kind == Kind::Async || row.off_main_thread) {
            // A synchronous row marked off_main_thread comes here too: it also answers from
            // exactly one queued task.
            EXPECT_EQ(answers->count(), 0u) << row.name;
            EXPECT_EQ(a.tasks->run_all(), 1u) << row.name;
        } else {
            EXPECT_EQ(a.tasks->pending(), 0u) << row.name;
        }
        const auto [ok, json] = answers->only();
        // The answer of a command in the table that has no handler routed; it names the owner of
        // the row.
        const std::string unbuilt = failure(commands::unbuilt_answer(row));
        if (a.dispatcher.routed(row.name)) {
            // A handler may well fail on these made-up values. What counts is that a handler ran
            // and that its arguments were read without complaint.
            EXPECT_NE(json, unbuilt) << row.name;
            EXPECT_EQ(json.find("invalid args"), std::string::npos) << row.name << ": " << json;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(json, unbuilt) << row.name;
            EXPECT_NE(json.find(commands::owner_name(row.owner)), std::string::npos);
        }
    }
}

// One call and its exact answer. The answer is compared as text, so key order and blanks count
// too.
struct CallCase {
    const char* what;
    std::string name;
    nlohmann::json args;
    bool ok;
    std::string answer;  // JSON text
};

TEST(Dispatcher, CallTable) {
    // Two wordings for a closed library appear in the table: get_recording_audio gives this one,
    // get_capture_audio "The Vault is unavailable."
    const std::string vault_off = "The Audio Vault isn't on — enable History in Settings.";
    // Names must match exactly, in case and blanks. Parameters are read in their declared order
    // and the first failure ends it: with "starred" of the wrong type and "query" missing, "query"
    // is named. For a u32, 4294967295 passes and reaches the owner, while 4294967296, -1 and 1.5
    // are refused. An optional trackId may be absent or null, but a number is still refused.
    const CallCase cases[] = {
        {"app_info answers",
         "app_info",
         {},
         true,
         R"({"name":"kelo","version":"0.1.1-alpha","state":"idle"})"},
        {"extra members are ignored",
         "app_info",
         {{"x", 1}, {"id", "y"}},
         true,
         R"({"name":"kelo","version":"0.1.1-alpha","state":"idle"})"},
        {"capital letter", "App_info", {}, false, failure("Command App_info not found")},
        {"trailing blank", "app_info ", {}, false, failure("Command app_info  not found")},
        {"prefix", "app_inf", {}, false, failure("Command app_inf not found")},
        {"empty name", "", {}, false, failure("Command  not found")},
        {"tagIds missing",
         "list_recordings",
         {{"query", ""}, {"starred", false}, {"kinds", nlohmann::json::array()}},
         false,
         failure(
             "invalid args `tagIds` for command `list_recordings`: command list_recordings missing required "
             "key tagIds")},
        {"tagIds null",
         "list_recordings",
         {{"query", ""}, {"starred", false}, {"kinds", nlohmann::json::array()}, {"tagIds", nullptr}},
         false,
         failure(
             "invalid args `tagIds` for command `list_recordings`: invalid type: null, expected a sequence")},
        {"only the first failing parameter is named",
         "list_recordings",
         {{"starred", "no"}},
         false,
         failure(
             "invalid args `query` for command `list_recordings`: command list_recordings missing required "
             "key query")},
        {"startMs -1",
         "get_capture_audio",
         {{"id", "a"}, {"startMs", -1}},
         false,
         failure(
             "invalid args `startMs` for command `get_capture_audio`: invalid value: integer `-1`, expected "
             "u32")},
        {"startMs 2^32",
         "get_capture_audio",
         {{"id", "a"}, {"startMs", 4294967296ull}},
         false,
         failure(
             "invalid args `startMs` for command `get_capture_audio`: invalid value: integer `4294967296`, "
             "expected u32")},
        {"startMs 1.5",
         "get_capture_audio",
         {{"id", "a"}, {"startMs", 1.5}},
         false,
         failure(
             "invalid args `startMs` for command `get_capture_audio`: invalid type: floating point `1.5`, "
             "expected u32")},
        {"trackId absent reaches the owner",
         "get_capture_audio",
         {{"id", "a"}, {"startMs", 4294967295u}},
         false,
         failure("The Vault is unavailable.")},
        {"trackId null reaches the owner",
         "get_capture_audio",
         {{"id", "a"}, {"trackId", nullptr}, {"startMs", 0}},
         false,
         failure("The Vault is unavailable.")},
        {"trackId of the wrong type",
         "get_capture_audio",
         {{"id", "a"}, {"trackId", 3}, {"startMs", 0}},
         false,
         failure(
             "invalid args `trackId` for command `get_capture_audio`: invalid type: integer `3`, expected a "
             "string")},
        {"starred as a text",
         "set_recording_starred",
         {{"id", "a"}, {"starred", "true"}},
         false,
         failure("invalid args `starred` for command `set_recording_starred`: invalid type: string \"true\", "
                 "expected a boolean")},
        {"nothing answers null", "cancel_download", {{"id", "nothing-downloading"}}, true, "null"},
        {"a handler failure is a string", "get_recording_audio", {{"id", "a"}}, false, failure(vault_off)},
        {"a settings document that does not read",
         "resolve_stash_hotkeys",
         {{"settings", {{"theme", 3}}}},
         false,
         failure("invalid args `settings` for command `resolve_stash_hotkeys`: invalid type: integer `3`, "
                 "expected string or map")},
        {"items must be a list",
         "preview_text_stages",
         {{"items", {{"sample", "a"}}}},
         false,
         failure("invalid args `items` for command `preview_text_stages`: invalid type: map, expected a "
                 "sequence")},
    };
    // A new app for each case, so no case depends on what an earlier one did.
    for (const auto& c : cases) {
        CommandApp a;
        auto answers = std::make_shared<Answers>();
        // An args of {} in the table becomes a JSON null, not an empty object, so it is turned
        // into an object here.
        const bool handled = a.call(c.name, c.args.is_null() ? nlohmann::json::object() : c.args, answers);
        // Asynchronous cases answer only once their task runs; for the others the queue is simply
        // empty.
        a.tasks->run_all();
        // invoke returns false for an unknown name, yet the "not found" answer is still delivered,
        // so the caller gets a reply either way.
        EXPECT_EQ(handled, commands::find_command(c.name) != nullptr) << c.what;
        const auto [ok, json] = answers->only();
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(json, c.answer) << c.what;
    }
}

TEST(Dispatcher, MissingStatesAndByteArgumentsAreRefusedBeforeTheHandlerRuns) {
    // This app is built without its states, so a command fails as soon as it asks for one.
    CommandApp bare(false);
    // A policy that reads well, so the failure below can only be about the missing planId.
    const nlohmann::json policy = nlohmann::json::parse(settings_json::to_json(RetentionPolicy{}).dump());
    EXPECT_EQ(
        bare.answer("get_settings"),
        std::make_pair(false, failure("state not managed for field `state` on command `get_settings`. You "
                                      "must call `.manage()` before using this command")));
    // The value argument comes first and is read before the state is looked up.
    EXPECT_EQ(
        bare.answer("save_retention_policy", {{"policy", policy}}).second,
        failure("invalid args `planId` for command `save_retention_policy`: command save_retention_policy "
                "missing required key planId"));
    // An empty planId is still a value. With both values read, the missing state is what fails
    // next.
    EXPECT_EQ(bare.answer("save_retention_policy", {{"policy", policy}, {"planId", ""}}).second,
              failure("state not managed for field `state` on command `save_retention_policy`. You must call "
                      "`.manage()` before using this command"));

    // This app has its states, so the refusal below is due to the payload alone.
    CommandApp a;
    auto answers = std::make_shared<Answers>();
    // Built by hand so that the payload can be raw bytes in place of a JSON object.
    commands::CommandCall c{"download_model", commands::RawBytes{{1, 2}}, a.app,
                            commands::Responder([answers](bool ok, std::string json) {
                                answers->got.emplace_back(ok, std::move(json));
                            })};
    // True means the name was known, not that the command succeeded. The refusal is read right
    // after, without running any task, so it was given inside invoke.
    EXPECT_TRUE(a.dispatcher.invoke(c));
    EXPECT_EQ(
        answers->only().second,
        failure("invalid args `id` for command `download_model`: command download_model expected a value for "
                "key id but the IPC call used a bytes payload"));
    // Commands without value arguments do not look at the payload.
    commands::CommandCall info{"app_info", commands::RawBytes{{1}}, a.app,
                               commands::Responder([](bool, auto) {})};
    EXPECT_TRUE(a.dispatcher.invoke(info));
}

TEST(Dispatcher, AsynchronousCommandsAnswerFromTheirTaskOrWhenNoTaskCanStart) {
    CommandApp a;
    auto answers = std::make_shared<Answers>();
    ASSERT_TRUE(a.call("stop_capture", nlohmann::json::object(), answers));
    // Nothing is answered yet and one task waits; the answer comes when run_all runs it.
    EXPECT_EQ(answers->count(), 0u);
    EXPECT_EQ(a.tasks->pending(), 1u);
    a.tasks->run_all();
    EXPECT_EQ(answers->count(), 1u);

    // From here the runner turns tasks away. The call still counts as handled and is answered at
    // once with the reason, so the caller is not left waiting for a task that will never run.
    a.tasks->refuse = true;
    auto refused = std::make_shared<Answers>();
    ASSERT_TRUE(a.call("stop_capture", nlohmann::json::object(), refused));
    EXPECT_EQ(refused->only(),
              std::make_pair(false, failure("could not start stop_capture: no threads left")));
}

TEST(Dispatcher, ThreadTasksAnswerFromAnotherThread) {
    auto app = std::make_shared<AppStates>();
    // The real runner in place of the fixture's hand-run one, with a route of its own, so no other
    // part of the app is needed.
    commands::Dispatcher d(std::make_shared<commands::ThreadTaskRunner>());
    // The returned string is already JSON text: it arrives as 7, without added quotes.
    d.route("check_for_update", [](commands::Invocation&) -> commands::Reply { return std::string("7"); });
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> got;
    std::thread::id answered_on;
    commands::CommandCall c{"check_for_update", nlohmann::json::object(), app,
                            commands::Responder([&](bool ok, std::string json) {
                                // The lock covers both values and the notify. The test cannot go
                                // on, and destroy cv, until this block lets go of mu, so
                                // notify_all never touches a condition variable that is gone.
                                std::lock_guard lock(mu);
                                got.emplace(ok, json);
                                answered_on = std::this_thread::get_id();
                                cv.notify_all();
                            })};
    ASSERT_TRUE(d.invoke(c));
    std::unique_lock lock(mu);
    // The predicate also covers an answer that arrived before the wait began, when the
    // notification would otherwise be missed.
    cv.wait(lock, [&] { return got.has_value(); });
    EXPECT_EQ(*got, std::make_pair(true, std::string("7")));
    // Both values are read with the lock still held. A different thread id shows that the
    // handler's answer did not come from inside invoke.
    EXPECT_FALSE(answered_on == std::this_thread::get_id());
}

}  // namespace
}  // namespace kelo::testing
