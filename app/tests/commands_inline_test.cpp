// The commands answered inside the dispatcher, called as the pages call them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/commands/commands.h"
#include "app/commands/event_broadcast.h"
#include "app/models/model_download.h"
#include "app/setup/accessibility.h"
#include "app/startup/desktop_session.h"
#include "core/catalog/catalog.h"
#include "platform/fake/fake_audio_devices.h"
#include "support/command_fixture.h"

namespace kelo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Calls the commands answered inside the dispatcher by name and compares the pair that comes back,
// a success flag and the reply's JSON text. Each InlineCommands test builds its own CommandApp and
// then registers state or fakes with manage; the next answer already uses them, so steps within a
// test depend on their order. The fakes and hooks stay in the test's hands and are changed between
// answers to show what is read afresh. This encoder gives the audio test a result of its own to
// compare the reply with. The last test leaves the dispatcher out and drives an EventBroadcast
// directly.
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes. Four bytes make one pass here and leave i = 3 for the tail below.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter: a plain char may be signed, and a byte of 0x80 or more would then
        // spread its sign over the other two bytes' bits.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        // Shifts of 18, 12, 6 and 0 take the 24 bits six at a time from the top: "Man" is
        // 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu".
        for (int s = 18; s >= 0; s -= 6) out += abc[(n >> s) & 63];
    }
    // One or two bytes are left over and are padded to four characters: "M" becomes "TQ==" and
    // "Ma" becomes "TWE=". Empty input skips this and the loop, and gives an empty string.
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(InlineCommands, RecordingAudioIsTheWholeFileWithPeaksAndTheStoredDuration) {
    CommandApp a;
    // Asked before the vault is opened, so the refusal is about the vault and not about the id
    // "x".
    auto missing = a.answer("get_recording_audio", {{"id", "x"}});
    EXPECT_EQ(missing.second, failure("The Audio Vault isn't on — enable History in Settings."));

    a.vault->open();
    vault::Recording r;
    r.id = "00000000-0000-4000-8000-000000000001";
    r.audio_filepath = "recordings/" + r.id + ".wav";
    r.created_at = 1000;
    r.duration_ms = 1234;  // what the row says, not the file's length
    vault::TranscriptVersion t;
    t.id = "00000000-0000-4000-8000-000000000002";
    t.recording_id = r.id;
    t.model_used = "m";
    // A constant -0.5 makes the expected peak the same wherever the 3000 samples are cut into
    // groups.
    ASSERT_TRUE(a.vault->library()->insert_dictation(r, t, std::vector<float>(3000, -0.5f)));

    const auto [ok, json] = a.answer("get_recording_audio", {{"id", r.id}});
    ASSERT_TRUE(ok) << json;
    const auto reply = nlohmann::json::parse(json);
    // The row's path is relative to the library folder. The file is read back here so that the
    // reply is compared with what is on disk, header included.
    std::ifstream in(a.dir.path() / "library" / r.audio_filepath, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(reply["wav_base64"], base64(bytes));
    EXPECT_EQ(reply["duration_ms"], 1234);
    // Must hold before the loop below, which would pass without checking anything on an empty
    // list.
    ASSERT_FALSE(reply["peaks"].empty());
    EXPECT_LE(reply["peaks"].size(), 800u);
    // Samples of -0.5 must show as +0.5: a peak is a magnitude. The tolerance leaves room for
    // rounding on the way through the file.
    for (const auto& p : reply["peaks"]) EXPECT_NEAR(p.get<double>(), 0.5, 1e-3);
    // Checked on the raw text because nlohmann::json sorts object keys when it parses, which would
    // put duration_ms first and hide the order the reply was written in.
    EXPECT_EQ(json.substr(0, 15), R"({"wav_base64":")");

    // A well-formed id without a row gets a different answer from a row whose file has been
    // deleted, which is the case set up next.
    EXPECT_EQ(a.answer("get_recording_audio", {{"id", "00000000-0000-4000-8000-000000000009"}}).second,
              failure("That recording no longer exists."));
    fs::remove(a.dir.path() / "library" / r.audio_filepath);
    EXPECT_EQ(a.answer("get_recording_audio", {{"id", r.id}}).second,
              failure("The audio for this recording is gone. Its transcript is what is left."));
}

TEST(InlineCommands, TemplatesPreviewsAndBuiltins) {
    CommandApp a;
    (void)a.settings->update([](Settings& s) {
        // The active id set below matches no profile, so the template has to fall back to the
        // first profile's model.
        s.profiles[0].model = "first-model";
        s.active_profile_id = "nobody";
    });
    const auto tmpl = nlohmann::json::parse(a.answer("default_profile_template").second);
    // A template carries empty strings for id and name but null for prompt and hotkey; the page
    // can tell "blank" from "not set".
    EXPECT_EQ(tmpl["id"], "");
    EXPECT_EQ(tmpl["name"], "");
    EXPECT_EQ(tmpl["model"], "first-model");
    EXPECT_TRUE(tmpl["prompt"].is_null());
    EXPECT_TRUE(tmpl["hotkey"].is_null());
    // Stages are objects keyed by their kind, so index and key together pin the order of the chain
    // as well as the switch.
    ASSERT_EQ(tmpl["audio_chain"].size(), 5u);
    EXPECT_TRUE(tmpl["audio_chain"][0]["high_pass"]["enabled"]);
    EXPECT_FALSE(tmpl["audio_chain"][2]["noise_gate"]["enabled"]);
    ASSERT_EQ(tmpl["text_chain"].size(), 5u);
    EXPECT_FALSE(tmpl["text_chain"][1]["filler"]["enabled"]);

    EXPECT_EQ(a.answer("preview_text_stages", {{"items", nlohmann::json::array()}}),
              std::make_pair(true, "[]"s));
    // Items come in two shapes, a [sample, stage] pair and an object with both keys, and are
    // answered in order. The first loses both "um" and closes up to "so yes"; the second has its
    // filler stage switched off and comes back unchanged.
    const auto previews = a.answer(
        "preview_text_stages",
        {{"items", nlohmann::json::parse(R"([["um so um yes", {"filler": {"enabled": true, "words": ["um"]}}],
                                             {"sample": "um keep", "stage": {"filler": {"enabled": false, "words": ["um"]}}}])")}});
    EXPECT_EQ(previews, std::make_pair(true, R"(["so yes","um keep"])"s));
    // A pair without its stage fails the whole call. The text is searched rather than compared, so
    // the wording around the quoted part is left open.
    const auto short_item =
        a.answer("preview_text_stages", {{"items", nlohmann::json::parse(R"([["alone"]])")}});
    EXPECT_FALSE(short_item.first);
    EXPECT_NE(short_item.second.find("invalid args `items` for command `preview_text_stages`"),
              std::string::npos);

    const auto builtins = nlohmann::json::parse(a.answer("builtin_capture_profiles").second);
    ASSERT_EQ(builtins.size(), 2u);
    EXPECT_EQ(builtins[0]["id"], "microphone");
    EXPECT_EQ(builtins[1]["id"], "microphone-system-audio");
}

TEST(InlineCommands, ModelChoiceAndDownloads) {
    CommandApp a;
    (void)a.settings->update([](Settings& s) { s.model = "not-installed"; });
    // The result of find is dereferenced unchecked, so this id has to stay in the catalog.
    const auto turbo = *catalog::find("whisper-large-v3-turbo-q5_k_m");
    // Which branch runs depends on whether this build's catalog lets the model be fetched; the
    // checks after the branches hold either way.
    if (!models::can_download(turbo)) {
        // Nothing installed or found, and nothing this build can fetch.
        EXPECT_EQ(a.answer("preselected_model"), std::make_pair(true, "null"s));
        EXPECT_EQ(a.answer("download_model", {{"id", turbo.id}}).second,
                  failure(models::no_download_text(turbo)));
    } else {
        EXPECT_EQ(a.answer("preselected_model").second, R"("whisper-large-v3-turbo-q5_k_m")");
    }
    EXPECT_EQ(a.answer("download_model", {{"id", "no-such-model"}}).second,
              failure("unknown model 'no-such-model'"));
    // Cancelling a download that is not running is a success, so a page may send it at any time.
    EXPECT_EQ(a.answer("cancel_download", {{"id", "whisper-large-v3-turbo-q5_k_m"}}),
              std::make_pair(true, "null"s));
    EXPECT_EQ(a.answer("set_active_model", {{"id", "whisper-base"}}).second,
              failure("model 'whisper-base' isn't installed"));
}

// A permission probe whose answers are plain fields. Trust and the right to post key events are
// separate, so a test can grant one without the other, and the counters show how often the user
// would have been asked.
class FakeAccess final : public access::AccessProbe {
public:
    bool trusted() override { return trust; }
    // Prompting does not grant anything: it returns the trust as it stands, and the test sets
    // trust later as the user would.
    bool prompt_for_trust() override {
        ++prompts;
        return trust;
    }
    bool may_post_events() override { return post; }
    void request_post_events() override { ++requests; }
    // A message in open_failure turns the call into an error of kind unsupported; an empty
    // optional means it succeeded.
    Result<void> open_settings() override {
        if (open_failure) return fail(ErrorKind::unsupported, *open_failure);
        return {};
    }
    bool trust = false, post = false;
    int prompts = 0, requests = 0;
    std::optional<std::string> open_failure;
};

TEST(InlineCommands, TheDesktopSessionTellsTheLayersInPlaceAndWhatWorksWithoutShortcuts) {
    CommandApp a;
    // Without a recorded session: an X11 session's own layers, nothing to tell.
    auto x11 = nlohmann::json::parse(a.answer("desktop_session").second);
    EXPECT_EQ(x11["kind"], "x11");
    EXPECT_EQ(x11["keystrokes"], "native");
    EXPECT_TRUE(x11["notices"].empty());

    auto state = std::make_shared<startup::DesktopSessionState>(startup::SessionKind::wayland);
    state->set_delivery(startup::choose_wayland_delivery({true, true, true, false, false}));
    startup::DesktopSession shortcuts;
    // With both flags false no shortcut layer is chosen, which accounts for the "none" and the
    // single notice below; the portal test passes true first and gets no notice.
    startup::choose_wayland_shortcuts(shortcuts, false, false);
    state->set_shortcuts(shortcuts);
    a.app->manage(state);
    auto wayland = nlohmann::json::parse(a.answer("desktop_session").second);
    EXPECT_EQ(wayland["kind"], "wayland");
    EXPECT_EQ(wayland["keystrokes"], "native");
    EXPECT_EQ(wayland["clipboard"], "native");
    EXPECT_EQ(wayland["shortcuts"], "none");
    ASSERT_EQ(wayland["notices"].size(), 1u);
    // The command for binding a key by hand has to name both the action and the socket. Only parts
    // are looked for, since the socket's folder belongs to the test run.
    EXPECT_NE(wayland["shortcut_command"].get<std::string>().find("trigger_dictation"), std::string::npos);
    EXPECT_NE(wayland["shortcut_command"].get<std::string>().find("kelo.sock"), std::string::npos);
    EXPECT_EQ(wayland["shortcut_dialog"], false);
    EXPECT_TRUE(wayland["shortcut_triggers"].empty());
    // No portal hooks were passed to set_shortcuts above, so there is no dialog to open and the
    // command fails with a reason.
    EXPECT_EQ(
        a.answer("open_shortcut_dialog").second,
        failure(
            "could not open the desktop's shortcut dialog: this desktop has no dialog of its own for kelo's "
            "shortcuts"));
}

TEST(InlineCommands, ThePortalsKeysAndItsDialogAreToldAndOpened) {
    CommandApp a;
    auto state = std::make_shared<startup::DesktopSessionState>(startup::SessionKind::wayland);
    startup::DesktopSession chosen;
    startup::choose_wayland_shortcuts(chosen, true, false);
    std::vector<std::pair<std::string, std::string>> keys = {{"SHIFT+SUPER+SPACE", "Shift+Super+Space"}};
    bool dialog = true;
    int opened = 0;
    // The hooks capture the locals above by reference, so changing keys, no_esc or dialog later
    // changes what the next answer reads. That is how the test shows nothing is cached.
    startup::ShortcutPortalHooks hooks;
    hooks.triggers = [&] { return keys; };
    hooks.has_dialog = [&] { return dialog; };
    hooks.open_dialog = [&]() -> Result<void> {
        ++opened;
        return {};
    };
    std::optional<std::string> no_esc;
    hooks.cancel_problem = [&] { return no_esc; };
    state->set_shortcuts(chosen, {}, hooks);
    a.app->manage(state);
    auto answer = nlohmann::json::parse(a.answer("desktop_session").second);
    EXPECT_TRUE(answer["notices"].empty());
    EXPECT_EQ(answer["shortcut_dialog"], true);
    // A braced list of pairs with string keys becomes an object in nlohmann::json, so triggers are
    // keyed by binding with the text to show as the value.
    EXPECT_EQ(answer["shortcut_triggers"], nlohmann::json({{"SHIFT+SUPER+SPACE", "Shift+Super+Space"}}));
    EXPECT_EQ(a.answer("open_shortcut_dialog").second, "null");
    EXPECT_EQ(opened, 1);
    // The desktop changed the keys since: the next answer tells the new ones.
    keys[0].second = "Ctrl+Alt+D";
    answer = nlohmann::json::parse(a.answer("desktop_session").second);
    EXPECT_EQ(answer["shortcut_triggers"]["SHIFT+SUPER+SPACE"], "Ctrl+Alt+D");
    // A text from cancel_problem becomes a notice: it is put after "Cancelling a take with Esc: "
    // and closed with a full stop.
    no_esc = "this desktop binds kelo's shortcuts once per session";
    answer = nlohmann::json::parse(a.answer("desktop_session").second);
    EXPECT_EQ(answer["notices"],
              nlohmann::json(
                  {"Cancelling a take with Esc: this desktop binds kelo's shortcuts once per session."}));
    // Without a dialog the command is refused before open_dialog is called, so the count stays at
    // 1.
    dialog = false;
    EXPECT_NE(a.answer("open_shortcut_dialog").second.find("no dialog of its own"), std::string::npos);
    EXPECT_EQ(opened, 1);
}

TEST(InlineCommands, AccessRequestsSettleTheFlagsOnce) {
    CommandApp a;
    auto probe = std::make_shared<FakeAccess>();
    // State is looked up by type, so the fake is registered as the interface and not as
    // FakeAccess.
    a.app->manage(std::shared_ptr<access::AccessProbe>(probe));
    // These two flags are shared by the whole process; they are reset so that an earlier test
    // cannot decide this one.
    access::grant_pending() = false;
    access::post_event_requested() = false;

    probe->open_failure = "no settings application";
    EXPECT_EQ(a.answer("open_accessibility").second,
              failure("could not launch the desktop's settings: no settings application"));
    // The settings never opened, so no grant is being waited for and the next status must not ask
    // for key events.
    EXPECT_FALSE(access::grant_pending());
    EXPECT_EQ(a.answer("accessibility_status").second, R"("denied")");

    EXPECT_EQ(a.answer("request_accessibility").second, R"("denied")");
    EXPECT_EQ(probe->prompts, 1);
    EXPECT_TRUE(access::grant_pending());
    probe->trust = true;  // granted in the desktop's settings; key events still missing
    // The first status that sees trust while a grant is pending asks for key events once, clears
    // the pending flag and records the request. The answer stays "denied" until both rights are
    // there.
    EXPECT_EQ(a.answer("accessibility_status").second, R"("denied")");
    EXPECT_EQ(probe->requests, 1);
    EXPECT_FALSE(access::grant_pending());
    EXPECT_TRUE(access::post_event_requested());
    probe->post = true;
    EXPECT_EQ(a.answer("accessibility_status").second, R"("granted")");
    // Still 1: the pending flag is already cleared, so polling the status does not ask again.
    EXPECT_EQ(probe->requests, 1);
    probe->trust = false;  // trust withdrawn after the request
    EXPECT_EQ(a.answer("accessibility_status").second, R"("denied")");
}

TEST(InlineCommands, WindowAndDictationCommandsUseTheirServices) {
    CommandApp a;
    // Without registered services the command is refused by its own name instead of seeming to
    // work.
    EXPECT_EQ(
        a.answer("stop_dictation").second,
        failure("kelo cannot run stop_dictation yet: the dictation pipeline is not part of this build."));
    auto services = std::make_shared<commands::InlineServices>();
    std::vector<std::string> calls;
    services->navigate_main = [&](std::string_view view, std::optional<std::string> section) {
        calls.push_back(std::string(view) + "/" + section.value_or("-"));
    };
    services->stop_dictation = [&] { calls.push_back("auto-stop"); };
    a.app->manage(services);
    // A null section reaches the service as an empty optional, which the recorder writes as "-".
    EXPECT_EQ(a.answer("open_settings", {{"section", nullptr}}), std::make_pair(true, "null"s));
    EXPECT_EQ(a.answer("open_settings", {{"section", "library"}}), std::make_pair(true, "null"s));
    EXPECT_EQ(a.answer("stop_dictation"), std::make_pair(true, "null"s));
    EXPECT_EQ(calls, (std::vector<std::string>{"settings/-", "settings/library", "auto-stop"}));
    EXPECT_EQ(a.answer("list_microphones").second, "[]");  // no audio layer registered
    auto devices = std::make_shared<platform::FakeAudioDevices>();
    devices->add_device(platform::fake_microphone("Built-in Microphone"));
    platform::FakeInputDevice speaker = platform::fake_microphone("Speakers");
    // A device without input must not be offered as a microphone; the others keep the order they
    // were added in.
    speaker.has_input = false;
    devices->add_device(speaker);
    devices->add_device(platform::fake_microphone("USB Headset"));
    a.app->manage(std::shared_ptr<platform::AudioDeviceLayer>(devices));
    EXPECT_EQ(a.answer("list_microphones").second, R"(["Built-in Microphone","USB Headset"])");
}

// Pages and listeners write to one log, so their order relative to each other can be checked. The
// log pointer must be set before the first delivery, and a failing delivery is logged before it
// returns its error.
class RecordingPages final : public events::PageEvents {
public:
    Result<void> deliver(std::string_view name, std::string_view payload) override {
        log->push_back("page " + std::string(name) + " " + std::string(payload));
        if (failing) return fail(ErrorKind::unavailable, "the page is gone");
        return {};
    }
    std::vector<std::string>* log = nullptr;
    bool failing = false;
};

TEST(EventBroadcast, NamesAreCheckedAndPagesHearFirst) {
    // Letters outside ASCII are accepted, as are digits and the marks - / : _ used here. The empty
    // name, a space, a dot and the byte 0xff, which cannot occur in UTF-8, are refused.
    const std::pair<const char*, bool> names[] = {
        {"settings-changed", true},
        {"model/progress:2_a", true},
        {"ereignis-über", true},
        {"事件", true},
        {"", false},
        {"pill state", false},
        {"a.b", false},
        {"x\xff", false},
    };
    for (const auto& [name, ok] : names) EXPECT_EQ(events::valid_event_name(name), ok) << name;

    std::vector<std::string> log;
    auto pages = std::make_shared<RecordingPages>();
    pages->log = &log;
    auto hub = std::make_shared<events::EventBroadcast>(pages);
    hub->listen("settings-changed", [&](std::string_view payload) {
        log.push_back("listener " + std::string(payload));
        hub->emit_json_all("tray/refresh", "{}");  // a listener may broadcast in turn
    });
    EXPECT_TRUE(hub->broadcast("settings-changed", std::nullopt));
    // A missing payload is sent as null. The nested broadcast reaches the page after the
    // listener's own line, which shows the hub can be entered again from a listener.
    EXPECT_EQ(log, (std::vector<std::string>{"page settings-changed null", "listener null",
                                             "page tray/refresh {}"}));
    log.clear();
    // A refused name must reach neither pages nor listeners: the log checked at the end holds no
    // trace of it.
    EXPECT_EQ(hub->broadcast("bad name", "1").error(),
              Error(ErrorKind::invalid_argument, "illegal event name: bad name"));
    pages->failing = true;
    EXPECT_EQ(hub->broadcast("settings-changed", "1").error(),
              Error(ErrorKind::unavailable, "the page is gone"));
    // The page's error ends the broadcast, so the listener does not hear an event the page missed.
    EXPECT_EQ(log, std::vector<std::string>{"page settings-changed 1"});
}

}  // namespace
}  // namespace kelo::testing
