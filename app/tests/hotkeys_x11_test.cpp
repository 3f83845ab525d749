// The dictation chords through the real X11 shortcut layer on the test X
// server (see platform/tests/support/x11_server.h): installed chords fire on
// the main loop, Escape stays free outside a take, and a save rebinds or,
// when another client holds a new chord, keeps the old chords working.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/hotkeys/bindings.h"
#include "app/hotkeys/install.h"
#include "app/hotkeys/rebind.h"
#include "platform/linux/x11/global_shortcuts.h"
#include "platform/tests/support/wait_until.h"
#include "platform/tests/support/x11_server.h"

namespace kelo::shortcuts {
namespace {

using namespace std::chrono_literals;
using kelo::testing::wait_until;
using kelo::testing::X11TestServer;
using platform::ShortcutEvent;
using platform::X11GlobalShortcuts;

class HotkeysOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        auto& server = X11TestServer::get();
        ASSERT_TRUE(server.ok()) << server.problem();
        display_ = server.display();
        auto layer = X11GlobalShortcuts::start(ui_, {display_});
        ASSERT_TRUE(layer) << layer.error();
        std::shared_ptr<platform::GlobalShortcuts> service = std::move(*layer);
        service->set_handler([this](const std::string& chord, ShortcutEvent event) {
            seen_.push_back((event == ShortcutEvent::pressed ? "+" : "-") + chord);
        });
        parts_.service = service;
        parts_.ui = ui_;
        ::testing::internal::CaptureStderr();
        parts_.hotkeys = install_hotkeys(*service, current_);
        installed_log_ = ::testing::internal::GetCapturedStderr();
    }

    void xdotool(const std::string& args) {
        ASSERT_EQ(X11TestServer::get().run("xdotool " + args), 0) << args;
    }

    // Plays the main loop until `n` chord events have arrived.
    bool wait_for_events(std::size_t n) {
        return wait_until([&] {
            ui_->drain();
            return seen_.size() >= n;
        });
    }

    // Saves `next` while another thread plays the main loop.
    Result<void> save(const Settings& next) {
        std::atomic<bool> done{false};
        std::thread main_loop([&] {
            while (!done) {
                ui_->drain();
                std::this_thread::sleep_for(1ms);
            }
        });
        auto result = rebind_for_save(parts_, current_, next);
        done = true;
        main_loop.join();
        return result;
    }

    std::string display_;
    Settings current_ = Settings::defaults();
    RebindParts parts_;
    std::shared_ptr<QueuedUiDispatch> ui_ = std::make_shared<QueuedUiDispatch>();
    std::vector<std::string> seen_;  // main loop only
    std::string installed_log_;
};

TEST_F(HotkeysOnX11, InstalledChordsFireAndEscapeStaysFreeOutsideATake) {
    for (const char* label : {"toggle (stop & deliver)", "toggle (stop & stash)",
                              "push-to-talk (release delivers)", "push-to-talk (release stashes)"})
        EXPECT_NE(installed_log_.find(std::string("hotkey: registered ") + label), std::string::npos)
            << installed_log_;
    EXPECT_FALSE(parts_.service->is_registered("ESCAPE"));

    xdotool("key Escape");
    xdotool("keydown super+ctrl+v");
    xdotool("keyup v super ctrl");
    xdotool("key super+shift+alt+space");
    ASSERT_TRUE(wait_for_events(4));
    EXPECT_EQ(seen_, (std::vector<std::string>{"+CTRL+SUPER+V", "-CTRL+SUPER+V", "+ALT+SHIFT+SUPER+SPACE",
                                               "-ALT+SHIFT+SUPER+SPACE"}));
}

TEST_F(HotkeysOnX11, ASaveMovesTheGrabsOrKeepsTheOldOnesWhenAnotherClientHoldsANewChord) {
    Settings next = current_;
    next.hotkey_toggle = "Ctrl+Alt+T";
    next.hotkey_toggle_stash = StashHotkey::cleared();

    // Another program (another client of the server) holds the new toggle.
    auto other = X11GlobalShortcuts::start(std::make_shared<QueuedUiDispatch>(), {display_});
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE((*other)->register_chord("ALT+CTRL+T"));
    auto refused = save(next);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the system would not register this shortcut (another program already holds the shortcut "
              "ALT+CTRL+T) — another app may already use it");
    EXPECT_EQ(parts_.hotkeys->get().toggle, "SHIFT+SUPER+SPACE");
    xdotool("key super+shift+space");
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{"+SHIFT+SUPER+SPACE", "-SHIFT+SUPER+SPACE"}));

    // Once it lets go, the save goes through and only the new chords fire.
    other->reset();
    ASSERT_TRUE(save(next));
    EXPECT_EQ(parts_.hotkeys->get().toggle, "ALT+CTRL+T");
    seen_.clear();
    xdotool("key super+shift+space super+shift+alt+space ctrl+alt+t");
    ASSERT_TRUE(wait_for_events(2));
    EXPECT_EQ(seen_, (std::vector<std::string>{"+ALT+CTRL+T", "-ALT+CTRL+T"}));
}

}  // namespace
}  // namespace kelo::shortcuts
