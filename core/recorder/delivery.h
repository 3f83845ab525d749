// The recorder's ports for delivering a transcript: pasting it at the cursor
// of the application in front, asking whether our own window is in front, and
// reading and writing plain text on the clipboard. The desktop layer
// implements them; the recorder calls them on the dictation worker, under its
// mutex, and they keep no state of their own beyond the moment of the last
// paste's keystroke.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/error.h"

namespace kelo::recorder {

class TextInjector {
public:
    virtual ~TextInjector() = default;
    // Pastes `text` at the cursor by borrowing the clipboard; the user's
    // clipboard is served again afterwards. Errors are CoreError::Injection.
    virtual Expected<void, CoreError> paste(const std::string& text) = 0;
    // When the last paste sent its keystroke (each paste starts without one):
    // the text is in the application's hands then, while paste() still holds
    // the clipboard for it a while. None where the injector cannot tell.
    virtual std::optional<std::chrono::steady_clock::time_point> keystroke_sent_at() const {
        return std::nullopt;
    }
    // A focused password field or similar refuses synthetic keys.
    virtual bool secure_input_active() = 0;
    // Synthetic key events cannot be posted.
    virtual bool lacks_post_event_access() = 0;
};

class FocusProbe {
public:
    virtual ~FocusProbe() = default;
    virtual bool own_app_frontmost() = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's plain text, none when it holds no text. Errors are
    // CoreError::Clipboard.
    virtual Expected<std::optional<std::string>, CoreError> read_text() = 0;
    virtual Expected<void, CoreError> write_text(const std::string& text) = 0;
};

}  // namespace kelo::recorder
