// The tray on the Linux desktop: an Ayatana application indicator (a
// StatusNotifierItem on the session bus; the library falls back to a GTK
// status icon when no StatusNotifier watcher runs) whose GtkMenu is rebuilt
// from the menu model on each change. Main thread only; GTK must be
// initialised.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace kelo::platform {

class IndicatorTray final : public Tray {
public:
    IndicatorTray();
    ~IndicatorTray() override;
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    Result<void> show(std::string_view icon_svg, std::string_view tooltip,
                      ActivateHandler on_activate) override;
    Result<void> set_menu(const TrayMenu& menu) override;

    // The labels of the GtkMenu's rows as shown (separators as "-", submenus
    // as "label >", insensitive rows in brackets), for tests.
    std::vector<std::string> shown_rows() const;
    // Activates the GtkMenu row whose entry id is `id`, as a click would.
    bool activate(const std::string& id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The tray icon's private folders ("kelo-tray-XXXXXX") in `parent` whose
// program has ended are removed: their "owner" file names a process that no
// longer runs, or they have none and are older than a minute. Answers how
// many were removed.
std::size_t sweep_stale_icon_folders(const std::filesystem::path& parent);

// Shows a file through the desktop's file manager: the freedesktop
// FileManager1 ShowItems call on the session bus, else `xdg-open` on the
// file's folder (started with an argument vector, never a shell).
class DesktopFileReveal final : public FileReveal {
public:
    Result<void> reveal(const std::filesystem::path& path) override;
};

}  // namespace kelo::platform
