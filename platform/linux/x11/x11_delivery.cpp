/*
 * Pastes text by borrowing the clipboard, and offers plain clipboard access and a focus check over
 * the same session. A paste snapshots the current clipboard, takes ownership with the transcript,
 * sends Ctrl+V through XTEST, gives the target time to read, and then serves the snapshot again.
 * Change counts from the owner thread, compared between these steps, reveal another client's
 * interference. The operations share one locked session, which opens its requestor connection and
 * its selection owner on demand and replaces them after a loss.
 */
#include "platform/linux/x11/x11_delivery.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/util/log.h"
#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/selection.h"
#include "platform/linux/x11/selection_owner.h"

namespace kelo::platform {
namespace {

constexpr std::string_view kTarget = "kelo_platform_x11::paste";

constexpr const char* kNoKeyEvents =
    "synthetic key events are not available — the X display does not offer the XTEST extension";
// 125 polls of 2 ms keep the transcript on the clipboard for at least 250 ms after the keystroke,
// unless another client takes it.
constexpr int kPolls = 125;
constexpr auto kPollInterval = std::chrono::milliseconds(2);

}  // namespace

// Reading uses a different connection from owning, so when we own the clipboard ourselves, the
// owner thread can answer while the requestor waits.
struct X11Session::Impl {
    X11Options options;
    std::mutex mu;  // guards everything below; held for a whole operation
    std::unique_ptr<x11::Connection> conn;
    bool xtest = false;
    std::unique_ptr<x11::SelectionOwner> owner;

    // Leaves the deadline unbounded; callers add an overall limit of their own.
    x11::ReadLimits limits() const { return {options.reply_timeout, options.max_target_bytes}; }

    Result<x11::Connection*> requestor() {
        if (conn && conn->broken()) conn.reset();
        if (!conn) {
            auto opened = x11::Connection::open(options.display);
            if (!opened) return fail(opened.error());
            conn = std::move(*opened);
            int event_base = 0, error_base = 0, major = 0, minor = 0;
            // A missing XTEST is recorded, not reported as an error, because the clipboard and
            // focus operations work without it. It is asked again for each new connection.
            xtest = XTestQueryExtension(conn->display(), &event_base, &error_base, &major, &minor);
        }
        return conn.get();
    }

    // Whether the requestor connection was lost during this call. A lost one
    // is closed at once, on the thread that met the loss (no other thread
    // could close it), and the next call opens a new one.
    bool drop_lost() {
        if (!conn || !conn->broken()) return false;
        conn.reset();
        return true;
    }

    Result<x11::SelectionOwner*> selection_owner() {
        // A replacement owner counts from zero again, so change counts must not be compared across
        // this reset.
        if (owner && owner->broken()) owner.reset();
        if (!owner) {
            auto started = x11::SelectionOwner::start(options.display);
            if (!started) return fail(started.error());
            owner = std::move(*started);
        }
        return owner.get();
    }
};

X11Session::X11Session(X11Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

X11Session::~X11Session() = default;

const X11Options& X11Session::options() const {
    return impl_->options;
}

Expected<void, CoreError> X11PasteInjector::paste(const std::string& text) {
    auto& s = session_->impl();
    std::lock_guard lock(s.mu);
    // Cleared first, so a failed paste does not leave the time of an earlier keystroke behind.
    keystroke_sent_at_.reset();
    // Wrapped in a lambda so that every early return still passes through drop_lost() below.
    auto done = [&]() -> Expected<void, CoreError> {
        auto conn = s.requestor();
        if (!conn || !s.xtest) return std::unexpected(CoreError::injection(kNoKeyEvents));
        x11::Connection& c = **conn;
        auto owner = s.selection_owner();
        if (!owner)
            return std::unexpected(
                CoreError::injection("could not reach the clipboard: " + owner.error().message()));
        x11::SelectionOwner& o = **owner;

        // This count and the one taken after the snapshot bracket it. If they differ, the snapshot
        // may mix the data of two owners, and the paste stops while the clipboard is still
        // untouched.
        const auto c0 = o.change_count();
        if (!c0)
            return std::unexpected(
                CoreError::injection("could not reach the clipboard: " + c0.error().message()));
        auto read = x11::snapshot_selection(c, s.limits(), s.options.snapshot_budget);
        if (auto now = o.change_count(); !now || *now != *c0)
            return std::unexpected(
                CoreError::injection("pasteboard changed while snapshotting; left untouched"));
        // Without a copy there would be nothing to give back, so the borrow does not begin.
        if (!read)
            return std::unexpected(
                CoreError::injection("could not read a pasteboard item while snapshotting the clipboard"));
        x11::SelectionContents snapshot = std::move(*read);

        // From here on every failure serves the user's clipboard again first.
        auto fail_after_restore = [&](const char* message) -> Expected<void, CoreError> {
            // Moves the snapshot out, so it may run only once; each caller returns its result
            // straight away.
            if (auto restored = o.restore(std::move(snapshot)); !restored) {
                log::warn(kTarget, "restoring the clipboard failed: {}", restored.error());
                return std::unexpected(
                    CoreError::injection("failed to restore the user's clipboard after the paste borrow"));
            }
            return std::unexpected(CoreError::injection(message));
        };

        // Atoms are the same for every client of a server, so those from the requestor connection
        // are valid on the owner's connection.
        const auto c1 = o.own(x11::text_contents(c.atoms(), text));
        if (!c1) {
            log::warn(kTarget, "taking the clipboard failed: {}", c1.error());
            return fail_after_restore("failed to place the transcript on the pasteboard");
        }
        // Compares with the count our own taking produced. If that was 8 and the count is now 9,
        // someone else has taken the clipboard; restore() then finds that we no longer own it and
        // leaves their contents alone.
        if (auto now = o.change_count(); !now || *now != *c1)
            return fail_after_restore("pasteboard claimed by another process during the write");

        Display* dpy = c.display();
        const KeyCode control = XKeysymToKeycode(dpy, XK_Control_L);
        const KeyCode v = XKeysymToKeycode(dpy, XK_v);
        // Keycode 0 means that the current keyboard mapping has no key for the symbol.
        if (control == 0 || v == 0) return fail_after_restore("could not create a key event");
        const bool sent = XTestFakeKeyEvent(dpy, control, True, CurrentTime) &&
                          XTestFakeKeyEvent(dpy, v, True, CurrentTime) &&
                          XTestFakeKeyEvent(dpy, v, False, CurrentTime) &&
                          XTestFakeKeyEvent(dpy, control, False, CurrentTime);
        // Xlib only buffers the key events. The round trip delivers them and lets a lost
        // connection show in the broken() test that follows.
        XSync(dpy, False);
        if (!sent || c.broken()) return fail_after_restore("could not create a key event");
        keystroke_sent_at_ = std::chrono::steady_clock::now();
        log::debug(kTarget, "sent Ctrl+V for a transcript of {} bytes", text.size());

        for (int i = 0; i < kPolls; ++i) {
            std::this_thread::sleep_for(kPollInterval);
            // A failed count does not end the wait; the restore that follows reports an owner that
            // has stopped working.
            if (auto now = o.change_count(); now && *now != *c1) {
                log::debug(kTarget, "another client took the clipboard during the paste; it keeps it");
                return {};
            }
        }
        // Another client may still take the clipboard after the last poll; restore() checks
        // ownership itself and then changes nothing.
        if (auto restored = o.restore(std::move(snapshot)); !restored) {
            log::warn(kTarget, "restoring the clipboard failed: {}", restored.error());
            return std::unexpected(
                CoreError::injection("failed to restore the user's clipboard after the paste borrow"));
        }
        return {};
    }();
    // A loss outranks the lambda's answer, since Xlib calls on a lost connection have no real
    // replies behind them. The lock is still held here.
    if (s.drop_lost())
        return std::unexpected(
            CoreError::injection("the connection to the X server was lost during the paste"));
    return done;
}

// Opens the connection if there is none, and counts a display that cannot be reached as lacking
// access.
bool X11PasteInjector::lacks_post_event_access() {
    auto& s = session_->impl();
    std::lock_guard lock(s.mu);
    auto conn = s.requestor();
    return !conn || !s.xtest;
}

namespace {

// A 32-bit property of `w` with type `type`, when it has one.
std::optional<long> long_property(x11::Connection& c, Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length of 1 is one 32-bit unit. If the property has another type, Xlib reports that type
    // and returns no items.
    if (XGetWindowProperty(c.display(), w, prop, 0, 1, False, type, &actual, &format, &items, &after,
                           &data) != Success)
        return std::nullopt;
    std::optional<long> out;
    // Xlib delivers format 32 items as longs, hence the cast. A missing property reports type None
    // and no items, and so gives no value.
    if (actual == type && format == 32 && items == 1) out = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return out;
}

}  // namespace

bool X11FocusProbe::own_app_frontmost() {
    auto& s = session_->impl();
    std::lock_guard lock(s.mu);
    auto done = [&]() -> bool {
        auto conn = s.requestor();
        if (!conn) return false;
        x11::Connection& c = **conn;
        // The window manager publishes the active window on the root; without that property, or
        // when it is None, the input focus is used instead.
        Window w = static_cast<Window>(
            long_property(c, c.root(), c.atoms().net_active_window, XA_WINDOW).value_or(None));
        if (w == None) {
            int revert = 0;
            XGetInputFocus(c.display(), &w, &revert);
            // PointerRoot means that the focus follows the pointer, so no particular window can be
            // named.
            if (w == None || w == PointerRoot) return false;
        }
        // The pid sits on the top-level window; focus may rest on a child of it.
        for (int depth = 0; depth < 64 && w != None && w != c.root(); ++depth) {
            if (auto pid = long_property(c, w, c.atoms().net_wm_pid, XA_CARDINAL)) return *pid == getpid();
            Window root = None, parent = None;
            Window* children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(c.display(), w, &root, &parent, &children, &n)) return false;
            // Only the parent is needed, but XQueryTree allocates the list of children, which must
            // be freed.
            if (children) XFree(children);
            w = parent;
        }
        return false;
    }();
    return s.drop_lost() ? false : done;
}

Expected<std::optional<std::string>, CoreError> X11Clipboard::read_text() {
    auto& s = session_->impl();
    std::lock_guard lock(s.mu);
    auto done = [&]() -> Expected<std::optional<std::string>, CoreError> {
        auto conn = s.requestor();
        if (!conn)
            return std::unexpected(CoreError::clipboard("open system pasteboard: " + conn.error().message()));
        x11::ReadLimits limits = s.limits();
        // The reply limit covers single answers; this deadline bounds the whole read across the
        // text targets that are tried in turn.
        limits.deadline = x11::Clock::now() + s.options.snapshot_budget;
        auto text = x11::read_selection_text(**conn, limits);
        if (!text)
            return std::unexpected(CoreError::clipboard("read clipboard text: " + text.error().message()));
        // No owner, or an owner without text, comes back as an empty optional and not as an error.
        return *text;
    }();
    if (s.drop_lost())
        return std::unexpected(
            CoreError::clipboard("read clipboard text: the connection to the X server was lost"));
    return done;
}

Expected<void, CoreError> X11Clipboard::write_text(const std::string& text) {
    auto& s = session_->impl();
    std::lock_guard lock(s.mu);
    // Needed only for its atoms; the owner thread takes the selection on its own connection and
    // goes on serving the text after this returns.
    auto conn = s.requestor();
    if (!conn)
        return std::unexpected(CoreError::clipboard("open system pasteboard: " + conn.error().message()));
    auto owner = s.selection_owner();
    if (!owner)
        return std::unexpected(CoreError::clipboard("open system pasteboard: " + owner.error().message()));
    if (auto taken = (*owner)->own(x11::text_contents((*conn)->atoms(), text)); !taken)
        return std::unexpected(CoreError::clipboard(
            "write clipboard text: Unknown error while interacting with the clipboard: " +
            taken.error().message()));
    return {};
}

}  // namespace kelo::platform
