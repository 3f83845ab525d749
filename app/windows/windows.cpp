/*
 * Shows, hides and zooms the main window and answers its menu and close events. A navigation shows
 * the window first, is kept in the inbox while the page does not listen yet, and is then sent;
 * main_page_listens sends the kept one again. Showing the window also sends it the dictation's
 * current state word. build_app_menu gives the menu entries the ids that on_menu_event matches, so
 * the two must change together.
 */
#include "app/windows/windows.h"

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/dictation/dictation.h"
#include "app/settings/settings.h"
#include "app/shell/shared_states.h"
#include "core/util/log.h"

namespace kelo::windows {
namespace {

constexpr std::string_view kLog = "kelo_app_lib::windows";
constexpr std::string_view kMain = dictation::kMainWindow;

// The state word the main window mirrors from the pill.
std::optional<std::string> dictation_word(const DictationMirror& mirror) {
    if (!mirror.recorder) return std::nullopt;
    recorder::SessionState state;
    {
        // The lock covers just the copy of the state, so the recorder's mutex is free again before
        // the word is chosen and sent.
        std::lock_guard lock(mirror.recorder->mutex);
        state = mirror.recorder->recorder.state();
    }
    switch (state) {
        case recorder::SessionState::Idle:
            return "idle";
        case recorder::SessionState::Recording:
            // One recorder state gives two words here: a take whose pill flag is still false reads
            // "armed", and "recording" once the flag is true.
            return mirror.shown && mirror.shown->value.load() ? "recording" : "armed";
        case recorder::SessionState::Transcribing:
            return "transcribing";
        case recorder::SessionState::Delivering:
            return "delivering";
    }
    return std::nullopt;
}

}  // namespace

std::string to_json(const Navigation& n) {
    nlohmann::ordered_json j;
    j["view"] = n.view;
    // Both arms of the conditional must have the same type, so null is wrapped too. A plain
    // "settings" navigation gives {"view":"settings","section":null,"focus":null}.
    j["section"] = n.section ? nlohmann::ordered_json(*n.section) : nlohmann::ordered_json(nullptr);
    j["focus"] = n.focus ? nlohmann::ordered_json(*n.focus) : nlohmann::ordered_json(nullptr);
    return j.dump();
}

// Relies on kZoomSteps being in ascending order. A value between steps moves to its neighbour: 110
// goes in to 115 and out to 100. At the ends the value comes back unchanged: 175 zoomed in stays
// 175, 75 zoomed out stays 75.
std::uint16_t next_zoom(std::uint16_t z, ZoomChange change) {
    switch (change) {
        case ZoomChange::actual:
            return 100;
        case ZoomChange::in:
            for (auto step : kZoomSteps)
                if (step > z) return step;
            return z;
        case ZoomChange::out:
            if (z > 175) return 175;
            for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it)
                if (*it < z) return *it;
            return z;
    }
    return z;
}

void set_activation_policy(platform::WindowShell& shell, bool regular) {
    // A failure is logged and not returned, so callers carry on with showing or hiding the window.
    if (auto done = shell.set_activation_policy(regular); !done)
        log::error(kLog, "could not change the activation policy: {}", done.error().message());
}

void show_main(platform::WindowShell& shell, const DictationMirror& mirror) {
    if (!shell.exists(kMain)) return;
    set_activation_policy(shell, true);
    (void)shell.unminimize(kMain);
    (void)shell.show(kMain);
    (void)shell.focus(kMain);
    // Without a word nothing is emitted, but the window has been shown by then.
    auto word = dictation_word(mirror);
    if (word && mirror.events) (void)dictation::emit_state(*mirror.events, kMain, *word);
}

bool main_window_open(platform::WindowShell& shell) {
    return shell.exists(kMain) && shell.visible(kMain);
}

void navigate_main(platform::WindowShell& shell, MainPageInbox& inbox, const DictationMirror& mirror,
                   const Navigation& navigation) {
    show_main(shell, mirror);
    // show_main returns nothing when the window is missing, so this checks again; in that case the
    // navigation is not kept either.
    if (!shell.exists(kMain)) return;
    {
        // A newer navigation replaces the kept one. The lock ends before the emit, so the shell is
        // not called while holding it.
        std::lock_guard lock(inbox.mu);
        if (!inbox.listening) inbox.pending = navigation;
    }
    (void)shell.emit(kMain, "navigate", to_json(navigation));
}

void main_page_listens(MainPageInbox& inbox, platform::WindowShell* shell, std::string_view event) {
    if (event != "navigate") return;
    std::optional<Navigation> pending;
    {
        // Setting the flag and emptying the inbox under one lock means a navigation is either
        // found here or sees that the page listens. A second subscription finds the inbox empty.
        std::lock_guard lock(inbox.mu);
        inbox.listening = true;
        pending.swap(inbox.pending);
    }
    if (pending && shell && shell->exists(kMain)) (void)shell->emit(kMain, "navigate", to_json(*pending));
}

void apply_zoom(platform::WindowShell& shell, std::uint16_t zoom) {
    if (!shell.exists(kMain)) return;
    // The shell takes a factor, not a percentage: 115 becomes 1.15.
    if (auto done = shell.set_zoom(kMain, zoom / 100.0); !done)
        log::error(kLog, "could not zoom the main window to {}%: {}", zoom, done.error().message());
}

namespace {

// The menu's Quit goes through kelo's own Quit, which asks first while
// dictations are held only in memory.
void route_quit(std::vector<platform::MenuEntry>& entries) {
    for (auto& entry : entries) {
        // Only the id changes, so the entry keeps its place; the recursion below reaches a Quit
        // inside nested submenus.
        if (entry.kind == platform::MenuEntry::Kind::item && entry.id == "quit")
            entry.id = std::string(kAppQuit);
        route_quit(entry.children);
    }
}

}  // namespace

platform::Menu build_app_menu(platform::Menu menu) {
    using platform::MenuEntry;
    route_quit(menu);
    // The keys GNOME applications zoom with: Ctrl++ and Ctrl+= (the same key
    // on most layouts), Ctrl+- and Ctrl+0, and their keypad twins.
    std::vector<MenuEntry> zoom = {
        MenuEntry::item("view-zoom-in", "Zoom In", "CmdOrCtrl+Plus",
                        {"CmdOrCtrl+Equal", "CmdOrCtrl+NumpadAdd"}),
        MenuEntry::item("view-zoom-out", "Zoom Out", "CmdOrCtrl+Minus", {"CmdOrCtrl+NumpadSubtract"}),
        MenuEntry::item("view-actual-size", "Actual Size", "CmdOrCtrl+0", {"CmdOrCtrl+Numpad0"})};
    for (auto& top : menu) {
        // The first top-level "View" submenu takes the entries, with a separator between them and
        // what it already held.
        if (top.kind == MenuEntry::Kind::submenu && top.label == "View") {
            zoom.push_back(MenuEntry::separator());
            top.children.insert(top.children.begin(), zoom.begin(), zoom.end());
            return menu;
        }
    }
    menu.push_back(MenuEntry::submenu("View", std::move(zoom)));
    return menu;
}

void on_menu_event(const MenuParts& parts, std::string_view id) {
    // Handled before the settings are needed, so Quit works without them.
    if (id == kAppQuit) {
        if (parts.quit) parts.quit();
        return;
    }
    ZoomChange change;
    if (id == "view-zoom-in")
        change = ZoomChange::in;
    else if (id == "view-zoom-out")
        change = ZoomChange::out;
    else if (id == "view-actual-size")
        change = ZoomChange::actual;
    else
        return;
    if (!parts.settings) return;
    std::uint16_t next = 0;
    bool changed = false;
    // The zoom is read, changed and saved under the settings lock.
    auto saved = parts.settings->update_if([&](Settings& s) {
        // Captured by reference, so the outcome is known after the update. At an end step, such as
        // 175 zoomed in, the value is unchanged and the callback returns false.
        next = next_zoom(s.interface_zoom, change);
        changed = next != s.interface_zoom;
        if (changed) s.interface_zoom = next;
        return changed;
    });
    if (!changed) return;
    // Applied before the save result is looked at, so a failed save still zooms the open window.
    if (parts.shell) apply_zoom(*parts.shell, next);
    if (!saved)
        log::error(kLog, "interface zoom is {}% but was not saved: {}", next, saved.error().message());
}

bool on_window_event(platform::WindowShell* shell, setup::SetupMeter* meter, std::string_view label,
                     platform::WindowEvent event) {
    if (event != platform::WindowEvent::close_requested || label != kMain) return false;
    if (shell) (void)shell->hide(kMain);
    if (meter) setup::stop_meter(*meter);
    // Must follow the hide, because the policy is taken from whether the window is still visible:
    // if hiding failed, it stays regular.
    if (shell) set_activation_policy(*shell, main_window_open(*shell));
    return true;
}

}  // namespace kelo::windows

namespace kelo::setup {

void stop_meter(SetupMeter& meter) {
    std::optional<SetupMeter::StopTrack> running;
    {
        // The stop function is swapped out under the lock and called after it, so closing the
        // microphone does not hold the mutex and a second call finds nothing to stop.
        std::lock_guard lock(meter.mu);
        running.swap(meter.running);
    }
    if (!running) return;
    if (auto stopped = (*running)(); !stopped)
        log::warn("kelo_app_lib::setup", "setup meter: closing the microphone failed: {}",
                  stopped.error().message());
}

}  // namespace kelo::setup
