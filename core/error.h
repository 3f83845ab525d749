// CoreError: the error value of the application core. Every variant but
// InvalidTransition and Unimplemented carries one owned text; display() gives
// the text shown in logs, dialogs and command answers.
#pragma once

#include <string>

#include "core/util/error.h"

namespace kelo {

class CoreError {
public:
    enum class Kind {
        InvalidTransition,
        Audio,
        Vad,
        Transcription,
        Injection,
        Clipboard,
        Vault,
        ModelStore,
        Hotkey,
        InvalidSettings,
        Unimplemented,
    };

    static CoreError invalid_transition(std::string state, std::string event) {
        return CoreError(Kind::InvalidTransition, std::move(state), std::move(event));
    }
    static CoreError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
    static CoreError vad(std::string text) { return {Kind::Vad, std::move(text)}; }
    static CoreError transcription(std::string text) { return {Kind::Transcription, std::move(text)}; }
    static CoreError injection(std::string text) { return {Kind::Injection, std::move(text)}; }
    static CoreError clipboard(std::string text) { return {Kind::Clipboard, std::move(text)}; }
    static CoreError vault(std::string text) { return {Kind::Vault, std::move(text)}; }
    static CoreError model_store(std::string text) { return {Kind::ModelStore, std::move(text)}; }
    static CoreError hotkey(std::string text) { return {Kind::Hotkey, std::move(text)}; }
    static CoreError invalid_settings(std::string text) { return {Kind::InvalidSettings, std::move(text)}; }
    // `what` is a fixed text with static storage; it is not copied.
    static CoreError unimplemented(const char* what) {
        CoreError e(Kind::Unimplemented, {});
        e.fixed_ = what;
        return e;
    }

    Kind kind() const { return kind_; }
    // The variant's own text (for InvalidTransition: the state name).
    const std::string& text() const { return text_; }
    // InvalidTransition only: the event name.
    const std::string& event() const { return event_; }

    std::string display() const;

    bool operator==(const CoreError& o) const {
        return kind_ == o.kind_ && text_ == o.text_ && event_ == o.event_ &&
               std::string(fixed_ ? fixed_ : "") == std::string(o.fixed_ ? o.fixed_ : "");
    }

private:
    CoreError(Kind kind, std::string text, std::string event = {})
        : kind_(kind), text_(std::move(text)), event_(std::move(event)) {}

    Kind kind_;
    std::string text_;
    std::string event_;
    const char* fixed_ = nullptr;
};

}  // namespace kelo
