// The GTK window shell: the application and its loop, the single instance,
// the blocking workers, and the shell's interface over the windows.
#include "platform/linux/gtk/gtk_window_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "core/util/log.h"
#include "platform/linux/gtk/gtk_shell_impl.h"

namespace kelo::platform {
using namespace gtk_shell;

namespace {

// Runs the job without freeing it: the Job belongs to the source made in post, whose destroy
// callback deletes it.
void run_job(gpointer data) {
    auto* job = static_cast<UiDispatch::Job*>(data);
    (*job)();
}

}  // namespace

// GLib emits "startup" while the primary instance registers, not in a remote one, so a second
// launch creates no windows here. A menu or window that fails is logged and the launch goes on; a
// failed setup hook ends it.
void GtkWindowShell::Impl::on_startup(GApplication* application, gpointer data) {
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
            std::fprintf(stderr, "Failed to setup app: %s\n", done.error().message().c_str());
            // run returns this in place of the loop's own status, and on_activate sends no reopen
            // event while it is set.
            impl->status = 1;
            g_application_quit(application);
        }
    }
}

void GtkWindowShell::Impl::on_activate(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The first activation is this launch itself; later ones are launches of a second instance.
    if (!impl->activated_once) {
        impl->activated_once = true;
        return;
    }
    if (impl->status == 0 && impl->hooks.on_run_event) impl->hooks.on_run_event(RunEvent::reopen);
}

void GtkWindowShell::Impl::on_shutdown(GApplication*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Set before the exit hook runs, so a job the hook tries to post is refused instead of being
    // queued for a loop that no longer turns.
    impl->loop_ended = true;
    if (impl->hooks.on_run_event) impl->hooks.on_run_event(RunEvent::exit);
    // The exit hook above still finds the windows. The widgets are copied out before the first is
    // destroyed, because destroying one runs its handlers, and a change they made to `windows`
    // would break an iteration over it.
    std::vector<GtkWidget*> open;
    for (auto& [label, w] : impl->windows) open.push_back(w->window);
    for (GtkWidget* w : open) gtk_widget_destroy(w);
}

// GDK reports geometry in logical pixels; the result is in physical ones. A monitor at x 1920,
// 1920 by 1080 with scale 2, becomes x 3840, 3840 by 2160. A null monitor gives nullopt, so
// callers can pass a lookup's result straight in.
std::optional<MonitorArea> GtkWindowShell::Impl::area(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    const int s = gdk_monitor_get_scale_factor(monitor);
    return MonitorArea{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
}

GtkWindowShell::GtkWindowShell(std::string application_id, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->application_id = std::move(application_id);
    for (std::size_t i = 0; i < blocking_threads; ++i) {
        // The worker holds a plain pointer to Impl, which stays valid because the destructor joins
        // the workers before Impl is released. It takes jobs until recv gives an empty result.
        auto worker = spawn_named_thread("kelo-blocking-" + std::to_string(i), [impl = impl_.get()] {
            while (auto job = impl->blocking.recv()) (*job)();
        });
        if (worker)
            impl_->workers.push_back(std::move(*worker));
        else
            log::error(kLog, "{}", worker.error().message());
    }
}

GtkWindowShell::~GtkWindowShell() {
    Impl* self = impl_.get();
    // Clears the shared pointer if it names this Impl and leaves another one alone. The exchange
    // overwrites its first argument on a mismatch, hence the local copy.
    Impl::serving().compare_exchange_strong(self, nullptr);
    // Closing comes before joining: workers waiting in recv would otherwise not return, and join
    // would block.
    impl_->blocking.close();
    for (auto& w : impl_->workers) w.join();
    if (impl_->app) g_object_unref(impl_->app);
}

// True means queued, not yet run; false means the loop has ended and the job was dropped.
bool GtkWindowShell::post(Job job) {
    if (impl_->loop_ended) return false;
    // The default priority (0) goes ahead of idle work (200) and GTK's redraws, so a busy
    // interface does not hold jobs back. The destroy callback, not the run, frees the job, so it
    // is also freed if its source is removed before running.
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
    // An interrupt or a termination request ends the loop the same way as
    // Quit, so the exit clean-up runs. They are caught from before the
    // registration, which already runs the setup hook (and so starts the
    // socket a launcher waits for); one that arrives before the loop turns
    // ends it as soon as it does.
    auto quit_on_signal = +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (impl->app) g_application_quit(G_APPLICATION(impl->app));
        // The source stays installed after a signal, so the ids removed after the loop are still
        // valid.
        return G_SOURCE_CONTINUE;
    };
    const guint on_int = g_unix_signal_add(SIGINT, quit_on_signal, impl_.get());
    const guint on_term = g_unix_signal_add(SIGTERM, quit_on_signal, impl_.get());
    impl_->app = gtk_application_new(impl_->application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::on_startup), impl_.get());
    g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
    g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&Impl::on_shutdown), impl_.get());
    GError* error = nullptr;
    // Registering here, not leaving it to g_application_run, shows whether the bus is usable while
    // the application can still be replaced. In a first instance, on_startup has run by the time
    // this returns.
    if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
        // Without a session bus there is no single instance; run alone rather than not at all.
        log::warn(kLog, "no session bus for a single instance ({}); running on its own",
                  error ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(impl_->app);
        // NON_UNIQUE makes no attempt to own the name on the bus. The handlers were connected to
        // the released object, so they are connected anew; startup then fires when
        // g_application_run registers this one.
        impl_->app = gtk_application_new(impl_->application_id.c_str(), G_APPLICATION_NON_UNIQUE);
        g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::on_startup), impl_.get());
        g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
        g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&Impl::on_shutdown), impl_.get());
    } else if (g_application_get_is_remote(G_APPLICATION(impl_->app))) {
        log::info(kLog, "kelo is already running; asking it to show its window");
    }
    // No arguments are handed over, so GApplication parses none and simply activates. In a remote
    // instance that activation goes to the first one and the call returns.
    const int status = g_application_run(G_APPLICATION(impl_->app), 0, nullptr);
    g_source_remove(on_int);
    g_source_remove(on_term);
    // on_shutdown sets this in the first instance; a remote one gets no shutdown signal, so it is
    // set here too.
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

Result<void> GtkWindowShell::create_window(const WindowDefinition& definition) {
    return impl_->create(definition);
}

bool GtkWindowShell::exists(std::string_view label) {
    // `visibility` is read under the lock instead of looking the window up, so this method and
    // visible touch no widget; emit uses that for its check before posting.
    std::lock_guard lock(impl_->state_mu);
    return impl_->visibility.contains(label);
}

bool GtkWindowShell::visible(std::string_view label) {
    std::lock_guard lock(impl_->state_mu);
    auto it = impl_->visibility.find(label);
    return it != impl_->visibility.end() && it->second;
}

namespace {
std::unexpected<Error> no_window(std::string_view label) {
    return fail(ErrorKind::not_found, "no window labelled `" + std::string(label) + "`");
}
}  // namespace

// Like the other methods that call find directly, this uses GTK without going through post, so it
// must run on the main thread. An unknown label gives not_found.
Result<void> GtkWindowShell::show(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_widget_show(w->window);
    return {};
}

Result<void> GtkWindowShell::hide(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(w->window);
    return {};
}

Result<void> GtkWindowShell::unminimize(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
}

Result<void> GtkWindowShell::focus(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
}

Result<void> GtkWindowShell::raise_without_focus(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    // The hint must be in place before the window is shown, since the window manager reads it at
    // mapping. Presenting the window instead would ask for focus.
    gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    gtk_widget_show(w->window);
    GdkWindow* native = gtk_widget_get_window(w->window);
    if (!native) return fail(ErrorKind::unavailable, "the window has no native window");
    gdk_window_raise(native);
    return {};
}

Result<void> GtkWindowShell::move(std::string_view label, int x, int y) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    // GTK places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
    // Callers pass physical pixels, the units area returns: x 3840 at scale 2 moves the window to
    // 1920. The division drops fractions, so 301 becomes 150. The lower bound of 1 on the scale
    // rules out a division by zero.
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    return {};
}

Result<void> GtkWindowShell::begin_move_drag(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    if (!w->press)
        return fail(ErrorKind::busy, "no mouse button is held in the " + std::string(label) + " window");
    const auto press = *w->press;
    w->press.reset();  // the window manager takes the pointer; its release never reaches the page
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(press.button), press.x_root,
                               press.y_root, press.time);
    return {};
}

Result<void> GtkWindowShell::set_zoom(std::string_view label, double factor) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    // Written as a negation so that NaN, which fails the comparison, is refused along with zero
    // and negative factors.
    if (!(factor > 0)) return fail(ErrorKind::invalid_argument, "a zoom factor must be positive");
    webkit_web_view_set_zoom_level(w->view, factor);
    return {};
}

Result<void> GtkWindowShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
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

Result<void> GtkWindowShell::make_floating_panel(std::string_view label) {
    auto* w = impl_->find(label);
    if (!w) return no_window(label);
    GtkWindow* window = GTK_WINDOW(w->window);
    // Window managers look at the type hint when a window is mapped, so GTK wants it set before
    // that; on a realized window it is left as it is and the other settings still apply.
    if (!gtk_widget_get_realized(w->window))
        gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_stick(window);
    // Creates the native window without showing it, so a hidden panel stays hidden until it is
    // shown.
    gtk_widget_realize(w->window);
    if (!gtk_widget_get_window(w->window))
        return fail(ErrorKind::unavailable, "the window has no native window");
    return {};
}

Result<void> GtkWindowShell::set_activation_policy(bool regular) {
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
    // X11 may have no monitor marked as primary; the first one then serves. With no monitors at
    // all the pointer stays null and area gives nullopt.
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

Result<void> GtkWindowShell::emit(std::string_view label, std::string_view event,
                                  std::string_view payload_json) {
    // An early answer for the caller. The window may still close before the job runs, so the job
    // looks it up again and sends nothing if it is gone. Success therefore means queued, not
    // delivered.
    if (!exists(label)) return no_window(label);
    // The views are copied into strings because the job runs later, when the caller's text may be
    // gone.
    const bool posted = post(
        [this, label = std::string(label), event = std::string(event), payload = std::string(payload_json)] {
            if (auto* w = impl_->find(label)) impl_->send_event(*w, event, payload);
        });
    if (!posted) return fail(ErrorKind::unavailable, "the window shell has stopped");
    return {};
}

void GtkWindowShell::emit_all(std::string_view event, std::string_view payload_json) {
    // The windows are walked when the job runs, so one created after this call but before then
    // gets the event too. After the loop has ended the event is dropped silently.
    post([this, event = std::string(event), payload = std::string(payload_json)] {
        for (auto& [label, w] : impl_->windows) impl_->send_event(*w, event, payload);
    });
}

}  // namespace kelo::platform
