// An in-memory shortcut service: records registrations, refuses the chords a
// test names, and fires presses and releases on the caller's thread.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.h"

namespace kelo::platform {

class FakeGlobalShortcuts final : public GlobalShortcuts {
public:
    void set_handler(Handler handler) override;
    Result<void> register_chord(std::string_view chord) override;
    Result<void> unregister_chord(std::string_view chord) override;
    bool is_registered(std::string_view chord) const override;

    // Registering `chord` fails with `error` from now on.
    void refuse(std::string chord,
                Error error = Error(ErrorKind::busy, "the chord is held by another program"));
    // Calls the handler as the system would; false when `chord` is not registered.
    bool fire(const std::string& chord, ShortcutEvent event);
    std::vector<std::string> registered() const;
    // Every successful register ("+CHORD") and unregister ("-CHORD"), in order.
    std::vector<std::string> history() const;

private:
    mutable std::mutex mu_;
    Handler handler_;                                     // guarded by mu_
    std::set<std::string, std::less<>> chords_;           // guarded by mu_
    std::vector<std::pair<std::string, Error>> refused_;  // guarded by mu_
    std::vector<std::string> history_;                    // guarded by mu_
};

}  // namespace kelo::platform
