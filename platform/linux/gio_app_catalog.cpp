/*
 * Turns GIO's list of registered applications into plain records of id, name and executable,
 * leaving out entries that should not be shown or have no usable id.
 */
#include "platform/linux/gio_app_catalog.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <string_view>

namespace kelo::platform {

std::vector<DesktopApp> GioAppCatalog::installed() {
    std::vector<DesktopApp> apps;
    GList* all = g_app_info_get_all();
    for (GList* l = all; l; l = l->next) {
        auto* info = static_cast<GAppInfo*>(l->data);
        if (!g_app_info_should_show(info)) continue;
        const char* id = g_app_info_get_id(info);
        if (!id) continue;
        std::string_view desktop_id(id);
        constexpr std::string_view suffix = ".desktop";
        // "editor.desktop" becomes "editor"; a bare ".desktop" leaves nothing and is skipped
        // below.
        if (desktop_id.ends_with(suffix)) desktop_id.remove_suffix(suffix.size());
        if (desktop_id.empty()) continue;
        DesktopApp app;
        app.id = std::string(desktop_id);
        const char* name = g_app_info_get_display_name(info);
        if (!name) name = g_app_info_get_name(info);
        app.name = trim_app_name(name ? name : "");
        const char* executable = g_app_info_get_executable(info);
        app.executable = executable ? executable : "";
        apps.push_back(std::move(app));
    }
    // Frees the list and the reference held on each entry. The texts read above belong to those
    // entries, so they are copied first.
    g_list_free_full(all, g_object_unref);
    return apps;
}

}  // namespace kelo::platform
