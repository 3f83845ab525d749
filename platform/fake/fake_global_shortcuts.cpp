// The in-memory shortcut service.
#include "platform/fake/fake_global_shortcuts.h"

#include <algorithm>

namespace kelo::platform {

void FakeGlobalShortcuts::set_handler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

Result<void> FakeGlobalShortcuts::register_chord(std::string_view chord) {
    std::lock_guard lock(mu_);
    // Refusals come before the duplicate check, so a refused chord that is already registered gets
    // the refusal's error, not already_exists. With several refusals for one chord, the first one
    // added wins.
    auto refused = std::find_if(refused_.begin(), refused_.end(),
                                [&](const auto& entry) { return entry.first == chord; });
    if (refused != refused_.end()) return std::unexpected(refused->second);
    // emplace reports false in second when the set already holds the chord; returning here keeps
    // failed attempts out of history_.
    if (!chords_.emplace(chord).second)
        return fail(ErrorKind::already_exists, "the chord " + std::string(chord) + " is already registered");
    history_.push_back("+" + std::string(chord));
    return {};
}

Result<void> FakeGlobalShortcuts::unregister_chord(std::string_view chord) {
    std::lock_guard lock(mu_);
    auto it = chords_.find(chord);
    if (it == chords_.end())
        return fail(ErrorKind::not_found, "the chord " + std::string(chord) + " is not registered");
    chords_.erase(it);
    history_.push_back("-" + std::string(chord));
    return {};
}

bool FakeGlobalShortcuts::is_registered(std::string_view chord) const {
    std::lock_guard lock(mu_);
    return chords_.contains(chord);
}

void FakeGlobalShortcuts::refuse(std::string chord, Error error) {
    std::lock_guard lock(mu_);
    // Does not touch chords_: a chord registered earlier stays registered and can still fire.
    refused_.emplace_back(std::move(chord), std::move(error));
}

bool FakeGlobalShortcuts::fire(const std::string& chord, ShortcutEvent event) {
    Handler handler;
    {
        std::lock_guard lock(mu_);
        if (!chords_.contains(chord) || !handler_) return false;
        // Copied so that the call below runs without mu_. A handler that registers or unregisters
        // a chord would otherwise deadlock, since the mutex is not recursive. A handler replaced
        // after this copy may still receive this one event.
        handler = handler_;
    }
    handler(chord, event);
    return true;
}

std::vector<std::string> FakeGlobalShortcuts::registered() const {
    std::lock_guard lock(mu_);
    // Comes out in the set's sorted order; history() is what keeps the order of registration.
    return {chords_.begin(), chords_.end()};
}

std::vector<std::string> FakeGlobalShortcuts::history() const {
    std::lock_guard lock(mu_);
    return history_;
}

}  // namespace kelo::platform
