// The GTK window shell's menus: the default menu, its accelerators, the menu
// bar built from entries, and the entries the shell acts on itself.
#include <cctype>

#include "core/util/log.h"
#include "platform/linux/gtk/gtk_shell_impl.h"

namespace kelo::platform {
using namespace gtk_shell;

// Builds GTK menu bars from entry lists and routes a chosen entry by its id. Each leaf item
// carries its id as object data; when it is activated, an id in kShellItems is carried out here on
// the active window, and another id goes to the on_menu_event hook. Shortcuts are translated to
// GTK's notation and put in the window's accelerator group, so a key press and a click end in the
// same handler.
void GtkWindowShell::Impl::on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kelo-menu-id"));
    if (!id) return;
    if (kShellItems.contains(id))
        impl->shell_item(id);
    else if (impl->hooks.on_menu_event)
        impl->hooks.on_menu_event(id);
}

void GtkWindowShell::Impl::shell_item(std::string_view id) {
    Window* target = nullptr;
    for (auto& [label, w] : windows)
        if (gtk_window_is_active(GTK_WINDOW(w->window))) target = w.get();
    // With no active window the main one is used; `target` is still null when that does not exist
    // either.
    if (!target) target = find("main");
    // Quitting needs no window, so it comes before the null check.
    if (id == "quit") {
        g_application_quit(G_APPLICATION(app));
        return;
    }
    if (!target) return;
    if (id == "hide-window") gtk_widget_hide(target->window);
    if (id == "close") gtk_window_close(GTK_WINDOW(target->window));
    if (id == "minimize") gtk_window_iconify(GTK_WINDOW(target->window));
    if (id == "fullscreen") {
        // The GdkWindow is null until the window is realized; it then counts as not fullscreen.
        GdkWindow* g = gtk_widget_get_window(target->window);
        if (g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN))
            gtk_window_unfullscreen(GTK_WINDOW(target->window));
        else
            gtk_window_fullscreen(GTK_WINDOW(target->window));
    }
    // Ids handled above are not in this table, so they fall through the lookup without a second
    // effect. The editing commands go to the page's view, which applies them to its own focus and
    // selection.
    static const std::map<std::string_view, const char*> editing = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto it = editing.find(id); it != editing.end())
        webkit_web_view_execute_editing_command(target->view, it->second);
}

void GtkWindowShell::Impl::add_accelerator(GtkWidget* item, GtkAccelGroup* accel,
                                           std::string_view accelerator, GtkAccelFlags flags) {
    const std::string gtk_accel = GtkWindowShell::gtk_accelerator(accelerator);
    guint key = 0;
    GdkModifierType mods{};
    // `key` stays 0 when the shortcut cannot be translated or parsed. The item then has no
    // accelerator but can still be clicked.
    if (!gtk_accel.empty()) gtk_accelerator_parse(gtk_accel.c_str(), &key, &mods);
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, flags);
}

// Calls itself for submenus with `bar` false, so only the outermost level is a menu bar. The
// levels share one accelerator group, which lets a shortcut work while its submenu is closed.
GtkWidget* GtkWindowShell::Impl::build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accel,
                                            bool bar) {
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
                // The item owns this copy of the id and frees it with itself, so `entries` need
                // not outlive the menu.
                g_object_set_data_full(G_OBJECT(item), "kelo-menu-id", g_strdup(e.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_menu_item), this);
                add_accelerator(item, accel, e.accelerator, GTK_ACCEL_VISIBLE);
                // Without GTK_ACCEL_VISIBLE these extra shortcuts work but are not shown beside
                // the label.
                for (const auto& other : e.also) add_accelerator(item, accel, other, GtkAccelFlags{});
                break;
            }
        }
        gtk_widget_set_sensitive(item, e.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    }
    return shell;
}

// `menu` is dereferenced unchecked, so the caller must know that it holds a value. Calling this
// again replaces the bar.
void GtkWindowShell::Impl::attach_menu(Window& w) {
    if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
    // Made once per window and kept for later bars; on_destroy drops this reference.
    if (!w.accel) {
        w.accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(w.window), w.accel);
    }
    w.menu_bar = build_menu(*menu, w.accel, true);
    // The bar is packed from the start and the view from the end of the box, so the bar stays on
    // top although it is added after the view.
    gtk_box_pack_start(GTK_BOX(w.box), w.menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(w.menu_bar);
}

// The item ids used here are also in kShellItems, so choosing one ends in shell_item. An id added
// only here would go to the on_menu_event hook instead.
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

// Splits at each "+": the parts before the last must be modifiers and the last must be a key.
// "CmdOrCtrl+Shift+Z" becomes "<Control><Shift>z" and "F11" stays "F11". One unknown part, as in
// "Hyper+Z", makes the whole result empty, so a shortcut is never added with a modifier missing.
std::string GtkWindowShell::gtk_accelerator(std::string_view accelerator) {
    if (accelerator.empty()) return {};
    std::string mods;
    std::string key;
    std::size_t start = 0;
    while (start <= accelerator.size()) {
        // For "Ctrl++" the second round starts at 5 and finds the "+" at 5, the last character, so
        // that "+" becomes the key and the result is "<Control>plus".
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
        // A letter is lower-cased, so "Z" and "z" mean the same key and Shift counts only when it
        // is named. Other single characters must be in the table: "-" is, a comma is not and gives
        // an empty result.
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

}  // namespace kelo::platform
