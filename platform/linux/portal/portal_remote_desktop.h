// The paste keystroke through the desktop portal's RemoteDesktop keyboard,
// where the Wayland compositor offers kelo no virtual keyboard (GNOME, KDE).
// The desktop asks the user once whether kelo may press keys: `ask` opens
// that dialog (setup's permission step and settings call it, never a take).
// The session asks to persist (persist_mode 2) and the restore token the
// portal answers is kept owner-only in `token_file`; on the next start the
// session is restored with it, and the desktop does not ask again.
//
// States of the keyboard (guarded by the state's mutex):
//   none --ask--> asking --granted--> ready --Closed / portal gone--> none
//   none --start with a token--> asking (no dialog) --> ready | refused
//   asking --refused / no answer--> refused --ask--> asking
// Only `ready` types. A refusal, a portal that never answers within the
// limits and a portal that leaves the bus leave `unavailable` saying why, so
// the recorder copies the take instead.
//
// On a compositor without data control the same session asks for the
// desktop's clipboard too (RequestClipboard before Start: one dialog for
// both), and the keyboard is ready only once the desktop enabled it. The
// clipboard then follows the desktop's SelectionOwnerChanged; kelo serves
// what it put there on each SelectionTransfer (SelectionWrite, the bytes
// through the descriptor, SelectionWriteDone) and reads the user's through
// SelectionRead.
//
// Thread: the bus is served by the layer's own thread ("kelo-remotedesk") on
// a main context of its own; `ask` only posts, `press_paste` waits at most
// `answer` for the thread; clipboard reads and SetSelection are calls of the
// caller's thread, bounded by `answer`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/util/result.h"
#include "platform/paste_keystroke.h"
#include "platform/shared_clipboard.h"

namespace kelo::platform {

struct RemoteDesktopOptions {
    // The bus, as D-Bus writes addresses; empty: the session bus.
    std::string bus_address;
    // How long one call, and the portal's answer to a request that shows no dialog, may take.
    std::chrono::milliseconds answer{3000};
    // How long the desktop may take to answer Start while it asks the user.
    std::chrono::milliseconds consent_answer{120000};
    // Where the portal's restore token is kept (kelo's data folder).
    std::filesystem::path token_file;
    // Ask for the desktop's clipboard with the keyboard (where the portal has one).
    bool clipboard = false;
};

enum class KeyboardConsent { none, asking, ready, refused };

class PortalRemoteDesktop final : public PasteKeystroke, public SharedClipboard {
public:
    // Whether the bus has a portal with RemoteDesktop. Blocking, bounded by `answer`.
    static bool available(const RemoteDesktopOptions& options = {});
    // Connects and starts the thread; with a kept restore token the session
    // is restored at once (the desktop shows no dialog for it).
    static Result<std::unique_ptr<PortalRemoteDesktop>> start(RemoteDesktopOptions options);
    ~PortalRemoteDesktop() override;

    // Asks the desktop for its keyboard, showing its dialog; nothing when
    // it is ready or being asked already. Returns at once.
    void ask() override;
    bool asking() const override { return consent() == KeyboardConsent::asking; }
    KeyboardConsent consent() const;
    // Waits until the keyboard is no longer being asked for; false after `limit`.
    bool settle(std::chrono::milliseconds limit) const;

    std::optional<std::string> unavailable() const override;
    // What went wrong with the keyboard (refused, no answer, revoked, the
    // portal gone); none while it is ready, being asked for, or never asked.
    std::optional<std::string> trouble() const;
    Result<void> press_paste() override;

    // Whether the clipboard was asked for and the portal has one.
    bool offers_clipboard() const;
    std::optional<std::string> clipboard_unavailable() const override;
    std::uint64_t clipboard_changes() const override;
    std::optional<std::vector<std::string>> clipboard_types() override;
    std::optional<std::string> read_clipboard(const std::string& type,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::size_t limit) override;
    std::optional<std::uint64_t> serve_clipboard(std::shared_ptr<const ClipboardContents> contents) override;

    struct State;

private:
    explicit PortalRemoteDesktop(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace kelo::platform
