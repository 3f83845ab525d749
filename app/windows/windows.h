// The windows as the application moves between its states: the main window
// shown and focused or hidden (closing it only hides it), opened at a view,
// the pill shown without taking focus and placed on the pointer's monitor,
// the interface zoom with its menu entries.
//
// Everything here runs on the main thread and finds the window shell, the
// settings, the recorder and the event sink in the shared states; a missing
// one makes the step that needs it do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_states.h"
#include "platform/window_shell.h"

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

void set_activation_policy(const AppHandle& app, bool regular);
void show_main(const AppHandle& app);
bool main_window_open(const AppHandle& app);
// Shows the main window and sends it "navigate". One sent before the main
// page listens for "navigate" (its script is still starting) is kept, the
// latest only, and sent again when the page does.
void navigate_main(const AppHandle& app, const Navigation& navigation);
// The main page subscribed to `event`.
void main_page_listens(const AppHandle& app, std::string_view event);
// The "Microphone unavailable" dialog's answer: true is "Open Settings".
void on_microphone_dialog_answer(const AppHandle& app, bool open_settings);
void place_pill(const AppHandle& app);
void present_pill(const AppHandle& app);
void apply_zoom(const AppHandle& app, std::uint16_t zoom);

// The shell's default menu with "Zoom In", "Zoom Out" and "Actual Size" at
// the head of its "View" submenu (a new "View" at the end when it has none).
// The application menu's Quit, handled by on_menu_event as the tray's Quit.
inline constexpr std::string_view kAppQuit = "app-quit";
platform::Menu build_app_menu(platform::Menu default_menu);
void on_menu_event(const AppHandle& app, std::string_view id);
// True when the event was handled (the close of "main" becomes a hide).
bool on_window_event(const AppHandle& app, std::string_view label, platform::WindowEvent event);

}  // namespace kelo::windows

namespace kelo::setup {
// Stops the set-up view's microphone meter when it runs.
void stop_meter(const AppHandle& app);
}  // namespace kelo::setup
