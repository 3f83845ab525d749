// The file dialogs on a GTK desktop: the xdg-desktop-portal's chooser when
// the session bus offers one, else (or when the portal fails)
// GtkFileChooserNative shown on the UI thread while the caller waits for
// its answer.
#pragma once

#include <functional>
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

    // Never on the UI thread: each waits for the dialog that thread shows.
    Choice choose_file(const std::string& title) override;
    Choice choose_folder(const std::string& title) override;
    Choice save_file(const SaveFileRequest& request) override;

private:
    // The portal's answer through `through_portal` when it has one, else
    // GTK's dialog made by `make_dialog` (on the UI thread, returning the
    // GtkFileChooserNative as a void*, so this header needs no GTK).
    Choice show(const std::function<Choice(PortalFileChooser&)>& through_portal,
                std::function<void*()> make_dialog);

    std::shared_ptr<UiDispatch> ui_;
    std::shared_ptr<PortalFileChooser> portal_;
};

}  // namespace kelo::platform
