// The windows as the application moves between its states: the main window
// shown and focused or hidden (closing it only hides it), opened at a view,
// and the interface zoom with its menu entries. The pill is shown through
// dictation::Pill.
//
// Everything here runs on the main thread and works on the window shell and
// the parts it is handed; the composition and the commands look them up. A
// part handed as null makes the step that needs it do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_shell.h"

namespace kelo {
class SettingsState;
}

namespace kelo::dictation {
class EventSink;
struct PillShown;
struct RecorderState;
}  // namespace kelo::dictation

namespace kelo::setup {
struct SetupMeter;
}

namespace kelo::windows {

// The payload of "navigate"; absent parts are written as null.
struct Navigation {
    std::string view;  // "captures", "dictations", "starred", "settings", "setup"
    std::optional<std::string> section;
    std::optional<std::string> focus;
    bool operator==(const Navigation&) const = default;
};
std::string to_json(const Navigation& navigation);

inline constexpr std::uint16_t kZoomSteps[] = {75, 85, 100, 115, 125, 150, 175};

enum class ZoomChange { in, out, actual };
// The zoom after `change` from `zoom`; equal to `zoom` when nothing changes.
std::uint16_t next_zoom(std::uint16_t zoom, ZoomChange change);

// The navigation the main page has not heard yet: one sent before the page
// listens for "navigate" (its script is still starting) is kept, the latest
// only, and sent again when it does. The composition registers the one
// inbox. Threads: any; `mu` guards both members.
struct MainPageInbox {
    std::mutex mu;
    bool listening = false;  // the page has subscribed to "navigate"
    std::optional<Navigation> pending;
};

// What the main window mirrors of the dictation when it is shown: the
// pill's state word, sent through `events`. Without the recorder or the
// events no word is sent; without `shown` a recording take reads "armed".
struct DictationMirror {
    std::shared_ptr<dictation::RecorderState> recorder;
    std::shared_ptr<const dictation::PillShown> shown;
    std::shared_ptr<dictation::EventSink> events;
};

void set_activation_policy(platform::WindowShell& shell, bool regular);
void show_main(platform::WindowShell& shell, const DictationMirror& mirror);
bool main_window_open(platform::WindowShell& shell);
// Shows the main window and sends it "navigate", kept in `inbox` while the
// page does not listen yet.
void navigate_main(platform::WindowShell& shell, MainPageInbox& inbox, const DictationMirror& mirror,
                   const Navigation& navigation);
// The main page subscribed to `event`: a kept navigation goes out through
// `shell` (null: there is none to send it through).
void main_page_listens(MainPageInbox& inbox, platform::WindowShell* shell, std::string_view event);
void apply_zoom(platform::WindowShell& shell, std::uint16_t zoom);

// The shell's default menu with "Zoom In", "Zoom Out" and "Actual Size" at
// the head of its "View" submenu (a new "View" at the end when it has none).
// The application menu's Quit, handled by on_menu_event as the tray's Quit.
inline constexpr std::string_view kAppQuit = "app-quit";
platform::Menu build_app_menu(platform::Menu default_menu);

// What the application menu's entries reach.
struct MenuParts {
    platform::WindowShell* shell = nullptr;  // none: a zoom is saved but not applied
    SettingsState* settings = nullptr;       // none: the zoom entries do nothing
    // kelo's own Quit, which asks first while takes are held only in memory.
    std::function<void()> quit;
};
void on_menu_event(const MenuParts& parts, std::string_view id);
// True when the event was handled: the close of "main" becomes a hide
// through `shell` and stops the set-up view's `meter` (either null: that
// step is skipped).
bool on_window_event(platform::WindowShell* shell, setup::SetupMeter* meter, std::string_view label,
                     platform::WindowEvent event);

}  // namespace kelo::windows

namespace kelo::setup {
// Stops the set-up view's microphone meter when it runs.
void stop_meter(SetupMeter& meter);
}  // namespace kelo::setup
