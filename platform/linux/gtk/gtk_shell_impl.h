// The GTK window shell's inside, shared by the files that each implement one
// of its concerns: the kelo:// scheme and the page bridge
// (gtk_shell_pages.cpp), the windows (gtk_shell_windows.cpp), the menus
// (gtk_shell_menus.cpp) and the application and its loop
// (gtk_window_shell.cpp). Internal to platform/linux/gtk.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/channel.h"
#include "core/util/thread.h"
#include "platform/linux/gtk/gtk_window_shell.h"

namespace kelo::platform {
namespace gtk_shell {

inline constexpr std::string_view kLog = "kelo_platform_gtk";
inline constexpr const char* kScheme = "kelo";
inline constexpr const char* kOrigin = "kelo://localhost/";
inline constexpr const char* kHandler = "kelo";
// Fixed script: the event's name and payload arrive as arguments.
inline constexpr const char* kEventScript =
    "if (typeof window.__keloEvent === 'function') window.__keloEvent(name, JSON.parse(payload));";

// Ids of the default menu's entries the shell acts on itself.
inline const std::set<std::string, std::less<>> kShellItems = {
    "quit",  "hide-window", "undo",  "redo",     "cut",       "copy",
    "paste", "select-all",  "close", "minimize", "fullscreen"};

}  // namespace gtk_shell

// Lives on the main thread, except where a member says otherwise.
struct GtkWindowShell::Impl {
    struct Window {
        std::string label;
        WindowDefinition definition;
        GtkWidget* window = nullptr;
        GtkWidget* box = nullptr;
        GtkWidget* menu_bar = nullptr;
        WebKitWebView* view = nullptr;
        GtkAccelGroup* accel = nullptr;
        // The mouse button held down in the page, for a drag the page asks for.
        struct Press {
            guint button;
            gint x_root, y_root;
            guint32 time;
        };
        std::optional<Press> press;
        // Key presses handed to the page and not yet given back (see on_key_press).
        struct KeyStamp {
            guint32 time;
            guint16 keycode;
            guint state;
            guint keyval;
            bool operator==(const KeyStamp&) const = default;
        };
        std::vector<KeyStamp> with_page;
    };

    GtkWindowShell* self = nullptr;
    std::string application_id;
    GtkApplication* app = nullptr;
    ShellHooks hooks;
    std::vector<WindowDefinition> initial;
    int status = 0;
    bool activated_once = false;
    bool scheme_registered = false;
    std::optional<Menu> menu;
    bool regular = false;
    // A WebDriver session may drive the pages (--automation-mode).
    bool automation = false;

    // Main thread only.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

    // Any thread.
    std::mutex state_mu;
    std::map<std::string, bool, std::less<>> visibility;  // guarded by state_mu; label -> visible
    std::atomic<bool> loop_ended{false};

    Channel<Job> blocking;
    std::vector<NamedThread> workers;

    Window* find(std::string_view label);

    void set_visible(const std::string& label, bool v);

    // ---- the kelo:// scheme

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

    // The scheme belongs to the process's web context and can be registered
    // only once; requests go to the shell that runs now.
    static std::atomic<Impl*>& serving();

    static void on_any_scheme_request(WebKitURISchemeRequest* request, gpointer);

    void register_scheme();

    // ---- the page bridge

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);

    // Only our own pages load in our windows.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer);

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer);

    void send_event(Window& w, const std::string& event, const std::string& payload);

    // ---- automation

    // WebKitWebDriver asks for a browsing context; the session gets the main
    // window's view, which it then drives like a browser tab.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

    void allow_automation();

    // ---- windows

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

    static void on_destroy(GtkWidget*, gpointer data);

    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data);

    // A key press goes to the page before the menu's accelerators, so the
    // keys a page acts on (Ctrl+A in a list, Escape, arrows) are its own.
    // The view answers a press in two passes: it takes the press for the
    // page at once, and hands a copy of it back to the window when the page
    // left it alone, expecting the copy to come through it again, which it
    // then passes on. The copy goes through the view first, so that the view
    // is done with it, and then to the accelerators.
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data);

    static void on_show(GtkWidget*, gpointer data);

    static void on_hide(GtkWidget*, gpointer data);

    // The image scaled to 32 x 32 when it has another size; the themed name
    // alone when there is no image or it cannot be read.
    static void set_icon(GtkWindow* window, const WindowDefinition& d);

    Result<void> create(const WindowDefinition& d);

    // ---- menus

    static void on_menu_item(GtkMenuItem* item, gpointer data);

    // The default menu's own entries act on the window that has the focus.
    void shell_item(std::string_view id);

    static void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, std::string_view accelerator,
                                GtkAccelFlags flags);

    GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accel, bool bar);

    void attach_menu(Window& w);

    // ---- the application

    static void on_startup(GApplication* application, gpointer data);

    static void on_activate(GApplication*, gpointer data);

    static void on_shutdown(GApplication*, gpointer data);

    std::optional<MonitorArea> area(GdkMonitor* monitor);
};

}  // namespace kelo::platform
