// The thread that owns the CLIPBOARD selection for us. On X11 a clipboard
// lives only while its owner answers for it, so this thread ("kelo-clipboard",
// on its own connection) serves what we put on the clipboard (TARGETS,
// TIMESTAMP, each target, INCR for large data) until another client takes the
// selection. It also counts every change of the selection's owner that the
// XFIXES extension reports: that count is the clipboard's change count.
//
// When it stops while it owns the selection, a clipboard manager (the
// freedesktop CLIPBOARD_MANAGER convention) is asked to keep a copy, since
// the clipboard would otherwise empty with our connection.
//
// Thread-safe: every call is carried out on the owner thread and waits for it
// a bounded time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "platform/linux/x11/selection.h"

namespace kelo::platform::x11 {

struct OwnerLimits {
    // How long a caller waits for the owner thread.
    std::chrono::milliseconds answer{1000};
    // Data larger than this goes out in INCR chunks of this size.
    std::size_t chunk_bytes = std::size_t{256} << 10;
    // An INCR requestor that reads no chunk for this long is given up.
    std::chrono::milliseconds transfer_idle{5000};
    // How long a clipboard manager may take to copy what we serve when the
    // owner stops.
    std::chrono::milliseconds hand_off{2000};
};

class SelectionOwner {
public:
    // Opens its own connection to `display` and starts the thread. Fails when
    // the display cannot be opened or lacks XFIXES.
    static Result<std::unique_ptr<SelectionOwner>> start(const std::string& display, OwnerLimits limits = {});
    ~SelectionOwner();
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // The number of owner changes the server had made before this call.
    Result<std::uint64_t> change_count();
    // Takes the selection and serves `contents`. Answers the change count
    // that our own taking produced; an error when the server did not make us
    // the owner.
    Result<std::uint64_t> own(SelectionContents contents);
    // When we still own the selection: owns it anew with `contents`, or gives
    // it up when `contents` is empty, both at the time stamp of the last
    // `own`, so that a client whose request is stamped later wins even when
    // it arrives after this. When another client owns it: nothing.
    Result<void> restore(SelectionContents contents);
    // Whether we own the selection now.
    Result<bool> owning();
    bool broken() const;

    struct State;

private:
    explicit SelectionOwner(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace kelo::platform::x11
