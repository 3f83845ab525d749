// The application indicator and its GtkMenu.
#include "platform/linux/tray/indicator_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace kelo::platform {
namespace {

// The key under which fill() stores an entry's id on its widget; on_activate() and find_item()
// read it back.
constexpr const char* kIdKey = "kelo-entry-id";
// The "-symbolic" name tells the panel that it may colour the icon as its text.
constexpr const char* kIconFile = "kelo-tray-symbolic.svg";

// Owned references of GLib objects.
struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

// Lists the menu as text, one row per item, with submenus two spaces deeper. The marks are added
// from the inside out: a checked, disabled "Mute" gives "[* Mute]", and a disabled submenu
// "Devices" gives "[Devices] >". Only the list from GTK is freed, since the widgets belong to the
// menu.
void describe(GtkWidget* menu, const std::string& indent, std::vector<std::string>& out) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            out.push_back(indent + "-");
            continue;
        }
        std::string row = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        if (GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)))
            row = "* " + row;
        if (!gtk_widget_get_sensitive(w)) row = "[" + row + "]";
        GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
        if (sub) row += " >";
        out.push_back(indent + row);
        if (sub) describe(sub, indent + "  ", out);
    }
    g_list_free(children);
}

// Searches depth first and returns the first match in menu order; an item is tested before its own
// submenu. Separators carry an id too, as fill() sets one on each entry, so they are ruled out
// here. The result is borrowed from the menu and lasts until the items are replaced.
GtkWidget* find_item(GtkWidget* menu, const std::string& id) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l && !found; l = l->next) {
        GtkWidget* w = GTK_WIDGET(l->data);
        const char* wid = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kIdKey));
        if (wid && id == wid && !GTK_IS_SEPARATOR_MENU_ITEM(w))
            found = w;
        else if (GTK_IS_MENU_ITEM(w))
            if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) found = find_item(sub, id);
    }
    g_list_free(children);
    return found;
}

constexpr std::string_view kFolderPrefix = "kelo-tray-";
constexpr const char* kOwnerFile = "owner";
// How long a folder without a readable owner is left alone: one last changed 59 seconds ago stays,
// one of 60 seconds may go.
constexpr std::chrono::seconds kOwnerlessGrace{60};

// The icon folders of this process, removed when it exits normally; a crash
// leaves them to the sweep of the next start.
std::mutex g_exit_mu;
std::vector<std::filesystem::path>* g_exit_folders = nullptr;  // guarded by g_exit_mu

// Runs as the exit handler. Each folder has its own error code, so one that cannot be removed does
// not keep the others.
void remove_exit_folders() {
    std::lock_guard lock(g_exit_mu);
    if (!g_exit_folders) return;
    for (const auto& dir : *g_exit_folders) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    g_exit_folders->clear();
}

// The handler is registered once, with the first folder. The list is on the heap so that no static
// destructor can end it before the handler reads it.
void remove_at_exit(const std::filesystem::path& dir) {
    std::lock_guard lock(g_exit_mu);
    if (!g_exit_folders) {
        g_exit_folders = new std::vector<std::filesystem::path>();  // lives until the exit handler
        std::atexit(remove_exit_folders);
    }
    g_exit_folders->push_back(dir);
}

void forget_at_exit(const std::filesystem::path& dir) {
    std::lock_guard lock(g_exit_mu);
    if (g_exit_folders) std::erase(*g_exit_folders, dir);
}

// Signal 0 sends nothing and only checks the process. EPERM means that it exists but belongs to
// another user. Zero and negative values are refused first, because kill() takes them for process
// groups rather than one process.
bool process_runs(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

// Removes icon folders whose owner no longer runs and returns how many went completely. A parent
// that cannot be read counts as zero.
std::size_t sweep_stale_icon_folders(const std::filesystem::path& parent) {
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(parent, ec);
    if (ec) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // is_directory() follows links, so a link to a folder would pass it; the second test keeps
        // the sweep to real folders.
        if (!name.starts_with(kFolderPrefix) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
        long owner = 0;
        if (std::ifstream(it->path() / kOwnerFile) >> owner) {
            // A running owner keeps its folder, which also protects other trays of this same
            // process.
            if (process_runs(static_cast<pid_t>(owner))) continue;
        } else {
            // No owner yet: a starting run writes it right after making the
            // folder, so only an older folder is left over.
            std::error_code age;
            const auto made = std::filesystem::last_write_time(it->path(), age);
            // A folder whose age cannot be read is kept as well.
            if (age || std::filesystem::file_time_type::clock::now() - made < kOwnerlessGrace) continue;
        }
        std::error_code gone;
        // The count alone is not enough, because remove_all() returns the largest value, also
        // above zero, when it fails.
        if (std::filesystem::remove_all(it->path(), gone) > 0 && !gone) ++removed;
    }
    return removed;
}

struct IndicatorTray::Impl {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;  // owned through a sink reference
    ActivateHandler handler;
    // Empty until show() has made the folder; the destructor removes it only when set.
    std::filesystem::path icon_dir;

    // Called by GTK for a click and for IndicatorTray::activate() alike. self is the Impl given
    // when the signal was connected, so the Impl must outlive the menu's items.
    static void on_activate(GtkMenuItem* item, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
        if (id && impl->handler) impl->handler(id);
    }

    GtkWidget* build(const std::vector<TrayEntry>& entries) {
        GtkWidget* menu = gtk_menu_new();
        fill(menu, entries);
        return menu;
    }

    // Appends one widget per entry, in order, and calls itself through build() for submenus, so
    // items at any depth report to the same Impl. Submenu rows and separators get no handler.
    void fill(GtkWidget* menu, const std::vector<TrayEntry>& entries) {
        for (const TrayEntry& e : entries) {
            GtkWidget* w = nullptr;
            switch (e.kind) {
                case TrayEntry::Kind::Separator:
                    w = gtk_separator_menu_item_new();
                    break;
                case TrayEntry::Kind::Check:
                    w = gtk_check_menu_item_new_with_label(e.label.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
                    break;
                case TrayEntry::Kind::Submenu:
                    w = gtk_menu_item_new_with_label(e.label.c_str());
                    // The parent item takes over the new menu's floating reference, so destroying
                    // the item releases the submenu too.
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(e.children));
                    break;
                case TrayEntry::Kind::Item:
                    w = gtk_menu_item_new_with_label(e.label.c_str());
                    break;
            }
            gtk_widget_set_sensitive(w, e.enabled);
            // The widget owns this copy of the id and frees it with itself, so the entries need
            // not outlive the call.
            g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(e.id.c_str()), g_free);
            // Connected after the check state is set, so building reports nothing.
            if (e.kind == TrayEntry::Kind::Item || e.kind == TrayEntry::Kind::Check)
                g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
            gtk_widget_show(w);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
    }

    // The indicator goes before the menu it shows and before the folder that holds its icon file.
    // The folder is then taken off the exit list, as nothing is left to remove.
    ~Impl() {
        if (indicator) g_object_unref(indicator);
        if (menu) g_object_unref(menu);
        std::error_code ec;
        if (!icon_dir.empty()) {
            std::filesystem::remove_all(icon_dir, ec);
            forget_at_exit(icon_dir);
        }
    }
};

IndicatorTray::IndicatorTray() : impl_(std::make_unique<Impl>()) {}
IndicatorTray::~IndicatorTray() = default;

// Makes the icon folder, writes the owner and the image into it, and only then creates the
// indicator, which is given the image's path. Success leaves an empty menu in place for set_menu()
// to fill.
Result<void> IndicatorTray::show(std::string_view icon_svg, std::string_view tooltip,
                                 ActivateHandler on_activate) {
    if (impl_->indicator) return fail(ErrorKind::busy, "the tray icon is shown already");
    impl_->handler = std::move(on_activate);
    // The indicator takes icons by name from a theme folder: the image goes
    // into a private folder of its own.
    // Earlier runs that ended without removing their folder leave it here.
    const std::filesystem::path runtime = g_get_user_runtime_dir();
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    sweep_stale_icon_folders(runtime);
    if (!ec) sweep_stale_icon_folders(temp);
    const std::string name = std::string(kFolderPrefix) + "XXXXXX";
    // g_mkdtemp_full() replaces the six X in place, so the string must be writable and holds the
    // real folder name afterwards. If the runtime folder refuses, the pattern is built anew for
    // the temporary folder.
    std::string pattern = (runtime / name).string();
    if (!g_mkdtemp_full(pattern.data(), 0700)) {
        pattern = (temp / name).string();
        if (!g_mkdtemp_full(pattern.data(), 0700))
            return fail(ErrorKind::io, "could not make a folder for the tray icon", g_strerror(errno));
    }
    impl_->icon_dir = pattern;
    // Registered at once, so that the folder is removed at exit even when a later step fails.
    remove_at_exit(impl_->icon_dir);
    // The sweep of another run reads this pid. The unnamed stream is closed at the end of the
    // statement, so the number is written out before the image follows.
    std::ofstream(impl_->icon_dir / kOwnerFile) << ::getpid() << '\n';
    {
        std::ofstream out(impl_->icon_dir / kIconFile, std::ios::binary);
        out.write(icon_svg.data(), static_cast<std::streamsize>(icon_svg.size()));
        if (!out) return fail(ErrorKind::io, "could not write the tray icon");
    }
    // Named by its absolute file rather than through an icon-theme folder: the
    // library's fallback icon (no StatusNotifier host on the desktop) walks the
    // theme's search path in a way that reads freed memory.
    const std::string icon_file = (impl_->icon_dir / kIconFile).string();
    impl_->indicator =
        app_indicator_new("kelo", icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!impl_->indicator) return fail(ErrorKind::unavailable, "the desktop refused the tray icon");
    app_indicator_set_title(impl_->indicator, std::string(tooltip).c_str());
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return set_menu(TrayMenu{});
}

// Needs a successful start of the indicator in show(). The first call creates the menu and hands
// it over; later calls refill the same one.
Result<void> IndicatorTray::set_menu(const TrayMenu& menu) {
    if (!impl_->indicator) return fail(ErrorKind::busy, "the tray icon is not shown");
    // The indicator keeps the menu it was given and answers its changes from
    // the main loop later: the one menu stays, and only its items are replaced.
    if (!impl_->menu) {
        impl_->menu = gtk_menu_new();
        g_object_ref_sink(impl_->menu);
        impl_->fill(impl_->menu, menu.entries);
        app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
    } else {
        GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
        // The list is GTK's copy, so it stays valid while each destroyed item leaves the menu.
        for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(children);
        impl_->fill(impl_->menu, menu.entries);
    }
    app_indicator_set_label(impl_->indicator, menu.title ? menu.title->c_str() : "", "");
    return {};
}

std::vector<std::string> IndicatorTray::shown_rows() const {
    std::vector<std::string> out;
    if (impl_->menu) describe(impl_->menu, "", out);
    return out;
}

// Emits the signal a click would, so the handler runs before this returns. Disabled items are
// refused. True means that the item was activated, not that a handler ran: a submenu row has none.
bool IndicatorTray::activate(const std::string& id) {
    if (!impl_->menu) return false;
    GtkWidget* item = find_item(impl_->menu, id);
    if (!item || !gtk_widget_get_sensitive(item)) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return true;
}

// First asks the file manager over D-Bus to show the file selected, waiting up to 5000 ms for the
// reply; any failure there leads to xdg-open on the folder. One GError serves all steps, which
// works because a step runs only while it is still null.
Result<void> DesktopFileReveal::reveal(const std::filesystem::path& path) {
    GError* error = nullptr;
    std::string dbus_problem;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (uri) {
            const gchar* uris[] = {uri, nullptr};
            // The format takes the null-terminated array as a list of strings, followed by the
            // startup id. The strings are copied into the variant, so uri can be freed after the
            // call.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            g_free(uri);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                return {};
            }
        } else {
            g_object_unref(bus);
        }
    }
    if (error) {
        dbus_problem = error->message;
        // Sets error back to null, as g_spawn_async() requires. The message was copied first, for
        // the text below.
        g_clear_error(&error);
    }
    // No file manager answers on the bus: open the folder that holds it.
    const std::string folder =
        std::filesystem::is_directory(path) ? path.string() : path.parent_path().string();
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(folder.c_str()), nullptr};
    // Success means only that xdg-open was started; nothing waits for it or learns whether a
    // window appeared.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL),
                       nullptr, nullptr, nullptr, &error)) {
        std::string text = "no file manager answered (" + dbus_problem +
                           ") and xdg-open could not start: " + std::string(error->message);
        g_error_free(error);
        return fail(ErrorKind::unavailable, std::move(text));
    }
    return {};
}

}  // namespace kelo::platform
