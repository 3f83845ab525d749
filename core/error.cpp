/*
 * Turns an error value into one readable line: a prefix chosen by its kind, then the text it
 * carries.
 */
#include "core/error.h"

namespace kelo {

std::string CoreError::display() const {
    switch (kind_) {
        case Kind::InvalidTransition:
            // Here text_ is the state and event_ the refused move, so the state "running" and the
            // event "start" read "cannot apply `start` while `running`".
            return "invalid session transition: cannot apply `" + event_ + "` while `" + text_ + "`";
        case Kind::Audio:
            return "audio capture failed: " + text_;
        case Kind::Vad:
            return "voice-activity detection failed: " + text_;
        case Kind::Transcription:
            return "transcription failed: " + text_;
        case Kind::Injection:
            return "text injection failed: " + text_;
        case Kind::Clipboard:
            return "clipboard access failed: " + text_;
        case Kind::Vault:
            return "vault operation failed: " + text_;
        case Kind::ModelStore:
            return "model store operation failed: " + text_;
        case Kind::Hotkey:
            return "hotkey registration failed: " + text_;
        case Kind::InvalidSettings:
            return "invalid settings: " + text_;
        case Kind::Unimplemented:
            // Building a std::string from a null pointer is undefined, so an unset fixed_ becomes
            // an empty text.
            return std::string("not yet implemented: ") + (fixed_ ? fixed_ : "");
    }
    return {};
}

}  // namespace kelo
