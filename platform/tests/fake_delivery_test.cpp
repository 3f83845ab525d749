// The recording doubles of the delivery ports.
#include "platform/fake/fake_delivery.h"

#include <gtest/gtest.h>

namespace kelo::platform {
namespace {

// Pins down what tests built on these three doubles can rely on. Each case starts from a fresh
// double, checks its defaults, then scripts a failure or sets a flag and checks both what the
// caller gets back and, for the injector and the clipboard, what was recorded.
TEST(FakeDeliveryTest, TheInjectorRecordsEveryPasteAndFailsWhenScripted) {
    FakeTextInjector injector;
    ASSERT_TRUE(injector.paste("one").has_value());
    injector.fail_paste_with(CoreError::injection("no"));
    auto failed = injector.paste("two");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CoreError::injection("no"));
    // The failed paste is listed too, so the record counts attempts and not successes.
    EXPECT_EQ(injector.pasted(), (std::vector<std::string>{"one", "two"}));

    EXPECT_FALSE(injector.secure_input_active());
    EXPECT_FALSE(injector.lacks_post_event_access());
    injector.set_secure_input(true);
    injector.set_lacks_post_event_access(true);
    EXPECT_TRUE(injector.secure_input_active());
    EXPECT_TRUE(injector.lacks_post_event_access());
}

TEST(FakeDeliveryTest, TheClipboardHoldsWhatWasWrittenUnlessTheWriteFails) {
    FakeClipboard clipboard;
    EXPECT_EQ(clipboard.read_text().value(), std::nullopt);
    ASSERT_TRUE(clipboard.write_text("kept").has_value());
    clipboard.fail_write_with(CoreError::clipboard("refused"));
    EXPECT_FALSE(clipboard.write_text("lost").has_value());
    // A refused write leaves the earlier text in place, while the list of writes still gains the
    // refused one.
    EXPECT_EQ(clipboard.contents(), "kept");
    EXPECT_EQ(clipboard.writes(), (std::vector<std::string>{"kept", "lost"}));

    clipboard.fail_read_with(CoreError::clipboard("unreadable"));
    EXPECT_EQ(clipboard.read_text().error(), CoreError::clipboard("unreadable"));
}

TEST(FakeDeliveryTest, TheFocusProbeAnswersItsFlag) {
    FakeFocusProbe probe;
    EXPECT_FALSE(probe.own_app_frontmost());
    probe.set_own_app_frontmost(true);
    EXPECT_TRUE(probe.own_app_frontmost());
}

}  // namespace
}  // namespace kelo::platform
