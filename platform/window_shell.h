// The window shell: the desktop's event loop on the main thread, windows that
// hold a web view, the application menu, monitors and the pointer, and the
// bridge between the pages and the backend. platform/linux/gtk implements it
// over GTK 3 and WebKitGTK; platform/fake records what it is asked to do.
//
// Pages are served from kelo://localhost/ (a secure, CORS-enabled scheme)
// by the asset source. A page calls the backend with
//   window.webkit.messageHandlers.kelo.postMessage({command, args})
// which answers a promise with the command's JSON value, or rejects it with
// the error text. Events reach a page as a call of window.__keloEvent(name,
// payload) with the payload parsed from JSON; neither is ever spliced into
// script text.
//
// Threads: post, run_blocking, emit, emit_all, quit, exists and visible may
// be called from any thread; everything else on the main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "core/util/ui_dispatch.h"

namespace kelo::platform {

// A monitor's area in physical pixels and its scale factor.
struct MonitorArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1.0;
    bool operator==(const MonitorArea&) const = default;
};

struct WindowDefinition {
    std::string label;
    std::string title;
    std::string url;  // "kelo://localhost/index.html"
    int width = 800;  // logical pixels, the inner size
    int height = 600;
    int min_width = 0;  // logical pixels; 0: no lower limit
    int min_height = 0;
    bool centred = false;  // placed in the middle of the screen when first shown
    // The window's icon as an image file (PNG), shown at 32 x 32; empty: the
    // icon named by `icon_name` in the desktop's icon theme, if any.
    std::vector<std::uint8_t> icon_png;
    std::string icon_name;  // the desktop entry's icon name ("com.fernwick.kelo")
    bool resizable = true;
    bool visible = true;
    bool transparent = false;  // RGBA visual, clear page background
    bool decorations = true;
    bool always_on_top = false;
    bool focus_on_show = true;
    bool all_workspaces = false;
    bool menu_bar = false;  // the application menu above the page
    bool operator==(const WindowDefinition&) const = default;
};

struct MenuEntry {
    enum class Kind { item, separator, submenu };
    Kind kind = Kind::item;
    std::string id;           // items: reported to the menu handler
    std::string label;        // items and submenus
    std::string accelerator;  // items: "CmdOrCtrl+Minus", "CmdOrCtrl+Plus", "CmdOrCtrl+0"; empty: none
    bool enabled = true;
    std::vector<MenuEntry> children;  // submenus
    // Items: other keys that run the item too, not shown beside it ("CmdOrCtrl+Equal" for
    // a zoom that shows "CmdOrCtrl+Plus", "CmdOrCtrl+NumpadAdd" for the keypad's plus).
    std::vector<std::string> also;

    static MenuEntry item(std::string id, std::string label, std::string accelerator = {},
                          std::vector<std::string> also = {}) {
        return {Kind::item, std::move(id),  std::move(label), std::move(accelerator), true,
                {},         std::move(also)};
    }
    static MenuEntry separator() { return {Kind::separator, {}, {}, {}, true, {}, {}}; }
    static MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
        return {Kind::submenu, {}, std::move(label), {}, true, std::move(children), {}};
    }
    bool operator==(const MenuEntry&) const = default;
};
// The top-level submenus, left to right.
using Menu = std::vector<MenuEntry>;

// One answer of the asset source for a path below kelo://localhost/.
struct AssetResponse {
    int status = 200;
    std::string mime;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// Called on the main thread with the request's path ("/index.html").
using AssetSource = std::function<AssetResponse(std::string_view path)>;

// The command's JSON value, or the error text the page shows.
using CommandResult = Result<std::string>;
// Called once, from any thread.
using CommandReply = std::function<void(CommandResult)>;
// A page's command: the window's label, the command's name and its
// arguments as JSON text. Called on the main thread; answers through `reply`.
using CommandInvoker =
    std::function<void(std::string window, std::string command, std::string args_json, CommandReply reply)>;

enum class WindowEvent { close_requested };
enum class RunEvent { exit, reopen };

struct ShellHooks {
    // Builds the application menu from the shell's default one, when the loop is ready.
    std::function<Result<Menu>(Menu default_menu)> build_menu;
    std::function<void(std::string_view id)> on_menu_event;
    // True keeps the window open (the hook handled the event).
    std::function<bool(std::string_view label, WindowEvent event)> on_window_event;
    // Runs once when the loop is ready, before any other event; an error ends
    // the run with "Failed to setup app: <error>".
    std::function<Result<void>()> setup;
    // Exit: the loop is ending. Reopen: the application was launched again.
    std::function<void(RunEvent event)> on_run_event;
    CommandInvoker invoke;
    AssetSource assets;
};

class WindowShell : public UiDispatch {
public:
    // Installs the hooks; before run.
    virtual void set_hooks(ShellHooks hooks) = 0;
    // Creates `windows`, runs the loop until quit() and returns the process's
    // exit status. A failed setup hook returns 1 after the fatal message.
    virtual int run(std::vector<WindowDefinition> windows) = 0;
    virtual void quit() = 0;

    // A blocking task off the main thread, on the shell's worker pool. False
    // when the pool has stopped.
    virtual bool run_blocking(Job job) = 0;

    virtual Result<void> create_window(const WindowDefinition& definition) = 0;
    virtual bool exists(std::string_view label) = 0;
    virtual bool visible(std::string_view label) = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> focus(std::string_view label) = 0;
    // Shows the window above the others without taking keyboard focus.
    virtual Result<void> raise_without_focus(std::string_view label) = 0;
    // The window's top-left corner in physical pixels.
    virtual Result<void> move(std::string_view label, int x, int y) = 0;
    // Lets the window follow the pointer while the mouse button last pressed
    // in it stays down, as a title bar does. An error text when no button is
    // held in that window.
    virtual Result<void> begin_move_drag(std::string_view label) = 0;
    // 1.0 is actual size.
    virtual Result<void> set_zoom(std::string_view label, double factor) = 0;
    // Mouse events pass through the window to whatever lies beneath.
    virtual Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    // Makes the window a floating panel: above the others, on every
    // workspace, out of the taskbar and pager, never focused. An error text
    // when the native window cannot be reached.
    virtual Result<void> make_floating_panel(std::string_view label) = 0;
    // Regular: the main window is listed in the taskbar; accessory: it is not.
    virtual Result<void> set_activation_policy(bool regular) = 0;

    virtual std::optional<MonitorArea> monitor_under_pointer() = 0;
    virtual std::optional<MonitorArea> primary_monitor() = 0;
    virtual std::optional<MonitorArea> window_monitor(std::string_view label) = 0;

    virtual Menu default_menu() = 0;

    // Sends an event to one window's page; an error text when there is no
    // such window.
    virtual Result<void> emit(std::string_view label, std::string_view event,
                              std::string_view payload_json) = 0;
    virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace kelo::platform
