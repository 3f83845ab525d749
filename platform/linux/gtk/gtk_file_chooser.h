// The open-file dialog on a GTK desktop: the xdg-desktop-portal's chooser
// when the session bus offers one, else (or when the portal fails)
// GtkFileChooserNative shown on the UI thread while the caller waits for
// its answer.
#pragma once

#include <memory>

#include "core/util/ui_dispatch.h"
#include "platform/file_chooser.h"
#include "platform/linux/portal/portal_file_chooser.h"

namespace kelo::platform {

class DesktopFileChooser final : public FileChooser {
public:
    // `portal` may be null: GTK's dialog only.
    DesktopFileChooser(std::shared_ptr<UiDispatch> ui, std::shared_ptr<PortalFileChooser> portal)
        : ui_(std::move(ui)), portal_(std::move(portal)) {}

    // Never on the UI thread: it waits for the dialog that thread shows.
    std::expected<std::optional<std::string>, std::string> choose_file(const std::string& title) override;

private:
    std::shared_ptr<UiDispatch> ui_;
    std::shared_ptr<PortalFileChooser> portal_;
};

}  // namespace kelo::platform
