// The tray menu through the in-memory tray: construction, the profile
// entries, the detected-audio block, and what picks do.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/settings/settings_state.h"
#include "app/tray/tray.h"
#include "platform/fake/fake_tray.h"
#include "support/command_fixture.h"

namespace kelo::tray {
namespace {

using platform::TrayEntry;

// Rows as "id|label" ("-" for separators, "[...]" when disabled, "*" when
// checked), submenus indented below their row.
std::vector<std::string> rows(const std::vector<TrayEntry>& entries, const std::string& indent = "") {
    // Walks the entries depth first, so a submenu's rows follow their parent directly and a whole
    // menu can be compared as one flat list.
    std::vector<std::string> out;
    for (const TrayEntry& e : entries) {
        if (e.kind == TrayEntry::Kind::Separator) {
            out.push_back(indent + "-");
            continue;
        }
        std::string row = e.id + "|" + e.label;
        // The star goes on before the brackets, so a checked entry that is also disabled reads
        // "[*id|label]". The indent stays outside both.
        if (e.checked) row = "*" + row;
        if (!e.enabled) row = "[" + row + "]";
        out.push_back(indent + row);
        // Each level adds two spaces: a child of a top-level entry starts with two, its own child
        // with four.
        for (const auto& child : rows(e.children, indent + "  ")) out.push_back(child);
    }
    return out;
}

// The tests copy this list and edit it by index: 0 is the record row, 1 the other recording
// profiles, 2 the first separator, 3 the profile submenu. Adding or moving a row here means
// changing those indexes too.
const std::vector<std::string> kFixedRows = {
    "record|Start recording",
    "record-with|Other recording profiles",
    "-",
    "profile|Transcription profile",
    "-",
    "open|Open kelo",
    "check-updates|Check for Updates…",
    "settings|Settings…",
    "logs|Reveal log in the file manager",
    "-",
    "quit|Quit kelo",
};

// Builds a tray over fakes for each test. Menu changes wait in `ui` until drained, and the
// registered actions write what they were asked to do into `navigations` and `answers`.
class TrayTest : public ::testing::Test {
protected:
    TrayTest() {
        settings::LoadResult loaded;
        loaded.settings = Settings::defaults();
        // A copy of the first default profile, taken before the renaming below. The two then
        // differ in id and name, and the second one is made active.
        Profile second = loaded.settings.profiles[0];
        loaded.settings.profiles[0].name = "Everyday";
        second.id = "notes";
        second.name = "Notes";
        loaded.settings.profiles.push_back(second);
        loaded.settings.active_profile_id = "notes";
        settings = std::make_shared<SettingsState>(std::move(loaded));
        app->manage(settings);
        // Reads `queued` at the time of the call, so a test sets the member and renders again to
        // see the change.
        actions->queued_profile = [this] { return queued; };
        // Writes one string per call as view/section/focus, with "-" for a part that was not
        // given: settings with section general and no focus gives "settings/general/-".
        actions->navigate_main = [this](std::string_view view, std::optional<std::string> section,
                                        std::optional<std::string> focus) {
            navigations.push_back(std::string(view) + "/" + section.value_or("-") + "/" +
                                  focus.value_or("-"));
        };
        // Writes id@generation and the answer: accepting generation 7 for us.zoom.xos gives
        // "us.zoom.xos@7+", declining it ends in "-".
        actions->answer_prompt = [this](const std::string& id, std::uint64_t gen, bool accepted) {
            answers.push_back(id + "@" + std::to_string(gen) + (accepted ? "+" : "-"));
        };
        actions->reveal = reveal;
        app->manage(actions);
        auto built = build_tray(app, fake, ui);
        EXPECT_TRUE(built) << built.error().message();
        state = *built;
    }

    // What the tray's menu does with a pick of `id`.
    void pick(std::string_view id) { on_menu_event(state.get(), actions.get(), settings.get(), id); }

    std::vector<std::string> shown() {
        // Rendering only queues its menu change. Without draining first, the rows would be those
        // from before the last render.
        ui->drain();
        return rows(fake->menu().entries);
    }
    DetectedAudioInput playing(const std::string& app_id) {
        DetectedAudioInput in;
        in.playing = std::pair{app_id, std::string("microphone-system-audio")};
        // Only Zoom has a name here. For another application the id comes back, so the id also
        // appears in the labels.
        in.app_name = [](const std::string& id) { return id == "us.zoom.xos" ? std::string("Zoom") : id; };
        in.capture_profile_name = [](const std::string&) { return std::optional<std::string>("Meeting"); };
        return in;
    }

    // These initialisers run before the constructor body, which can therefore use the app, the
    // fakes and the actions. `settings` and `state` stay null until the body sets them.
    AppHandle app = std::make_shared<AppStates>();
    std::shared_ptr<platform::FakeTray> fake = std::make_shared<platform::FakeTray>();
    std::shared_ptr<platform::FakeFileReveal> reveal = std::make_shared<platform::FakeFileReveal>();
    std::shared_ptr<QueuedUiDispatch> ui = std::make_shared<QueuedUiDispatch>();
    std::shared_ptr<SettingsState> settings;
    std::shared_ptr<TrayActions> actions = std::make_shared<TrayActions>();
    std::shared_ptr<TrayState> state;
    std::optional<std::string> queued;
    std::vector<std::string> navigations;
    std::vector<std::string> answers;
};

TEST_F(TrayTest, StartsWithTheFixedEntriesAndItsIcons) {
    // Read without draining: the fixed entries must already be in place when build_tray returns.
    EXPECT_EQ(rows(fake->menu().entries), kFixedRows);
    EXPECT_EQ(fake->tooltip(), "kelo");
    // A 16 x 16 SVG in one colour, the grey of symbolic icons, that panels recolour.
    const std::string svg(icon_svg());
    EXPECT_EQ(fake->icon_bytes(), svg.size());
    EXPECT_TRUE(svg.starts_with("<svg ")) << svg;
    EXPECT_NE(svg.find(R"(viewBox="0 0 16 16")"), std::string::npos) << svg;
    std::size_t fills = 0;
    // Checks every fill in the image, not just the first. The 14 characters are the 6 of fill=",
    // the 7 of the colour and the closing quote.
    for (auto at = svg.find("fill=\""); at != std::string::npos; at = svg.find("fill=\"", at + 1)) {
        EXPECT_EQ(svg.substr(at, 14), R"(fill="#bebebe")");
        ++fills;
    }
    EXPECT_GE(fills, 1u);
    // The windows keep a 36 x 36 RGBA PNG.
    const auto png = icon_png();
    ASSERT_GT(png.size(), 24u);
    // A PNG starts with one non-text byte, so the letters are at 1 to 3.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // PNG numbers are big-endian. After the 8-byte signature come the header chunk's length and
    // type, 4 bytes each, which puts the width at 16, the height at 20, the bit depth at 24 and
    // the colour type at 25.
    const auto be32 = [&](std::size_t at) {
        return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    };
    EXPECT_EQ(be32(16), 36);  // width
    EXPECT_EQ(be32(20), 36);  // height
    EXPECT_EQ(png[25], 6);    // RGBA
    EXPECT_EQ(app->try_state<TrayState>(), state);
}

TEST_F(TrayTest, ProfileEntriesCheckTheActiveProfileAndMarkTheQueuedOne) {
    render_profile_entries(state.get(), settings.get(), actions.get());
    auto menu = shown();
    // Rows 3 to 5 are the submenu's own row and its two children.
    EXPECT_EQ(
        std::vector<std::string>(menu.begin() + 3, menu.begin() + 6),
        (std::vector<std::string>{"profile|Transcription profile", "  dictation-profile:default|Everyday",
                                  "  *dictation-profile:notes|Notes"}));
    // Queued and active are marked apart: the queued profile gets the sign in its label, while the
    // check stays on the active one.
    queued = "default";
    render_profile_entries(state.get(), settings.get(), actions.get());
    menu = shown();
    EXPECT_EQ(menu[4], "  dictation-profile:default|◌ Everyday");
    EXPECT_EQ(menu[5], "  *dictation-profile:notes|Notes");

    queued.reset();
    (void)settings->update([](Settings& s) { s.active_profile_id = "gone"; });
    // The active id "gone" now matches neither profile, and the check is expected on the first one
    // instead of nowhere.
    render_profile_entries(state.get(), settings.get(), actions.get());
    menu = shown();
    EXPECT_EQ(menu[4], "  *dictation-profile:default|Everyday");
    EXPECT_EQ(menu[5], "  dictation-profile:notes|Notes");
}

TEST_F(TrayTest, DetectedAudioShowsReplacesAndHidesAndReRenderingChangesNothing) {
    render_detected_audio(state.get(), playing("us.zoom.xos"));
    std::vector<std::string> expected = kFixedRows;
    // No recording profile is chosen: "Other recording profiles" goes grey.
    expected[1] = "[record-with|Other recording profiles]";
    // The block goes in at index 2, before the first separator, and brings a separator of its own.
    // That puts the status row at 3 and the offer at 4, which the edits below rely on.
    expected.insert(expected.begin() + 2, {"-", "[detected-status|Zoom is playing audio]",
                                           "record-playing-capture:us.zoom.xos|Record Zoom with Meeting"});
    EXPECT_EQ(shown(), expected);

    // Taken after shown() has drained the queue, so the count includes the first render and any
    // further update would come from the repeated one.
    const std::size_t updates = fake->updates();
    render_detected_audio(state.get(), playing("us.zoom.xos"));
    // Equal input must not even queue work. Checking the queue before anything drains it shows
    // that the render itself stopped early.
    EXPECT_EQ(ui->pending(), 0u);
    EXPECT_EQ(fake->updates(), updates);

    render_detected_audio(state.get(), playing("com.tinyspeck.slackmacgap"));
    expected[3] = "[detected-status|com.tinyspeck.slackmacgap is playing audio]";
    expected[4] =
        "record-playing-capture:com.tinyspeck.slackmacgap|Record com.tinyspeck.slackmacgap with Meeting";
    EXPECT_EQ(shown(), expected);

    DetectedAudioInput prompt = playing("us.zoom.xos");
    // The menu shows the Slack offer at this point and this input names Zoom, so equal input
    // cannot explain the empty queue: a pending prompt alone holds back the change.
    prompt.prompt_pending = true;
    render_detected_audio(state.get(), prompt);
    EXPECT_EQ(ui->pending(), 0u);

    // Input with nothing playing takes the block away with its separator. The other recording
    // profiles stay grey, unlike in the menu first built, because this input chooses no profile
    // either.
    render_detected_audio(state.get(), DetectedAudioInput{});
    expected = kFixedRows;
    expected[1] = "[record-with|Other recording profiles]";
    EXPECT_EQ(shown(), expected);
    const std::size_t hidden = fake->updates();
    render_detected_audio(state.get(), DetectedAudioInput{});
    // Hiding what is already hidden queues nothing, so there is nothing to drain.
    EXPECT_EQ(ui->drain(), 0u);
    EXPECT_EQ(fake->updates(), hidden);
}

TEST_F(TrayTest, ARunningCaptureEmptiesTheOfferBlockUntilItEnds) {
    render_detected_audio(state.get(), playing("us.zoom.xos"));
    std::vector<std::string> offered = kFixedRows;
    offered[1] = "[record-with|Other recording profiles]";
    offered.insert(offered.begin() + 2, {"-", "[detected-status|Zoom is playing audio]",
                                         "record-playing-capture:us.zoom.xos|Record Zoom with Meeting"});
    ASSERT_EQ(shown(), offered);

    refresh_capture_entries(state.get(), "● 0:07");
    // The expected menu starts again from the fixed rows, so the whole offer block must be gone,
    // not just disabled, and the first row must offer to stop.
    std::vector<std::string> recording = kFixedRows;
    recording[0] = "record|Stop recording";
    recording[1] = "[record-with|Other recording profiles]";
    EXPECT_EQ(shown(), recording);
    EXPECT_EQ(fake->menu().title, "● 0:07");
    // A prompt that comes while it records is held, not shown.
    DetectedAudioInput prompt = playing("us.zoom.xos");
    prompt.prompt_pending = true;
    render_detected_audio(state.get(), prompt);
    show_prompt(state.get(),
                DetectedState{DetectedState::Kind::Prompt, "us.zoom.xos", "Zoom", "Meeting", 3, true});
    // A later tick redraws while the prompt is held. The rows must stay as they were, so the tick
    // must not let the prompt through.
    refresh_capture_entries(state.get(), "● 0:08");
    EXPECT_EQ(shown(), recording);

    // No title means the capture has ended. The held prompt of generation 3 must then appear, once
    // and not twice, and the tray title changes from the running time to the queued mark.
    refresh_capture_entries(state.get(), std::nullopt);
    auto after = shown();
    EXPECT_EQ(std::count(after.begin(), after.end(), "[detected-status|Zoom is playing audio]"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(),
                         "accept-detected-capture:3:us.zoom.xos|Record Zoom with Meeting"),
              1);
    EXPECT_EQ(fake->menu().title, std::string(kQueuedMark));
}

TEST_F(TrayTest, PromptEntriesCountOnlyForTheShownGeneration) {
    RecordState record;
    record.detected = {DetectedState::Kind::Prompt, "us.zoom.xos", "Zoom", "Meeting", 7, true};
    // Sets the shown state without rendering. The picks below are judged against this state, not
    // against the rows in the fake tray.
    state->set_record_state(record);
    const auto items = detected_capture_items(record.detected);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "accept-detected-capture:7:us.zoom.xos");
    EXPECT_EQ(items[0].label, "Record Zoom with Meeting");
    EXPECT_EQ(items[1].id, "decline-detected-capture:7:us.zoom.xos");
    EXPECT_EQ(items[1].label, "Not now");

    // Each of these four differs from the shown prompt in one way, and none may reach
    // answer_prompt. Were the generation not compared, a click on an old menu could answer a newer
    // prompt.
    pick("accept-detected-capture:6:us.zoom.xos");   // superseded
    pick("accept-detected-capture:7:other.app");     // another application
    pick("record-playing-capture:us.zoom.xos");      // not a playing offer
    pick("accept-detected-capture:-7:us.zoom.xos");  // malformed
    EXPECT_TRUE(answers.empty());
    // A leading plus is read as part of the number, so +7 matches generation 7. The decline after
    // it still counts, as the state set above has not changed in between.
    pick("accept-detected-capture:+7:us.zoom.xos");
    pick("decline-detected-capture:7:us.zoom.xos");
    EXPECT_EQ(answers, (std::vector<std::string>{"us.zoom.xos@7+", "us.zoom.xos@7-"}));
}

// A pick in the tray itself reaches the registered actions and the shown
// menu state, as a pick by the user does.
TEST_F(TrayTest, APickInTheTrayReachesTheRegisteredActionsAndState) {
    ASSERT_TRUE(fake->pick("settings"));
    EXPECT_EQ(navigations, (std::vector<std::string>{"settings/general/-"}));
    show_prompt(state.get(),
                DetectedState{DetectedState::Kind::Prompt, "us.zoom.xos", "Zoom", "Meeting", 3, true});
    // Runs the queued menu change first, so that the pick is made in a menu that shows the prompt.
    ui->drain();
    ASSERT_TRUE(fake->pick("accept-detected-capture:3:us.zoom.xos"));
    EXPECT_EQ(answers, (std::vector<std::string>{"us.zoom.xos@3+"}));
}

TEST(TrayIds, GenerationAndApplicationParse) {
    using P = std::optional<std::pair<std::uint64_t, std::string>>;
    // The text splits at the first colon, so "0:a:b" gives 0 and "a:b". The largest 64-bit number
    // is accepted and one more is refused rather than wrapped to 0. Both sides must have something
    // in them, and a plus alone is no number.
    const std::pair<const char*, P> cases[] = {
        {"7:us.zoom.xos", P{{7, "us.zoom.xos"}}},
        {"+7:a", P{{7, "a"}}},
        {"0:a:b", P{{0, "a:b"}}},
        {"18446744073709551615:a", P{{UINT64_MAX, "a"}}},
        {"18446744073709551616:a", std::nullopt},
        {"-1:a", std::nullopt},
        {"7", std::nullopt},
        {"7:", std::nullopt},
        {":a", std::nullopt},
        {"+:a", std::nullopt},
        {"7x:a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_generation_id(text), want) << text;
}

TEST_F(TrayTest, FixedEntriesNavigateAndWorkersRunOnTheirOwnThreads) {
    // Five picks but three navigations: the submenu's own row and the status row do nothing.
    pick("open");
    pick("settings");
    pick("check-updates");
    pick("profile");
    pick("detected-status");
    EXPECT_EQ(navigations,
              (std::vector<std::string>{"captures/-/-", "settings/general/-", "settings/about/updates"}));

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ran;
    auto note = [&](std::string what) {
        std::lock_guard lock(mu);
        ran.push_back(std::move(what));
        // Notified while still holding the lock, so the test cannot wake, finish and destroy `cv`
        // while a worker is still using it.
        cv.notify_all();
    };
    // Grants the switch to "notes" alone. The worker that switches may start only after a yes, so
    // the pick of "unknown" leaves no entry in `ran`.
    actions->request_profile_switch = [](const std::string& id) { return id == "notes"; };
    actions->switch_profile_from_tray = [&](const std::string& id) { note("switch " + id); };
    actions->record_with_profile = [&](const std::string& id) { note("record with '" + id + "'"); };
    actions->toggle_capture = [&] { note("toggle"); };
    pick("dictation-profile:unknown");  // refused: no worker
    pick("dictation-profile:notes");
    // An empty id after the colon is passed on as it is, not refused.
    pick("record-profile:");
    pick("record");
    std::unique_lock lock(mu);
    // Waits without a limit for the three workers, so a pick that starts no worker shows up as a
    // hang, not as a failed check.
    cv.wait(lock, [&] { return ran.size() == 3; });
    // The workers finish in no fixed order, so the entries are sorted before comparing.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"record with ''", "switch notes", "toggle"}));
}

TEST_F(TrayTest, RevealLogShowsTheLogFileOrItsFolder) {
    testing::ScratchDir dir;
    const char* old = getenv("XDG_STATE_HOME");
    // Copied because setenv may invalidate what getenv returned. After that, `old` serves only to
    // tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    const auto logs = dir.path() / "com.fernwick.kelo" / "logs";
    std::filesystem::create_directories(logs);
    // Revealing runs on a worker of its own: wait for each.
    auto wait_for = [&](std::size_t n) {
        // Gives up after 10000 sleeps of a millisecond, at least ten seconds, without failing. The
        // comparison at the end then reports the missing path.
        for (int i = 0; i < 10000 && reveal->revealed().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    pick("logs");
    // The first reveal must be recorded before the log file is created. Otherwise its worker could
    // find the file and show that instead of the folder.
    wait_for(1);
    std::ofstream(logs / "kelo.log") << "line\n";
    pick("logs");
    wait_for(2);
    // Put back before the final check, and removed if it was unset, so that later tests in this
    // process see the environment they started with.
    if (old)
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(reveal->revealed(),
              (std::vector<std::filesystem::path>{std::filesystem::canonical(logs),
                                                  std::filesystem::canonical(logs / "kelo.log")}));
}

}  // namespace
}  // namespace kelo::tray
