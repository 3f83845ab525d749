// The GTK window shell's windows: each one made from its definition with its
// page view, and the events the window system sends it.
#include <algorithm>
#include <cmath>

#include "core/util/log.h"
#include "platform/linux/gtk/gtk_shell_impl.h"

namespace kelo::platform {
using namespace gtk_shell;

// Creates windows with their page views, keeps them in a map by label and follows their signals
// until they are destroyed. The map owns each Window record, and signal handlers get a raw pointer
// to it; those that need the shell read it from the widget's "kelo-shell" data, which create
// therefore sets before it connects them. The destroy handler erases the record. Visibility is
// kept in a separate map under state_mu, so that other threads can use it without touching GTK.
GtkWindowShell::Impl::Window* GtkWindowShell::Impl::find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
}

void GtkWindowShell::Impl::set_visible(const std::string& label, bool v) {
    std::lock_guard lock(state_mu);
    // An unknown label is ignored, so only create adds entries.
    if (auto it = visibility.find(label); it != visibility.end()) it->second = v;
}

// TRUE keeps the window open when the hook has taken the close request. FALSE lets GTK destroy it,
// which leads to on_destroy.
gboolean GtkWindowShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
    if (impl->hooks.on_window_event &&
        impl->hooks.on_window_event(window->label, WindowEvent::close_requested))
        return TRUE;
    return FALSE;
}

void GtkWindowShell::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
    {
        // The lock covers `visibility` alone; `windows` belongs to the main thread and needs none.
        std::lock_guard lock(impl->state_mu);
        impl->visibility.erase(window->label);
    }
    if (window->accel) g_object_unref(window->accel);
    // A copy, because the erase frees `window` and its label with it.
    const std::string label = window->label;
    impl->windows.erase(label);  // frees `window`
}

// Remembers the latest press until a release. The extra events GDK sends for double and triple
// clicks match neither branch and leave it as it is.
gboolean GtkWindowShell::Impl::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS)
        window->press = Window::Press{event->button, static_cast<gint>(event->x_root),
                                      static_cast<gint>(event->y_root), event->time};
    else if (event->type == GDK_BUTTON_RELEASE)
        window->press.reset();
    return FALSE;  // the page still gets the click
}

gboolean GtkWindowShell::Impl::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // When the page's view does not have the focus, GTK's usual key handling applies.
    if (gtk_window_get_focus(GTK_WINDOW(widget)) != GTK_WIDGET(window->view)) return FALSE;
    // A copy handed back by the view equals the first event in these four fields, which is how the
    // second pass is known. Take Ctrl+A: the first pass stores the stamp and gives the key to the
    // page. If the page ignores it, the copy finds the stamp, passes through the view and reaches
    // the menu's Select All.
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
    // TRUE in both passes keeps GtkWindow's own handler from running, which would try the
    // accelerators before the page.
    return TRUE;
}

void GtkWindowShell::Impl::on_show(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
    impl->set_visible(window->label, true);
}

void GtkWindowShell::Impl::on_hide(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(window->window), "kelo-shell"));
    impl->set_visible(window->label, false);
}

void GtkWindowShell::Impl::set_icon(GtkWindow* window, const WindowDefinition& d) {
    if (!d.icon_name.empty()) gtk_window_set_icon_name(window, d.icon_name.c_str());
    if (d.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    // Closing the loader completes the decoding, so the image is asked for only after both calls
    // succeed.
    if (gdk_pixbuf_loader_write(loader, d.icon_png.data(), d.icon_png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader lends its image, so a 32 x 32 one gets an extra reference, while scaling, say
        // from 64 x 64, returns a new image. Either way the single unref below fits.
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

Result<void> GtkWindowShell::Impl::create(const WindowDefinition& d) {
    // Windows are added to the application, so until it is registered this returns `unavailable`
    // and changes nothing.
    if (!app || !g_application_get_is_registered(G_APPLICATION(app)))
        return fail(ErrorKind::unavailable, "the window shell is not running");
    if (find(d.label))
        return fail(ErrorKind::already_exists, "a window labelled `" + d.label + "` already exists");
    register_scheme();

    auto owned = std::make_unique<Window>();
    // Stays valid after `owned` is moved into the map, as only the ownership moves; the signal
    // handlers rely on this address.
    Window* w = owned.get();
    w->label = d.label;
    w->definition = d;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data(G_OBJECT(w->window), "kelo-shell", this);
    gtk_application_add_window(app, GTK_WINDOW(w->window));
    gtk_window_set_title(GTK_WINDOW(w->window), d.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), d.width, d.height);
    // One positive minimum is enough: with 400 and 0 only the width is limited.
    if (d.min_width > 0 || d.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = d.min_width;
        hints.min_height = d.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (d.centred) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    set_icon(GTK_WINDOW(w->window), d);
    gtk_window_set_resizable(GTK_WINDOW(w->window), d.resizable);
    // GTK shrinks a window that cannot be resized to what its content asks for and ignores the
    // default size, so the size is requested outright.
    if (!d.resizable) gtk_widget_set_size_request(w->window, d.width, d.height);
    gtk_window_set_decorated(GTK_WINDOW(w->window), d.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(w->window), d.always_on_top);
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), d.focus_on_show);
    if (d.all_workspaces) gtk_window_stick(GTK_WINDOW(w->window));
    if (d.transparent) {
        // The visual has to be chosen before the window is realized. A screen without an alpha
        // visual returns null, and the window keeps its default one.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
            gtk_widget_set_visual(w->window, rgba);
        gtk_widget_set_app_paintable(w->window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
    // The part after "::" is the handler's name and has to stay equal to kHandler, or page
    // messages never arrive.
    g_signal_connect(content, "script-message-with-reply-received::kelo",
                     G_CALLBACK(&Impl::on_script_message), w);
    // Under automation every page is the session's to read (the pill's
    // too); the session opens its browsing context on the main window.
    const gboolean automated = automation;
    // These properties can be set only at construction, so the view is made with g_object_new.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                           "web-context", webkit_web_context_get_default(),
                                           "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), nullptr);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&Impl::on_load_failed), nullptr);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button), w);
    g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_button), w);
    if (d.transparent) {
        // The view paints its own background, which would otherwise cover the transparent window.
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
        // Entered before the window can be shown: set_visible changes only labels it finds, so the
        // first "show" would otherwise be lost.
        visibility[d.label] = false;
    }
    windows.emplace(d.label, std::move(owned));
    if (d.menu_bar && menu) attach_menu(*w);

    // Shows the content but not the window, so a window defined as hidden stays hidden while its
    // page already loads.
    gtk_widget_show_all(w->box);
    if (!d.url.empty()) webkit_web_view_load_uri(w->view, d.url.c_str());
    if (d.visible) gtk_widget_show(w->window);
    return {};
}

}  // namespace kelo::platform
