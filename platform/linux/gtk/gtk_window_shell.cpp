#include "platform/linux/gtk/gtk_window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/util/channel.h"
#include "core/util/log.h"
#include "core/util/thread.h"

namespace kelo::platform {
namespace {

constexpr std::string_view kLog = "kelo_platform_gtk";
constexpr const char* kScheme = "kelo";
constexpr const char* kOrigin = "kelo://localhost/";
constexpr const char* kHandler = "kelo";
// Fixed script: the event's name and payload arrive as arguments.
constexpr const char* kEventScript =
    "if (typeof window.__keloEvent === 'function') window.__keloEvent(name, JSON.parse(payload));";

// Ids of the default menu's entries the shell acts on itself.
const std::set<std::string, std::less<>> kShellItems = {"quit",  "hide-window", "undo",      "redo",
                                                        "cut",   "copy",        "paste",     "select-all",
                                                        "close", "minimize",    "fullscreen"};

void run_job(gpointer data) {
    auto* job = static_cast<UiDispatch::Job*>(data);
    (*job)();
}

}  // namespace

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

    Window* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    void set_visible(const std::string& label, bool v) {
        std::lock_guard lock(state_mu);
        if (auto it = visibility.find(label); it != visibility.end()) it->second = v;
    }

    // ---- the kelo:// scheme

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const std::string uri = webkit_uri_scheme_request_get_uri(request);
        if (!uri.starts_with(kOrigin) || !impl->hooks.assets) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse answer = impl->hooks.assets(path ? path : "/");
        GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        if (!answer.mime.empty()) webkit_uri_scheme_response_set_content_type(response, answer.mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer.headers)
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // The scheme belongs to the process's web context and can be registered
    // only once; requests go to the shell that runs now.
    static std::atomic<Impl*>& serving() {
        static std::atomic<Impl*> current{nullptr};
        return current;
    }

    static void on_any_scheme_request(WebKitURISchemeRequest* request, gpointer) {
        if (Impl* impl = serving().load()) return on_scheme_request(request, impl);
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    void register_scheme() {
        serving() = this;
        if (scheme_registered) return;
        scheme_registered = true;
        static std::once_flag once;
        std::call_once(once, [] {
            WebKitWebContext* context = webkit_web_context_get_default();
            webkit_web_context_register_uri_scheme(context, kScheme, &Impl::on_any_scheme_request, nullptr,
                                                   nullptr);
            WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
            webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        });
    }

    // ---- the page bridge

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
    };

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
        std::string command;
        std::string args = "{}";
        if (jsc_value_is_object(value)) {
            JSCValue* c = jsc_value_object_get_property(value, "command");
            if (jsc_value_is_string(c)) {
                char* text = jsc_value_to_string(c);
                command = text;
                g_free(text);
            }
            g_object_unref(c);
            JSCValue* a = jsc_value_object_get_property(value, "args");
            if (!jsc_value_is_undefined(a) && !jsc_value_is_null(a)) {
                if (char* json = jsc_value_to_json(a, 0)) {
                    args = json;
                    g_free(json);
                }
            }
            g_object_unref(a);
        }
        if (command.empty() || !impl->hooks.invoke) {
            webkit_script_message_reply_return_error_message(
                reply, command.empty() ? "a command needs a name" : "no command dispatcher");
            return TRUE;
        }
        auto pending = std::make_shared<PendingReply>(PendingReply{
            webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
        auto answered = std::make_shared<std::atomic<bool>>(false);
        GtkWindowShell* shell = impl->self;
        impl->hooks.invoke(window->label, std::move(command), std::move(args),
                           [shell, pending, answered](CommandResult result) {
                               if (answered->exchange(true)) return;
                               auto finish = [pending, result = std::move(result)]() mutable {
                                   if (result) {
                                       JSCValue* v =
                                           jsc_value_new_from_json(pending->context, result->c_str());
                                       if (v) {
                                           webkit_script_message_reply_return_value(pending->reply, v);
                                           g_object_unref(v);
                                       } else {
                                           webkit_script_message_reply_return_error_message(
                                               pending->reply, "the command's answer is not JSON");
                                       }
                                   } else {
                                       webkit_script_message_reply_return_error_message(
                                           pending->reply, result.error().c_str());
                                   }
                                   webkit_script_message_reply_unref(pending->reply);
                                   g_object_unref(pending->context);
                               };
                               if (!shell->post(std::move(finish))) {
                                   webkit_script_message_reply_unref(pending->reply);
                                   g_object_unref(pending->context);
                               }
                           });
        return TRUE;
    }

    // Only our own pages load in our windows.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
            std::string_view(uri).starts_with(kOrigin))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
        log::warn(kLog, "a page did not load ({}): {}", uri ? uri : "",
                  error ? error->message : "unknown error");
        return FALSE;
    }

    void send_event(Window& w, const std::string& event, const std::string& payload) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        webkit_web_view_call_async_javascript_function(w.view, kEventScript, -1,
                                                       g_variant_builder_end(&builder), nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    }

    // ---- automation

    // WebKitWebDriver asks for a browsing context; the session gets the main
    // window's view, which it then drives like a browser tab.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        Window* main = impl->find("main");
        if (!main) {
            log::error(kLog, "an automation session asked for a view, but there is no main window");
            return nullptr;
        }
        return main->view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        log::info(kLog, "an automation session started; it drives the main window");
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "kelo");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), data);
    }

    void allow_automation() {
        WebKitWebContext* context = webkit_web_context_get_default();
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }

    // ---- windows

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
        if (impl->hooks.on_window_event &&
            impl->hooks.on_window_event(window->label, WindowEvent::close_requested))
            return TRUE;
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
        {
            std::lock_guard lock(impl->state_mu);
            impl->visibility.erase(window->label);
        }
        if (window->accel) g_object_unref(window->accel);
        const std::string label = window->label;
        impl->windows.erase(label);  // frees `window`
    }

    static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (event->type == GDK_BUTTON_PRESS)
            window->press = Window::Press{event->button, static_cast<gint>(event->x_root),
                                          static_cast<gint>(event->y_root), event->time};
        else if (event->type == GDK_BUTTON_RELEASE)
            window->press.reset();
        return FALSE;  // the page still gets the click
    }

    // A key press goes to the page before the menu's accelerators, so the
    // keys a page acts on (Ctrl+A in a list, Escape, arrows) are its own.
    // The view answers a press in two passes: it takes the press for the
    // page at once, and hands a copy of it back to the window when the page
    // left it alone, expecting the copy to come through it again, which it
    // then passes on. The copy goes through the view first, so that the view
    // is done with it, and then to the accelerators.
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (gtk_window_get_focus(GTK_WINDOW(widget)) != GTK_WIDGET(window->view)) return FALSE;
        const Window::KeyStamp stamp{event->time, event->hardware_keycode, static_cast<guint>(event->state),
                                     event->keyval};
        auto& pending = window->with_page;
        if (auto it = std::find(pending.begin(), pending.end(), stamp); it != pending.end()) {
            pending.erase(it);
            gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
            gtk_window_activate_key(GTK_WINDOW(widget), event);
            return TRUE;
        }
        // Presses the page took are never handed back: the oldest age out.
        if (pending.size() >= 32) pending.erase(pending.begin());
        pending.push_back(stamp);
        // The view passes on only a copy it handed back. Its stamp matched an
        // older press the page took (synthetic presses may share a time), so
        // it has been through the accelerators already: nothing is left.
        if (!gtk_window_propagate_key_event(GTK_WINDOW(widget), event)) pending.pop_back();
        return TRUE;
    }

    static void on_show(GtkWidget*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
        impl->set_visible(window->label, true);
    }

    static void on_hide(GtkWidget*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
        impl->set_visible(window->label, false);
    }

    // The image scaled to 32 x 32 when it has another size; the themed name
    // alone when there is no image or it cannot be read.
    static void set_icon(GtkWindow* window, const WindowDefinition& d) {
        if (!d.icon_name.empty()) gtk_window_set_icon_name(window, d.icon_name.c_str());
        if (d.icon_png.empty()) return;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        if (gdk_pixbuf_loader_write(loader, d.icon_png.data(), d.icon_png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error)) {
            GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
            GdkPixbuf* icon = gdk_pixbuf_get_width(image) == 32 && gdk_pixbuf_get_height(image) == 32
                                  ? GDK_PIXBUF(g_object_ref(image))
                                  : gdk_pixbuf_scale_simple(image, 32, 32, GDK_INTERP_BILINEAR);
            gtk_window_set_icon(window, icon);
            g_object_unref(icon);
        } else {
            log::warn(kLog, "the icon of the window `{}` is not a readable image: {}", d.label,
                      error ? error->message : "unknown error");
            g_clear_error(&error);
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }

    std::expected<void, std::string> create(const WindowDefinition& d) {
        if (!app || !g_application_get_is_registered(G_APPLICATION(app)))
            return std::unexpected(std::string("the window shell is not running"));
        if (find(d.label)) return std::unexpected("a window labelled `" + d.label + "` already exists");
        register_scheme();

        auto owned = std::make_unique<Window>();
        Window* w = owned.get();
        w->label = d.label;
        w->definition = d;
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_set_data(G_OBJECT(w->window), "kelo-shell", this);
        gtk_application_add_window(app, GTK_WINDOW(w->window));
        gtk_window_set_title(GTK_WINDOW(w->window), d.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(w->window), d.width, d.height);
        if (d.min_width > 0 || d.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = d.min_width;
            hints.min_height = d.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (d.centred) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
        set_icon(GTK_WINDOW(w->window), d);
        gtk_window_set_resizable(GTK_WINDOW(w->window), d.resizable);
        if (!d.resizable) gtk_widget_set_size_request(w->window, d.width, d.height);
        gtk_window_set_decorated(GTK_WINDOW(w->window), d.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(w->window), d.always_on_top);
        gtk_window_set_focus_on_map(GTK_WINDOW(w->window), d.focus_on_show);
        if (d.all_workspaces) gtk_window_stick(GTK_WINDOW(w->window));
        if (d.transparent) {
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
                gtk_widget_set_visual(w->window, rgba);
            gtk_widget_set_app_paintable(w->window, TRUE);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
        g_signal_connect(content, "script-message-with-reply-received::kelo",
                         G_CALLBACK(&Impl::on_script_message), w);
        // Under automation every page is the session's to read (the pill's
        // too); the session opens its browsing context on the main window.
        const gboolean automated = automation;
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                               "web-context", webkit_web_context_get_default(),
                                               "is-controlled-by-automation", automated, nullptr));
        g_object_unref(content);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
        g_signal_connect(w->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), nullptr);
        g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button), w);
        g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_button), w);
        if (d.transparent) {
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
        }
        // Files dropped on a window are never opened as pages.
        gtk_drag_dest_unset(GTK_WIDGET(w->view));

        w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(w->window), w->box);

        g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w);
        g_signal_connect(w->window, "key-press-event", G_CALLBACK(&Impl::on_key_press), w);
        g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w);
        g_signal_connect(w->window, "show", G_CALLBACK(&Impl::on_show), w);
        g_signal_connect(w->window, "hide", G_CALLBACK(&Impl::on_hide), w);
        {
            std::lock_guard lock(state_mu);
            visibility[d.label] = false;
        }
        windows.emplace(d.label, std::move(owned));
        if (d.menu_bar && menu) attach_menu(*w);

        gtk_widget_show_all(w->box);
        if (!d.url.empty()) webkit_web_view_load_uri(w->view, d.url.c_str());
        if (d.visible) gtk_widget_show(w->window);
        return {};
    }

    // ---- menus

    static void on_menu_item(GtkMenuItem* item, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelo-menu-id"));
        if (!id) return;
        if (kShellItems.contains(id))
            impl->shell_item(id);
        else if (impl->hooks.on_menu_event)
            impl->hooks.on_menu_event(id);
    }

    // The default menu's own entries act on the window that has the focus.
    void shell_item(std::string_view id) {
        Window* target = nullptr;
        for (auto& [label, w] : windows)
            if (gtk_window_is_active(GTK_WINDOW(w->window))) target = w.get();
        if (!target) target = find("main");
        if (id == "quit") {
            g_application_quit(G_APPLICATION(app));
            return;
        }
        if (!target) return;
        if (id == "hide-window") gtk_widget_hide(target->window);
        if (id == "close") gtk_window_close(GTK_WINDOW(target->window));
        if (id == "minimize") gtk_window_iconify(GTK_WINDOW(target->window));
        if (id == "fullscreen") {
            GdkWindow* g = gtk_widget_get_window(target->window);
            if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN))
                gtk_window_unfullscreen(GTK_WINDOW(target->window));
            else
                gtk_window_fullscreen(GTK_WINDOW(target->window));
        }
        static const std::map<std::string_view, const char*> editing = {
            {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
            {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
            {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
        if (auto it = editing.find(id); it != editing.end())
            webkit_web_view_execute_editing_command(target->view, it->second);
    }

    static void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, std::string_view accelerator,
                                GtkAccelFlags flags) {
        const std::string gtk_accel = GtkWindowShell::gtk_accelerator(accelerator);
        guint key = 0;
        GdkModifierType mods{};
        if (!gtk_accel.empty()) gtk_accelerator_parse(gtk_accel.c_str(), &key, &mods);
        if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, flags);
    }

    GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accel, bool bar) {
        GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
        for (const auto& e : entries) {
            GtkWidget* item = nullptr;
            switch (e.kind) {
                case MenuEntry::Kind::separator:
                    item = gtk_separator_menu_item_new();
                    break;
                case MenuEntry::Kind::submenu:
                    item = gtk_menu_item_new_with_label(e.label.c_str());
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children, accel, false));
                    break;
                case MenuEntry::Kind::item: {
                    item = gtk_menu_item_new_with_label(e.label.c_str());
                    g_object_set_data_full(G_OBJECT(item), "kelo-menu-id", g_strdup(e.id.c_str()), g_free);
                    g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_menu_item), this);
                    add_accelerator(item, accel, e.accelerator, GTK_ACCEL_VISIBLE);
                    for (const auto& other : e.also) add_accelerator(item, accel, other, GtkAccelFlags{});
                    break;
                }
            }
            gtk_widget_set_sensitive(item, e.enabled);
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
        }
        return shell;
    }

    void attach_menu(Window& w) {
        if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
        if (!w.accel) {
            w.accel = gtk_accel_group_new();
            gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);
        }
        w.menu_bar = build_menu(*menu, w.accel, true);
        gtk_box_pack_start(GTK_BOX(w.box), w.menu_bar, FALSE, FALSE, 0);
        gtk_widget_show_all(w.menu_bar);
    }

    // ---- the application

    static void on_startup(GApplication* application, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The application lives in the background with no window shown.
        g_application_hold(application);
        impl->register_scheme();
        if (impl->automation) impl->allow_automation();
        if (impl->hooks.build_menu) {
            auto built = impl->hooks.build_menu(impl->self->default_menu());
            if (built)
                impl->menu = std::move(*built);
            else
                log::error(kLog, "could not build the application menu: {}", built.error());
        }
        for (const auto& d : impl->initial)
            if (auto made = impl->create(d); !made)
                log::error(kLog, "could not create the window `{}`: {}", d.label, made.error());
        if (impl->hooks.setup) {
            if (auto done = impl->hooks.setup(); !done) {
                std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
                impl->status = 1;
                g_application_quit(application);
            }
        }
    }

    static void on_activate(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // The first activation is this launch itself; later ones are launches of a second instance.
        if (!impl->activated_once) {
            impl->activated_once = true;
            return;
        }
        if (impl->status == 0 && impl->hooks.on_run_event) impl->hooks.on_run_event(RunEvent::reopen);
    }

    static void on_shutdown(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->loop_ended = true;
        if (impl->hooks.on_run_event) impl->hooks.on_run_event(RunEvent::exit);
        std::vector<GtkWidget*> open;
        for (auto& [label, w] : impl->windows) open.push_back(w->window);
        for (GtkWidget* w : open) gtk_widget_destroy(w);
    }

    std::optional<MonitorArea> area(GdkMonitor* monitor) {
        if (!monitor) return std::nullopt;
        GdkRectangle r{};
        gdk_monitor_get_geometry(monitor, &r);
        const int s = gdk_monitor_get_scale_factor(monitor);
        return MonitorArea{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
    }
};

GtkWindowShell::GtkWindowShell(std::string application_id, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->application_id = std::move(application_id);
    for (std::size_t i = 0; i < blocking_threads; ++i) {
        auto worker = spawn_named_thread("kelo-blocking-" + std::to_string(i), [impl = impl_.get()] {
            while (auto job = impl->blocking.recv()) (*job)();
        });
        if (worker)
            impl_->workers.push_back(std::move(*worker));
        else
            log::error(kLog, "{}", worker.error().display());
    }
}

GtkWindowShell::~GtkWindowShell() {
    Impl* self = impl_.get();
    Impl::serving().compare_exchange_strong(self, nullptr);
    impl_->blocking.close();
    for (auto& w : impl_->workers) w.join();
    if (impl_->app) g_object_unref(impl_->app);
}

bool GtkWindowShell::post(Job job) {
    if (impl_->loop_ended) return false;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            run_job(data);
            return G_SOURCE_REMOVE;
        },
        new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
    return true;
}

void GtkWindowShell::allow_automation() {
    impl_->automation = true;
}

bool GtkWindowShell::automation_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::string_view(argv[i]) == "--automation-mode") return true;
    return false;
}

void GtkWindowShell::set_hooks(ShellHooks hooks) {
    impl_->hooks = std::move(hooks);
}

int GtkWindowShell::run(std::vector<WindowDefinition> windows) {
    impl_->initial = std::move(windows);
    impl_->app = gtk_application_new(impl_->application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::on_startup), impl_.get());
    g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
    g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&Impl::on_shutdown), impl_.get());
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
        // Without a session bus there is no single instance; run alone rather than not at all.
        log::warn(kLog, "no session bus for a single instance ({}); running on its own",
                  error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(impl_->app);
        impl_->app = gtk_application_new(impl_->application_id.c_str(), G_APPLICATION_NON_UNIQUE);
        g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::on_startup), impl_.get());
        g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
        g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&Impl::on_shutdown), impl_.get());
    } else if (g_application_get_is_remote(G_APPLICATION(impl_->app))) {
        log::info(kLog, "kelo is already running; asking it to show its window");
    }
    // An interrupt or a termination request ends the loop the same way as
    // Quit, so the exit clean-up runs.
    auto quit_on_signal = +[](gpointer app) -> gboolean {
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_CONTINUE;
    };
    const guint on_int = g_unix_signal_add(SIGINT, quit_on_signal, impl_->app);
    const guint on_term = g_unix_signal_add(SIGTERM, quit_on_signal, impl_->app);
    const int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
    g_source_remove(on_int);
    g_source_remove(on_term);
    impl_->loop_ended = true;
    // The windows destroyed at shutdown leave the screen now, not when the process ends.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    return impl_->status != 0 ? impl_->status : status;
}

bool GtkWindowShell::activate_running_instance(const std::string& application_id) {
    // A plain GApplication: the call needs the bus, not a display.
    GApplication* probe = g_application_new(application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    bool handed_over = false;
    if (!g_application_register(probe, nullptr, &error)) {
        log::info(kLog, "no session bus to reach the running kelo ({})",
                  error ? error->message : "unknown error");
        g_clear_error(&error);
    } else if (g_application_get_is_remote(probe)) {
        g_application_activate(probe);
        // The activation is sent without waiting; it leaves with the flush.
        if (GDBusConnection* bus = g_application_get_dbus_connection(probe))
            handed_over = g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        else
            handed_over = true;
    }
    // Not remote: the running kelo holds no name on this bus (it started
    // without one), and releasing this probe gives the name back.
    g_object_unref(probe);
    return handed_over;
}

void GtkWindowShell::quit() {
    post([this] {
        if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
    });
}

bool GtkWindowShell::run_blocking(Job job) {
    return impl_->blocking.send(std::move(job));
}

std::expected<void, std::string> GtkWindowShell::create_window(const WindowDefinition& definition) {
    return impl_->create(definition);
}

bool GtkWindowShell::exists(std::string_view label) {
    std::lock_guard lock(impl_->state_mu);
    return impl_->visibility.contains(label);
}

bool GtkWindowShell::visible(std::string_view label) {
    std::lock_guard lock(impl_->state_mu);
    auto it = impl_->visibility.find(label);
    return it != impl_->visibility.end() && it->second;
}

namespace {
std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window labelled `" + std::string(label) + "`");
}
}  // namespace

std::expected<void, std::string> GtkWindowShell::show(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_widget_show(w->window);
    return {};
}

std::expected<void, std::string> GtkWindowShell::hide(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(w->window);
    return {};
}

std::expected<void, std::string> GtkWindowShell::unminimize(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkWindowShell::focus(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
}

std::expected<void, std::string> GtkWindowShell::raise_without_focus(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    gtk_widget_show(w->window);
    GdkWindow* native = gtk_widget_get_window(w->window);
    if (!native) return std::unexpected(std::string("the window has no native window"));
    gdk_window_raise(native);
    return {};
}

std::expected<void, std::string> GtkWindowShell::move(std::string_view label, int x, int y) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    // GTK places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    return {};
}

std::expected<void, std::string> GtkWindowShell::begin_move_drag(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    if (!w->press) return std::unexpected("no mouse button is held in the " + std::string(label) + " window");
    const auto press = *w->press;
    w->press.reset();  // the window manager takes the pointer; its release never reaches the page
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(press.button), press.x_root,
                               press.y_root, press.time);
    return {};
}

std::expected<void, std::string> GtkWindowShell::set_zoom(std::string_view label, double factor) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    if (!(factor > 0)) return std::unexpected(std::string("a zoom factor must be positive"));
    webkit_web_view_set_zoom_level(w->view, factor);
    return {};
}

std::expected<void, std::string> GtkWindowShell::set_ignore_cursor_events(std::string_view label,
                                                                          bool ignore) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    if (ignore) {
        // An empty input shape: every pointer event goes to the window beneath.
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(w->window, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(w->window, nullptr);
    }
    return {};
}

std::expected<void, std::string> GtkWindowShell::make_floating_panel(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    GtkWindow* window = GTK_WINDOW(w->window);
    if (!gtk_widget_get_realized(w->window))
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    gtk_widget_realize(w->window);
    if (!gtk_widget_get_window(w->window))
        return std::unexpected(std::string("the window has no native window"));
    return {};
}

std::expected<void, std::string> GtkWindowShell::set_activation_policy(bool regular) {
    impl_->regular = regular;
    if (auto* w = impl_->find("main")) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), !regular);
    return {};
}

std::optional<MonitorArea> GtkWindowShell::monitor_under_pointer() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return impl_->area(gdk_display_get_monitor_at_point(display, x, y));
}

std::optional<MonitorArea> GtkWindowShell::primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return impl_->area(monitor);
}

std::optional<MonitorArea> GtkWindowShell::window_monitor(std::string_view label) {
    auto* w = impl_->find(label);
    GdkDisplay* display = gdk_display_get_default();
    if (!w || !display) return std::nullopt;
    GdkWindow* native = gtk_widget_get_window(w->window);
    if (!native) return std::nullopt;
    return impl_->area(gdk_display_get_monitor_at_window(display, native));
}

Menu GtkWindowShell::default_menu() {
    return {
        MenuEntry::submenu("kelo", {MenuEntry::item("hide-window", "Hide", "CmdOrCtrl+H"),
                                    MenuEntry::separator(), MenuEntry::item("quit", "Quit", "CmdOrCtrl+Q")}),
        MenuEntry::submenu("Edit", {MenuEntry::item("undo", "Undo", "CmdOrCtrl+Z"),
                                    MenuEntry::item("redo", "Redo", "CmdOrCtrl+Shift+Z"),
                                    MenuEntry::separator(), MenuEntry::item("cut", "Cut", "CmdOrCtrl+X"),
                                    MenuEntry::item("copy", "Copy", "CmdOrCtrl+C"),
                                    MenuEntry::item("paste", "Paste", "CmdOrCtrl+V"),
                                    MenuEntry::item("select-all", "Select All", "CmdOrCtrl+A")}),
        MenuEntry::submenu("View", {MenuEntry::item("fullscreen", "Toggle Full Screen", "F11")}),
        MenuEntry::submenu("Window", {MenuEntry::item("minimize", "Minimize", "CmdOrCtrl+M"),
                                      MenuEntry::item("close", "Close Window", "CmdOrCtrl+W")}),
    };
}

std::expected<void, std::string> GtkWindowShell::emit(std::string_view label, std::string_view event,
                                                      std::string_view payload_json) {
    if (!exists(label)) return no_window(label);
    const bool posted = post(
        [this, label = std::string(label), event = std::string(event), payload = std::string(payload_json)] {
            if (auto* w = impl_->find(label)) impl_->send_event(*w, event, payload);
        });
    if (!posted) return std::unexpected(std::string("the window shell has stopped"));
    return {};
}

void GtkWindowShell::emit_all(std::string_view event, std::string_view payload_json) {
    post([this, event = std::string(event), payload = std::string(payload_json)] {
        for (auto& [label, w] : impl_->windows) impl_->send_event(*w, event, payload);
    });
}

std::string GtkWindowShell::gtk_accelerator(std::string_view accelerator) {
    if (accelerator.empty()) return {};
    std::string mods;
    std::string key;
    std::size_t start = 0;
    while (start <= accelerator.size()) {
        auto end = accelerator.find('+', start);
        // A trailing "+" names the plus key itself.
        if (end == start && end + 1 == accelerator.size()) end = std::string_view::npos;
        std::string part(
            accelerator.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        const bool last = end == std::string_view::npos;
        if (!last) {
            if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
                mods += "<Control>";
            else if (part == "Shift")
                mods += "<Shift>";
            else if (part == "Alt" || part == "Option")
                mods += "<Alt>";
            else if (part == "Super" || part == "Cmd" || part == "Command" || part == "Meta")
                mods += "<Super>";
            else
                return {};
            start = end + 1;
            continue;
        }
        static const std::map<std::string, std::string, std::less<>> names = {
            {"NumpadAdd", "KP_Add"}, {"NumpadSubtract", "KP_Subtract"},
            {"Numpad0", "KP_0"},     {"Plus", "plus"},
            {"Minus", "minus"},      {"Equal", "equal"},
            {"Space", "space"},      {"Escape", "Escape"},
            {"Esc", "Escape"},       {"Enter", "Return"},
            {"Tab", "Tab"},          {"Backspace", "BackSpace"},
            {"Delete", "Delete"},    {"+", "plus"},
            {"-", "minus"},          {"=", "equal"}};
        if (auto it = names.find(part); it != names.end())
            key = it->second;
        else if (part.size() == 1 && std::isalpha(static_cast<unsigned char>(part[0])))
            key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))));
        else if (part.size() == 1 && std::isdigit(static_cast<unsigned char>(part[0])))
            key = part;
        else if (part.size() >= 2 && part[0] == 'F' && std::isdigit(static_cast<unsigned char>(part[1])))
            key = part;
        else
            return {};
        break;
    }
    return key.empty() ? std::string() : mods + key;
}

// ---- dialogs ------------------------------------------------------------------

void GtkMessageDialogs::show(DialogRequest request, Answer on_answer) {
    ui_->post([request = std::move(request), on_answer = std::move(on_answer)]() mutable {
        const bool two = request.ok_label.has_value() || request.cancel_label.has_value();
        GtkWidget* dialog = gtk_message_dialog_new(
            nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
            request.kind == DialogKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
            "%s", request.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        if (two)
            gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.value_or("Cancel").c_str(),
                                  GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        struct Pending {
            Answer answer;
            bool two;
        };
        auto* pending = new Pending{std::move(on_answer), two};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* p = static_cast<Pending*>(data);
                             const bool ok =
                                 response == GTK_RESPONSE_OK || (!p->two && response != GTK_RESPONSE_NONE);
                             Answer answer = std::move(p->answer);
                             delete p;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             if (answer) answer(ok ? DialogButton::ok : DialogButton::cancel);
                         }),
                         pending);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

}  // namespace kelo::platform
