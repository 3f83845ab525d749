// The desktop's file dialogs: open one file, pick a folder, save a file. The
// xdg-desktop-portal's chooser where the session offers one, else GTK's own
// dialogs.
//
// Implementations: platform/linux/portal/portal_file_chooser.h (the portal
// over D-Bus), platform/linux/gtk/gtk_file_chooser.h (GtkFileChooserNative,
// falling back from the portal) and platform/fake/fake_setup_services.h.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/result.h"

namespace kelo::platform {

inline constexpr std::string_view kNotAPath = "URL is not a valid path";

// A chooser's answer as a local path: an absolute path stays as it is, a
// file: URI with no host or "localhost" becomes its path with its escapes
// decoded; anything else (another host, a query or fragment, a malformed or
// NUL escape) fails with kNotAPath.
Result<std::filesystem::path> file_path_to_path(std::string_view choice);

// What a save dialog proposes.
struct SaveFileRequest {
    // Empty: the desktop's own title.
    std::string title{};
    // The file name the dialog starts with ("Team sync.wav").
    std::string suggested_name{};
    // The one file-type filter: its name ("WAV audio") and its extensions
    // without the dot ("wav"). No extensions: no filter.
    std::string filter_name{};
    std::vector<std::string> extensions{};

    bool operator==(const SaveFileRequest&) const = default;
};

class FileChooser {
public:
    // The chosen item as a URI ("file:///home/me/model.gguf"), none when the
    // dialog was closed without a choice, or why no dialog could be shown.
    using Choice = Result<std::optional<std::string>>;

    virtual ~FileChooser() = default;
    // Each shows a dialog and waits until the user closes it. Blocks for as
    // long as the dialog is open: never call one on the UI thread.

    // One existing file, with no type filter and no starting folder.
    virtual Choice choose_file(const std::string& title) = 0;
    // One existing folder.
    virtual Choice choose_folder(const std::string& title) = 0;
    // A file to write. The dialog itself asks before answering with a file
    // that exists, so the caller may replace the chosen file without asking.
    virtual Choice save_file(const SaveFileRequest& request) = 0;
};

}  // namespace kelo::platform
