// The seat's clipboard as a service of the desktop holds it for kelo: on a
// Wayland compositor without data control, the desktop portal's clipboard,
// which the user allows together with its keyboard. The Wayland delivery
// borrows it for a paste as it borrows the compositor's own. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelo::platform {

// The types a clipboard offers, each with its bytes, in the order offered.
using ClipboardContents = std::vector<std::pair<std::string, std::string>>;

class SharedClipboard {
public:
    virtual ~SharedClipboard() = default;
    // Why the clipboard cannot be used now (not allowed yet, refused, the
    // service gone); none when it can.
    virtual std::optional<std::string> clipboard_unavailable() const = 0;
    // Grows by one each time the clipboard changes hands: another client
    // took it, or kelo served something. Kelo's own serving, echoed back by
    // the desktop, does not count twice.
    virtual std::uint64_t clipboard_changes() const = 0;
    // Waits (bounded) until every change of hands the desktop made before the
    // call is counted, where the desktop can tell; returns at once where not.
    virtual void catch_up() {}
    // The types the clipboard offers now (empty: nothing); none when the
    // desktop has not said yet.
    virtual std::optional<std::vector<std::string>> clipboard_types() = 0;
    // The bytes of one type; none when the owner does not send them before
    // `deadline`, sends more than `limit` bytes, or the desktop refuses.
    virtual std::optional<std::string> read_clipboard(const std::string& type,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::size_t limit) = 0;
    // Serves `contents` for as long as kelo owns the clipboard (none: empties
    // it); the change count after it, or none when the desktop refused.
    virtual std::optional<std::uint64_t> serve_clipboard(
        std::shared_ptr<const ClipboardContents> contents) = 0;
};

}  // namespace kelo::platform
