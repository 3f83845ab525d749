// The xdg-desktop-portal's file chooser over D-Bus: OpenFile (for a file or
// a folder) and SaveFile on org.freedesktop.portal.Desktop, answered later by the Response signal of
// the request object the call names. Each dialog talks to the bus over a
// connection and a main context of its own, on the calling thread, so it
// never touches the UI thread's loop.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_chooser.h"

namespace kelo::platform {

class PortalFileChooser final : public FileChooser {
public:
    // `bus_address` as D-Bus writes addresses; empty: the session bus.
    explicit PortalFileChooser(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {}

    // Whether the bus offers a portal with a file chooser (starting it when
    // the bus can). Blocking, at most a few seconds.
    bool available() const;

    // Each blocks until the user closes the portal's dialog. A portal that
    // leaves the bus before answering is an error.
    Choice choose_file(const std::string& title) override;
    Choice choose_folder(const std::string& title) override;
    Choice save_file(const SaveFileRequest& request) override;

private:
    std::string bus_address_;
};

// The glob a file filter matches an extension with, blind to letter case as
// file names on this desktop are not: "wav" gives "*.[wW][aA][vV]".
std::string extension_glob(std::string_view extension);

}  // namespace kelo::platform
