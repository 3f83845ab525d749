// System-wide shortcuts through the desktop portal's GlobalShortcuts
// interface, the way a Wayland session offers them: kelo opens a portal
// session and binds its chords there (each chord's text is the shortcut's
// id, its keys the preferred trigger); the desktop may ask the user to
// confirm or change the keys in a dialog of its own. Activated and
// Deactivated reach the handler as press and release, on the main thread.
//
// Thread: the bus is served by the layer's own thread
// ("kelo-shortcuts-portal") on a main context of its own, so a portal that
// hangs never holds the GTK loop. Registration only records the chord and
// asks that thread to bind the whole set again (changes made together are
// bound together); the portal's answer is
// logged. Where the portal binds again within a session, changes keep the
// session (the desktop need not ask again); else they are bound in a new
// one. ShortcutsChanged (the desktop's dialog or settings) updates what is
// bound. Every call to the portal waits a bounded time. When the portal
// refuses, does not answer, or leaves the bus, the chords do not fire, the
// reason is logged and kept (`problem`), and nothing else stops.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/result.h"
#include "core/util/ui_dispatch.h"
#include "platform/global_shortcuts.h"

namespace kelo::platform {

struct PortalShortcutOptions {
    // The bus, as D-Bus writes addresses; empty: the session bus.
    std::string bus_address;
    // How long one method call and the portal's answer to a session request may take.
    std::chrono::milliseconds answer{3000};
    // How long the portal may take to answer a binding, while the desktop
    // may be asking the user.
    std::chrono::milliseconds bind_answer{120000};
    // How long changes are gathered before the set is bound again.
    std::chrono::milliseconds gather{50};
};

class PortalGlobalShortcuts final : public GlobalShortcuts {
public:
    // Whether the bus has a portal with GlobalShortcuts. Blocking, bounded by `answer`.
    static bool available(const PortalShortcutOptions& options = {});
    // Connects and starts the thread; `ui` carries events to the main thread.
    static Result<std::unique_ptr<PortalGlobalShortcuts>> start(std::shared_ptr<UiDispatch> ui,
                                                                PortalShortcutOptions options = {});
    ~PortalGlobalShortcuts() override;

    void set_handler(Handler handler) override;
    // A key without modifiers (Esc, lent for a take) is bound within the
    // session and given back the same way; where the portal binds once per
    // session it is never bound (that would take a new session, and the
    // desktop may ask again). Errors: the chord is already registered, a key
    // alone on such a portal, or the portal is gone.
    Result<void> register_chord(std::string_view chord) override;
    Result<void> unregister_chord(std::string_view chord) override;
    bool is_registered(std::string_view chord) const override;

    // The chords the portal answered as bound by the last binding (or its
    // last ShortcutsChanged).
    std::vector<std::string> bound() const;
    // The same, each with the desktop's description of its keys (empty when it gave none).
    std::vector<std::pair<std::string, std::string>> triggers() const;
    // Why a key alone (Esc during a take) cannot be bound here; none while it can.
    std::optional<std::string> key_alone_problem() const;
    // Whether the portal has a dialog of its own for changing the keys (version 2).
    bool can_configure() const;
    // Opens that dialog for the bound shortcuts; returns at once. Errors: no
    // such dialog, nothing bound, the portal gone.
    Result<void> configure();
    // Why chords do not fire now (a refusal, no answer, the portal gone); none when they do.
    std::optional<std::string> problem() const;
    // Waits until every change made so far has been answered by the portal
    // (or failed); false after `limit`.
    bool settle(std::chrono::milliseconds limit) const;

    struct State;

private:
    explicit PortalGlobalShortcuts(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// The portal's name for a canonical chord's keys ("CTRL+SHIFT+space").
std::string portal_trigger(std::string_view chord);

}  // namespace kelo::platform
