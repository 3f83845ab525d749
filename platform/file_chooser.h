// The desktop's open-file dialog for one file: the xdg-desktop-portal's
// chooser where the session offers one, else GTK's own dialog.
//
// Implementations: platform/linux/portal/portal_file_chooser.h (the portal
// over D-Bus), platform/linux/gtk/gtk_file_chooser.h (GtkFileChooserNative,
// falling back from the portal) and platform/fake/fake_setup_services.h.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kelo::platform {

class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Shows a dialog titled `title` for one existing file, with no type
    // filter and no starting folder, and waits until the user closes it: the
    // chosen item as a URI ("file:///home/me/model.gguf"), none when it was
    // closed without a choice, or why no dialog could be shown. Blocks for as
    // long as the dialog is open: never call it on the UI thread.
    virtual std::expected<std::optional<std::string>, std::string> choose_file(const std::string& title) = 0;
};

}  // namespace kelo::platform
