#include "platform/linux/x11/connection.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/util/log.h"

namespace kelo::platform::x11 {
namespace {

constexpr std::string_view kTarget = "kelo_platform_x11::connection";

// The process has one X error handler and one I/O error handler. Ours answer
// for our connections and hand every other display to the handlers that were
// there before (GDK's, when the application opened its display first).
// Xlib's own I/O error handler, and GDK's, end the process when a connection
// is lost; ours are connections the application can live without, so for
// them the handler returns and the connection is marked lost instead.
std::mutex g_mu;
std::set<Display*> g_ours;
// Lost connections, with the thread that met the loss: Xlib leaves such a
// display locked by that thread, so no other thread may touch it again.
std::map<Display*, std::thread::id> g_lost;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;

int on_error(Display* dpy, XErrorEvent* e) {
    XErrorHandler previous;
    {
        std::lock_guard lock(g_mu);
        previous = g_previous;
        if (g_ours.contains(dpy)) {
            // A requestor that went away while we answered it is the usual cause.
            log::debug(kTarget, "X error {} on request {}.{} (resource {:#x})",
                       static_cast<int>(e->error_code), static_cast<int>(e->request_code),
                       static_cast<int>(e->minor_code), e->resourceid);
            return 0;
        }
    }
    return previous ? previous(dpy, e) : 0;
}

void mark_lost(Display* dpy) {
    std::lock_guard lock(g_mu);
    if (g_ours.contains(dpy)) g_lost.emplace(dpy, std::this_thread::get_id());
}

int on_io_error(Display* dpy) {
    XIOErrorHandler previous;
    {
        std::lock_guard lock(g_mu);
        if (g_ours.contains(dpy)) {
            g_lost.emplace(dpy, std::this_thread::get_id());
            log::debug(kTarget, "lost the connection to the X server \"{}\"", DisplayString(dpy));
            return 0;
        }
        previous = g_previous_io;
    }
    return previous ? previous(dpy) : 0;
}

// Runs after the I/O error handler; Xlib's default one ends the process.
void on_io_exit(Display* dpy, void*) {
    mark_lost(dpy);
}

// Installed again at every opening, so that handlers another library set
// meanwhile (GDK opening its display after ours) keep answering for their
// displays while ours answer for ours.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
    XErrorHandler previous = XSetErrorHandler(on_error);
    XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
    std::lock_guard lock(g_mu);
    if (previous != on_error) g_previous = previous;
    if (previous_io != on_io_error) g_previous_io = previous_io;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display) {
    install_handlers();
    const char* name = display.empty() ? nullptr : display.c_str();
    Display* dpy = XOpenDisplay(name);
    if (!dpy) {
        const char* env = display.empty() ? getenv("DISPLAY") : display.c_str();
        if (!env || !*env) return fail(ErrorKind::unavailable, "no X display is set (DISPLAY is empty)");
        return fail(ErrorKind::unavailable, "cannot open the X display \"" + std::string(env) + "\"");
    }
    {
        std::lock_guard lock(g_mu);
        g_ours.insert(dpy);
    }
    XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);

    std::unique_ptr<Connection> c(new Connection());
    c->dpy_ = dpy;
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    c->window_ = XCreateWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                               CopyFromParent, CWEventMask, &attrs);
    const char* names[] = {"CLIPBOARD",
                           "TARGETS",
                           "MULTIPLE",
                           "TIMESTAMP",
                           "INCR",
                           "ATOM_PAIR",
                           "UTF8_STRING",
                           "STRING",
                           "TEXT",
                           "text/plain;charset=utf-8",
                           "SAVE_TARGETS",
                           "DELETE",
                           "INSERT_SELECTION",
                           "INSERT_PROPERTY",
                           "_NET_ACTIVE_WINDOW",
                           "_NET_WM_PID",
                           "KELO_SELECTION",
                           "KELO_TIMESTAMP",
                           "CLIPBOARD_MANAGER"};
    constexpr int n = sizeof(names) / sizeof(names[0]);
    static_assert(sizeof(Atoms) == n * sizeof(Atom));
    Atom values[n];
    XInternAtoms(dpy, const_cast<char**>(names), n, False, values);
    std::copy(values, values + n, reinterpret_cast<Atom*>(&c->atoms_));
    XSync(dpy, False);
    return c;
}

Connection::~Connection() {
    if (!dpy_) return;
    std::optional<std::thread::id> lost_on;
    {
        std::lock_guard lock(g_mu);
        if (auto it = g_lost.find(dpy_); it != g_lost.end()) lost_on = it->second;
    }
    if (!lost_on) {
        XDestroyWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    // Another thread would wait forever for the lost display's lock: the
    // display is left unclosed then, which costs its memory and descriptor.
    const bool closable = !lost_on || *lost_on == std::this_thread::get_id();
    if (closable)
        XCloseDisplay(dpy_);
    else
        log::debug(kTarget, "left a lost X connection unclosed: another thread met the loss");
    std::lock_guard lock(g_mu);
    g_ours.erase(dpy_);
    g_lost.erase(dpy_);
}

bool Connection::broken() const {
    std::lock_guard lock(g_mu);
    return g_lost.contains(dpy_);
}

void Connection::pump(const std::function<void(const XEvent&)>& handle) {
    while (!broken() && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (handle) handle(ev);
    }
}

bool Connection::wait_event(XEvent& out, const std::function<bool(const XEvent&)>& match,
                            Clock::time_point deadline, const std::function<void(const XEvent&)>& other) {
    for (;;) {
        while (!broken() && XPending(dpy_) > 0) {
            XNextEvent(dpy_, &out);
            if (match(out)) return true;
            if (other) other(out);
        }
        if (broken()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
}

std::string Connection::atom_name(Atom atom) const {
    if (atom == None) return "None";
    char* name = XGetAtomName(dpy_, atom);
    if (!name) return "atom " + std::to_string(atom);
    std::string out(name);
    XFree(name);
    return out;
}

}  // namespace kelo::platform::x11
