// A page's call as the window shell hands it over: the allow-list, the
// shell's own commands and the window drag.
#include <gtest/gtest.h>

#include "app/commands/page_bridge.h"
#include "app/tests/support/command_fixture.h"
#include "app/windows/windows.h"
#include "platform/fake/fake_window_shell.h"

namespace kelo {
namespace {

// The tests read `got` on two levels: the optional tells whether any answer came, the result
// inside it whether that answer was a success or an error.
struct Reply {
    std::optional<platform::CommandResult> got;
    platform::CommandReply callback() {
        // The callback holds a bare pointer to this Reply, so the Reply must stay alive and in
        // place until the answer has come.
        return [this](platform::CommandResult r) { got = std::move(r); };
    }
};

class PageBridgeTest : public ::testing::Test {
protected:
    // Both windows exist before any test body runs, so a refusal for the pill comes from the rules
    // and not from a missing window.
    PageBridgeTest() {
        for (const char* label : {"main", "pill"}) {
            platform::WindowDefinition window;
            window.label = label;
            EXPECT_TRUE(shell_->create_window(window));
        }
        // The cast hands the fake over under its interface type, while the fixture keeps the
        // concrete pointer to read the recorded calls and events.
        app_.app->manage(std::static_pointer_cast<platform::WindowShell>(shell_));
        app_.app->manage(inbox_);
    }
    // Uses the same inbox the app manages, so what a navigation leaves there can be found by a
    // later listen call that goes through the bridge.
    void navigate(const windows::Navigation& to) { windows::navigate_main(*shell_, *inbox_, {}, to); }
    // The tests look at the reply as soon as this returns, so they count on an answer given during
    // the call.
    Reply call(const std::string& window, const std::string& command, const std::string& args = "{}") {
        Reply r;
        invoke_from_page(app_.app, app_.dispatcher, window, command, args, r.callback());
        return r;
    }
    testing::CommandApp app_;
    std::shared_ptr<platform::FakeWindowShell> shell_ = std::make_shared<platform::FakeWindowShell>();
    std::shared_ptr<windows::MainPageInbox> inbox_ = std::make_shared<windows::MainPageInbox>();
};

TEST_F(PageBridgeTest, TheMainPageDragsItsOwnWindowAndThePillMayNot) {
    auto dragged = call("main", "plugin:window|start_dragging");
    ASSERT_TRUE(dragged.got && *dragged.got);
    EXPECT_EQ(**dragged.got, "null");
    auto calls = shell_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "drag main"), calls.end());

    auto refused = call("pill", "plugin:window|start_dragging");
    ASSERT_TRUE(refused.got && !*refused.got);
    EXPECT_EQ(refused.got->error().message(), "Command plugin:window|start_dragging not allowed by ACL");
    calls = shell_->calls();
    // The error alone would not prove that the drag was held back, so the shell's own record is
    // checked too.
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "drag pill"), calls.end());
}

TEST_F(PageBridgeTest, ArgumentsThatAreNotJsonAreRefusedBeforeTheDispatcher) {
    auto r = call("main", "get_settings", "{not json");
    ASSERT_TRUE(r.got && !*r.got);
    EXPECT_EQ(r.got->error().message(), "invalid args for command get_settings: not JSON");
}

// The tray's "Settings…" right after start: the page's script has not yet
// subscribed, so the event sent then is lost and must come again.
TEST_F(PageBridgeTest, ANavigationSentBeforeTheMainPageListensComesAgainWhenItDoes) {
    // Reads the shell's events afresh on each use, as window, space and payload, so the counts
    // below run over the whole test.
    auto navigations = [&] {
        std::vector<std::string> out;
        for (const auto& e : shell_->events())
            if (e.name == "navigate") out.push_back(e.window + " " + e.payload);
        return out;
    };
    navigate({"dictations", std::nullopt, std::nullopt});
    navigate({"settings", "general", std::nullopt});
    ASSERT_EQ(navigations().size(), 2u);
    // Other events, and the pill listening, do not count.
    call("main", "plugin:event|listen", R"({"event":"settings-changed","handler":1})");
    call("pill", "plugin:event|listen", R"({"event":"navigate","handler":1})");
    EXPECT_EQ(navigations().size(), 2u);

    auto listened = call("main", "plugin:event|listen", R"({"event":"navigate","handler":2})");
    ASSERT_TRUE(listened.got && *listened.got);
    const std::string settings = R"(main {"view":"settings","section":"general","focus":null})";
    // Two were sent directly and one came again; replaying both early ones would make four.
    ASSERT_EQ(navigations().size(), 3u);
    EXPECT_EQ(navigations().back(), settings);  // the latest only

    // Once the page listens, nothing is kept and nothing sent twice.
    navigate({"captures", std::nullopt, std::nullopt});
    call("main", "plugin:event|listen", R"({"event":"navigate","handler":3})");
    // The new navigation takes the count from three to four; a replay on this second listen would
    // make it five.
    ASSERT_EQ(navigations().size(), 4u);
    EXPECT_EQ(navigations().back(), R"(main {"view":"captures","section":null,"focus":null})");
}

}  // namespace
}  // namespace kelo
