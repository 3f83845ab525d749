// The paste keystroke (Ctrl+V) typed by a service of the desktop rather than
// by the clipboard's own layer: on a Wayland compositor without a virtual
// keyboard, the desktop portal's remote-desktop keyboard, which the user
// allows once. Any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/util/result.h"

namespace kelo::platform {

class PasteKeystroke {
public:
    virtual ~PasteKeystroke() = default;
    // Why the keystroke cannot be typed now (not allowed yet, refused, the
    // service gone); none when it can.
    virtual std::optional<std::string> unavailable() const = 0;
    // Types Ctrl+V where the keyboard focus is; bounded in time.
    virtual Result<void> press_paste() = 0;
    // Asks the user to allow the keystroke (the desktop's own dialog);
    // returns at once. Nothing where there is nothing to ask.
    virtual void ask() {}
    // Whether the desktop is asking the user now.
    virtual bool asking() const { return false; }
};

}  // namespace kelo::platform
