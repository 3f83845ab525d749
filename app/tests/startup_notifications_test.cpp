// The detected-audio registration over the recording notification double:
// the category and its one action, the set-once answer cell, the routing of
// responses, the identifiers and the sweep of an earlier run's prompts.
#include <gtest/gtest.h>

#include "platform/detected_audio.h"
#include "platform/fake/fake_notifications.h"
#include "support/log_capture.h"

namespace kelo::platform {
namespace {

// Feeds identifiers and responses through the detected-audio code and checks what reaches the
// double, the answer handler and the log. An identifier carries a process id, a generation and an
// app; the first test builds and parses such strings, and the install tests send them back as
// responses to see which become a PromptAnswer. The install calls and the parses all pass this
// process id, so a notification with 4242 belongs to the current run and one with 17 to an earlier
// run.
constexpr std::uint32_t kPid = 4242;

TEST(DetectedAudioIdentifiers, NameTheProcessTheGenerationAndTheApp) {
    EXPECT_EQ(request_identifier(4242, 7, "us.zoom.xos"), "kelo-detected-audio:4242:7:us.zoom.xos");
    using P = std::optional<std::pair<std::string, std::uint64_t>>;
    struct Case {
        // The expected pair puts the app first and the generation second, the reverse of their
        // order in the text. The process id is compared with the one passed in and is not
        // returned.
        std::string id;
        P want;
    } cases[] = {
        {"kelo-detected-audio:4242:7:us.zoom.xos", P{{"us.zoom.xos", 7}}},
        {"kelo-detected-audio:+4242:+18446744073709551615:a:b", P{{"a:b", 18446744073709551615ull}}},
        {"kelo-detected-audio:4242:0:", P{{"", 0}}},
        {"kelo-detected-audio:4243:7:us.zoom.xos", std::nullopt},           // another process
        {"kelo-detected-audio:4242:18446744073709551616:x", std::nullopt},  // past 64 bits
        {"kelo-detected-audio:4242::x", std::nullopt},
        {"kelo-detected-audio:4242:7", std::nullopt},
        {"kelo-detected-audio:4242", std::nullopt},
        {"kelo-detected-audio-4242:7:x", std::nullopt},
        {"kelo-detected-audio:", std::nullopt},
        {"kelo-detected-audio:-4242:7:x", std::nullopt},
    };
    // The accepted rows set the limits: a leading plus is allowed on both numbers, the app may be
    // empty, and it takes the whole rest of the text, so "a:b" keeps its colon. The largest 64-bit
    // generation parses, and one more is refused rather than wrapped to 0.
    for (const auto& c : cases) EXPECT_EQ(parse_request_identifier(c.id, kPid), c.want) << c.id;
}

TEST(DetectedAudioInstall, RegistersTheCategoryRoutesRecordAndRetiresAnEarlierRunsPrompts) {
    auto service = std::make_shared<FakeNotifications>();
    service->leave_from_earlier_run("kelo-detected-audio:17:3:us.zoom.xos");
    service->leave_from_earlier_run("kelo-detected-audio:4242:1:com.slack");  // ours: not stale
    service->leave_from_earlier_run("another-program:1");                     // not ours to touch
    // Both installs below share this cell, which is how the second one finds a handler already in
    // place.
    AnswerCell cell;
    std::vector<PromptAnswer> answers;
    testing::LogCapture logs;
    auto installed = install_detected_audio(
        service, [&](const PromptAnswer& a) { answers.push_back(a); }, cell, kPid);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->service, service);
    ASSERT_EQ(service->categories().size(), 1u);
    const NotificationCategory category = service->categories()[0];
    EXPECT_EQ(category.id, "kelo.detected-audio");
    EXPECT_EQ(category.actions, (std::vector<NotificationAction>{{"kelo.detected-audio.record", "Record"}}));
    EXPECT_TRUE(category.report_dismissal);
    EXPECT_EQ(service->removed(), (std::vector<std::string>{"kelo-detected-audio:17:3:us.zoom.xos"}));
    EXPECT_TRUE(logs.contains(
        "INFO  kelo_platform::notifications] retiring 1 detected-audio notification(s) left by an earlier kelo "
        "run"));

    // answer() succeeds for all three responses, yet only the first becomes an answer. The second
    // has no record action, and the third has one but names process 17.
    ASSERT_TRUE(service->answer({"kelo-detected-audio:4242:9:us.zoom.xos", "kelo.detected-audio.record"}));
    ASSERT_TRUE(service->answer({"kelo-detected-audio:4242:9:us.zoom.xos", "dismiss"}));
    ASSERT_TRUE(service->answer({"kelo-detected-audio:17:9:us.zoom.xos", "kelo.detected-audio.record"}));
    EXPECT_EQ(answers, (std::vector<PromptAnswer>{{"us.zoom.xos", 9, true}}));
    EXPECT_TRUE(logs.contains(
        "INFO  kelo_platform::notifications] a detected-audio notification response answered nothing (dismiss)"));
    EXPECT_TRUE(logs.contains(
        "INFO  kelo_platform::notifications] ignoring a detected-audio notification action from an earlier kelo "
        "run: kelo-detected-audio:17:9:us.zoom.xos"));

    // A second install keeps the first handler in force.
    std::vector<PromptAnswer> second_answers;
    // The install still succeeds; only its handler is turned down, with a warning.
    auto again = install_detected_audio(
        service, [&](const PromptAnswer& a) { second_answers.push_back(a); }, cell, kPid);
    ASSERT_TRUE(again);
    EXPECT_TRUE(logs.contains(
        "WARN  kelo_platform::notifications] the detected-audio notification handler was already installed"));
    ASSERT_TRUE(service->answer({"kelo-detected-audio:4242:10:com.slack", "kelo.detected-audio.record"}));
    EXPECT_EQ(answers.back(), (PromptAnswer{"com.slack", 10, true}));
    EXPECT_TRUE(second_answers.empty());
    EXPECT_EQ(service->categories().size(), 1u);  // registered again, replacing
}

TEST(DetectedAudioInstall, WithoutAServerNothingIsRegistered) {
    auto service = std::make_shared<FakeNotifications>();
    service->refuse_connection(
        Error(ErrorKind::unavailable, "no session bus: Cannot autolaunch D-Bus without X11 $DISPLAY"));
    // Gives the sweep something it would retire, so the empty removed() list below shows that the
    // sweep did not happen.
    service->leave_from_earlier_run("kelo-detected-audio:17:3:us.zoom.xos");
    AnswerCell cell;
    testing::LogCapture logs;
    EXPECT_FALSE(install_detected_audio(
        service, [](const PromptAnswer&) {}, cell, kPid));
    EXPECT_TRUE(service->categories().empty());
    EXPECT_TRUE(service->removed().empty());
    EXPECT_FALSE(service->answer({"kelo-detected-audio:4242:1:x", "kelo.detected-audio.record"}));
    // A false result means the failed install left no handler in the cell.
    EXPECT_FALSE(cell.call({"x", 1, true}));
    // Comparing the whole list, not one line, also proves that nothing about retired prompts was
    // logged.
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{
            "INFO  kelo_platform::notifications] desktop notifications are unavailable: there is no "
            "notification server on the session bus (no session bus: Cannot autolaunch D-Bus without X11 "
            "$DISPLAY), so kelo is not registered with one. Detected-audio prompts stay on the tray."}));
}

TEST(DetectedAudioInstall, ARecordPressWithoutAHandlerIsDropped) {
    auto service = std::make_shared<FakeNotifications>();
    AnswerCell cell;
    // A null handler is no reason for the install to fail; the gap shows only when an answer
    // arrives.
    ASSERT_TRUE(install_detected_audio(service, nullptr, cell, kPid));
    testing::LogCapture logs;
    ASSERT_TRUE(service->answer({"kelo-detected-audio:4242:2:x", "kelo.detected-audio.record"}));
    EXPECT_TRUE(logs.contains(
        "WARN  kelo_platform::notifications] no handler is installed for a detected-audio notification answer, so "
        "kelo-detected-audio:4242:2:x was dropped"));
    // The empty handler did not fill the cell: a later install still can.
    EXPECT_TRUE(cell.set([](const PromptAnswer&) {}));
}

}  // namespace
}  // namespace kelo::platform
