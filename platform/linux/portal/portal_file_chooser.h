// The xdg-desktop-portal's file chooser over D-Bus: OpenFile on
// org.freedesktop.portal.Desktop, answered later by the Response signal of
// the request object the call names. Each dialog talks to the bus over a
// connection and a main context of its own, on the calling thread, so it
// never touches the UI thread's loop.
#pragma once

#include <string>

#include "platform/file_chooser.h"

namespace kelo::platform {

class PortalFileChooser final : public FileChooser {
public:
    // `bus_address` as D-Bus writes addresses; empty: the session bus.
    explicit PortalFileChooser(std::string bus_address = {}) : bus_address_(std::move(bus_address)) {}

    // Whether the bus offers a portal with a file chooser (starting it when
    // the bus can). Blocking, at most a few seconds.
    bool available() const;

    // Blocking until the user closes the portal's dialog. A portal that
    // leaves the bus before answering is an error.
    std::expected<std::optional<std::string>, std::string> choose_file(const std::string& title) override;

private:
    std::string bus_address_;
};

}  // namespace kelo::platform
