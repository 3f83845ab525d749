// The capture control commands as the window calls them: the status while
// idle and recording, the archive qualities, what can be recorded with the
// sound server present or gone, the offers through their owner's port, and
// which profile a start picks or why it refuses.
#include <gtest/gtest.h>

#include "app/captures/control_commands.h"
#include "app/captures/offers.h"
#include "app/captures/sound_server_sources.h"
#include "platform/fake/fake_sound_server.h"
#include "support/capture_commands_fixture.h"

namespace kelo {
namespace {

using testing::capture_profile;
using testing::CaptureCommandsApp;
using testing::failure;
using testing::mic_source;

// The counterpart of failure() for an answer that worked. Answers are compared as the pair of the
// flag and the exact JSON text, so field order and the spelling of null are part of what a test
// checks.
std::pair<bool, std::string> success(std::string json) {
    return {true, std::move(json)};
}

TEST(CaptureControlCommands, StatusWhileIdleAndWhileRecording) {
    // This clock moves only when the test advances it, which lets the elapsed times below be
    // compared exactly.
    auto clock = std::make_shared<ManualClock>(1'000'000);
    CaptureCommandsApp a({capture_profile("p", {mic_source()})}, clock);
    EXPECT_EQ(a.answer("capture_status"), success(R"({"id":null,"elapsed_ms":0,"alert":null})"));
    EXPECT_EQ(a.answer("stop_capture"), std::make_pair(false, failure("Nothing is recording.")));

    const auto [ok, started] = a.answer("start_capture", {{"profileId", "p"}});
    ASSERT_TRUE(ok) << started;
    // The id is made by the start itself, so it is read from the first answer and then built into
    // each expected text.
    const std::string id = nlohmann::json::parse(started)["id"];
    EXPECT_EQ(started, R"({"id":")" + id + R"(","elapsed_ms":0,"alert":null})");
    clock->advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(a.answer("capture_status"),
              success(R"({"id":")" + id + R"(","elapsed_ms":2500,"alert":null})"));
    // Elapsed time counts from the start and not from the previous status call: 2500 + 1000 gives
    // 3500.
    clock->advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(a.answer("capture_status"),
              success(R"({"id":")" + id + R"(","elapsed_ms":3500,"alert":null})"));
    // The refused start must leave the running capture alone; the stop that follows still answers
    // with the first id.
    EXPECT_EQ(a.answer("start_capture"), std::make_pair(false, failure("A recording is already running.")));

    // A stop answers with a bare JSON string, which is why the quotes are part of the expected
    // text.
    EXPECT_EQ(a.answer("stop_capture"), success("\"" + id + "\""));
    EXPECT_EQ(a.answer("capture_status"), success(R"({"id":null,"elapsed_ms":0,"alert":null})"));
}

// The order is the given id, then the last-used profile, then the first manual one. A detected
// profile is passed over as a fallback but can still be started by its id.
TEST(CaptureControlCommands, WhichProfileAStartUses) {
    auto detected = capture_profile("watch", {mic_source()}, true);
    auto first_manual = capture_profile("first", {mic_source()});
    auto second_manual = capture_profile("second", {mic_source()});
    struct Case {
        const char* what;
        std::vector<CaptureProfile> profiles;
        std::optional<std::string> last_used;
        nlohmann::json args;
        // When this is empty the start must be refused, and only then is the refusal text
        // compared.
        std::optional<std::string> started;  // the profile the capture runs under
        std::string refusal;
    };
    // An id that matches nothing is refused and does not fall back, even with a manual profile at
    // hand. A null profileId counts as no id given.
    const std::vector<Case> cases = {
        {"a deleted profile's id, others exist",
         {detected, first_manual},
         std::nullopt,
         {{"profileId", "deleted"}},
         std::nullopt,
         "That capture profile no longer exists."},
        {"no argument and no profiles at all",
         {},
         std::nullopt,
         nlohmann::json::object(),
         std::nullopt,
         "There is no capture profile to record (Settings → Capture profiles)."},
        {"the last-used profile was deleted: the first manual one",
         {detected, first_manual, second_manual},
         "deleted",
         {{"profileId", nullptr}},
         "first",
         ""},
        {"the last-used profile", {detected, first_manual, second_manual}, "second", {}, "second", ""},
        {"an id wins over the last-used",
         {detected, first_manual},
         "first",
         {{"profileId", "watch"}},
         "watch",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own application. The profile it is built with is replaced by the
        // update below, which also sets the last-used id.
        CaptureCommandsApp a({first_manual});
        ASSERT_TRUE(a.capture.settings->update([&](Settings& s) {
            s.captures.profiles = c.profiles;
            s.captures.last_profile_id = c.last_used;
        }));
        // A case whose arguments are written as {} holds a JSON null, so it is turned into an
        // empty object before the call.
        const auto [ok, json] =
            a.answer("start_capture", c.args.is_null() ? nlohmann::json::object() : c.args);
        if (!c.started) {
            EXPECT_EQ(std::make_pair(ok, json), std::make_pair(false, failure(c.refusal)));
            EXPECT_FALSE(a.capture.state->status());
            continue;
        }
        ASSERT_TRUE(ok) << json;
        const std::string id = nlohmann::json::parse(json)["id"];
        // The answer carries only the id, the time and the alert, so the profile has to be checked
        // on the stored session row.
        auto session = a.vault->get_capture_session(id);
        ASSERT_TRUE(session && *session);
        EXPECT_EQ((*session)->profile_id, c.started);
        EXPECT_EQ(a.answer("stop_capture"), success("\"" + id + "\""));
    }
}

TEST(CaptureControlCommands, ArchiveQualitiesAreFixed) {
    CaptureCommandsApp a;
    const std::string golden = R"({"choices":["voice","high_fidelity","lossless"],"default":"voice"})";
    EXPECT_EQ(a.answer("archive_qualities"), success(golden));
    // The only profile now asks for lossless, yet the default must stay "voice": the answer does
    // not depend on the profiles.
    ASSERT_TRUE(a.capture.settings->update([](Settings& s) {
        s.captures.profiles = {capture_profile("x", {testing::system_source(ArchiveQuality::Lossless)})};
    }));
    EXPECT_EQ(a.answer("archive_qualities"), success(golden));
}

TEST(CaptureControlCommands, CapabilitiesFollowTheSoundServerAndTheMicrophone) {
    // The application is put together by hand here because the test has to change the fake sound
    // server and the fake devices between two calls.
    auto server = std::make_shared<platform::FakeSoundServer>();
    auto devices = std::make_shared<platform::FakeAudioDevices>();
    auto sources = std::make_shared<captures::DeviceSources>(devices);
    captures::record_output_through(*sources, server, nullptr);
    AppHandle app = std::make_shared<AppStates>();
    app->manage(std::make_shared<captures::CaptureState>(sources));
    app->manage(std::static_pointer_cast<platform::AudioDeviceLayer>(devices));
    // Work handed to this queue would stay pending, so a count of 0 after the call shows that the
    // command answered inside invoke.
    auto tasks = std::make_shared<testing::QueuedTasks>();
    commands::Dispatcher d(tasks);
    commands::install_commands(d);
    auto ask = [&] {
        auto answers = std::make_shared<testing::Answers>();
        commands::CommandCall c{"capture_capabilities", nlohmann::json::object(), app,
                                commands::Responder([answers](bool ok, std::string json) {
                                    answers->got.emplace_back(ok, std::move(json));
                                })};
        EXPECT_TRUE(d.invoke(c));
        EXPECT_EQ(tasks->pending(), 0u);  // answered at once
        return answers->only();
    };

    // No output and no microphone.
    EXPECT_EQ(ask(),
              success(R"({"system_output":false,"microphone":false,"exclude_self":false,)"
                      R"("minimum_os":null,"unavailable_reason":"recording system audio needs a running )"
                      R"(PulseAudio or PipeWire sound server with an output — no default sink"})"));

    // The same application is asked again after an output and a microphone appear. Both flags turn
    // true and the reason turns null, so the answer is worked out per call and not kept from the
    // first one.
    server->set_default_output(platform::DefaultOutput{"speakers", "speakers.monitor"});
    devices->set_default_input(devices->add_device(platform::fake_microphone(
        "Desk Mic", {48000, 1, platform::SampleFormat::F32}, platform::fake_sine(440, {0.5f}))));
    EXPECT_EQ(ask(), success(R"({"system_output":true,"microphone":true,"exclude_self":false,)"
                             R"("minimum_os":null,"unavailable_reason":null})"));

    // Without a controller nothing can record system audio.
    EXPECT_EQ(captures::capture_capabilities(nullptr, nullptr),
              R"({"system_output":false,"microphone":false,"exclude_self":false,"minimum_os":null,)"
              R"("unavailable_reason":null})");
}

// The expected text is computed directly from the same settings and capture state, so the test
// checks that the command passes both on, not what the offers contain.
TEST(CaptureControlCommands, OffersAreComputedOnEveryCall) {
    CaptureCommandsApp a;
    EXPECT_EQ(a.answer("capture_offers"),
              success(captures::compute_capture_offers(a.capture.settings.get(),
                                                       captures::try_capture_state(a.app).get())
                          .json()));
}

}  // namespace
}  // namespace kelo
