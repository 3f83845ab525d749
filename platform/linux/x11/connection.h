// One Xlib connection of the X11 layer, with its hidden window, the atoms the
// clipboard and focus code use, and a deadline-bounded wait for events. Each
// connection is used by one thread at a time. X errors on our connections are
// logged, never fatal, and so is the loss of a connection: Xlib's way (and
// GDK's) of ending the process then is kept for other displays, and ours is
// marked broken. Xlib leaves a lost display locked by the thread that met the
// loss, so from then on only that thread may use or close it.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"

namespace kelo::platform::x11 {

using Clock = std::chrono::steady_clock;

struct Atoms {
    Atom clipboard, targets, multiple, timestamp, incr, atom_pair, utf8_string, string, text, text_plain_utf8,
        save_targets, delete_, insert_selection, insert_property, net_active_window, net_wm_pid, transfer,
        stamp, clipboard_manager;
};

class Connection {
public:
    // Opens `display` (empty: $DISPLAY). Errors name the display.
    static Result<std::unique_ptr<Connection>> open(const std::string& display);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return dpy_; }
    // An unmapped window of ours: requestor of conversions, owner of the selection.
    Window window() const { return window_; }
    Window root() const { return DefaultRootWindow(dpy_); }
    const Atoms& atoms() const { return atoms_; }
    // True once the connection to the server is lost. The destructor closes a
    // lost display only on the thread that met the loss, else leaves it be.
    bool broken() const;

    // Handles queued events with `other` (may be empty) until one satisfies
    // `match`, which is stored in `out`. Waits at most until `deadline`;
    // false when it passed or the connection broke.
    bool wait_event(XEvent& out, const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                    const std::function<void(const XEvent&)>& other);
    // Handles every event already queued or readable without waiting.
    void pump(const std::function<void(const XEvent&)>& handle);

    std::string atom_name(Atom atom) const;

private:
    Connection() = default;
    Display* dpy_ = nullptr;
    Window window_ = 0;
    Atoms atoms_{};
};

// Bytes that `items` items of `format` (8, 16 or 32) take on the wire.
inline std::size_t wire_bytes(int format, unsigned long items) {
    return items * static_cast<std::size_t>(format / 8);
}
// Bytes that Xlib gives them in memory (format 32 items are longs).
inline std::size_t memory_bytes(int format, unsigned long items) {
    return items * (format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1);
}

}  // namespace kelo::platform::x11
