// System-wide keyboard shortcuts. Chords are the canonical texts of
// core/hotkeys/chord.h ("SHIFT+SUPER+SPACE"); the service reports each press
// and release of a registered chord to one handler, on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace kelo::platform {

enum class ShortcutEvent { pressed, released };

class GlobalShortcuts {
public:
    using Handler = std::function<void(const std::string& chord, ShortcutEvent event)>;

    virtual ~GlobalShortcuts() = default;

    // The one handler for every registered chord; set before the first
    // registration. Called on the main thread.
    virtual void set_handler(Handler handler) = 0;
    // Registers `chord` system-wide; an error text when the chord cannot be
    // produced on this keyboard or another program holds it. Main thread.
    virtual Result<void> register_chord(std::string_view chord) = 0;
    // An error text when the chord was not registered. Main thread.
    virtual Result<void> unregister_chord(std::string_view chord) = 0;
    virtual bool is_registered(std::string_view chord) const = 0;
};

}  // namespace kelo::platform
