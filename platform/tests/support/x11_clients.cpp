/*
 * X11 clients that stand on the other side of keyboard and clipboard exchanges: a window that
 * pastes on Ctrl+V, clipboard owners with scripted or real answers, and a clipboard manager. The
 * ones written against Xlib run on a thread and a display connection of their own, started by the
 * constructor; the loop waits for events in 20 ms slices so that it sees the stop flag, which the
 * destructor sets before joining. Each selection request is answered by a SelectionNotify that
 * starts as a refusal (property None) and becomes a success once data is written. The last class
 * launches the xclip program instead and ends it by signal.
 */
#include "support/x11_clients.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace kelo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for an event that `match` accepts, for at most `ms`; others are dropped
// unless `other` takes them.
template <class Match, class Other>
bool next_event(Display* dpy, XEvent& ev, int ms, Match match, Other other) {
    // The deadline is fixed once, so a stream of dropped events cannot prolong the wait.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Xlib may already have read events off the socket into its own queue, where poll cannot
        // see them, so the queue is drained before sleeping. XPending also flushes requests that
        // are still buffered. Because draining comes before the time check, an event already
        // queued is found even when the time is up.
        while (XPending(dpy) > 0) {
            XNextEvent(dpy, &ev);
            if (match(ev)) return true;
            other(ev);
        }
        // Cut down to whole milliseconds: with 0.6 ms left this is 0 and the wait ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        // The result does not matter: after data, a timeout or a signal, the loop looks at both
        // the queue and the clock again.
        poll(&fd, 1, static_cast<int>(left));
    }
}

// Xlib's default handler ends the process on a protocol error, for example BadWindow when a
// requestor has gone before its reply is written. The handler holds for the whole process, not for
// one connection, so the constructors install it before starting their threads.
int ignore_errors(Display*, XErrorEvent*) {
    return 0;
}

}  // namespace

// Returns without waiting for the window; ready_ turns true once it is mapped and the focus
// request is processed. The thread gets its own copy of the display name, so the caller's string
// may go away.
TestEntry::TestEntry(const std::string& display, Options options) : options_(std::move(options)) {
    XSetErrorHandler(ignore_errors);
    thread_ = std::thread([this, display] { run(display); });
}

TestEntry::~TestEntry() {
    // The flag is read between waits: an idle thread ends within about 20 ms, one in the middle of
    // a paste first finishes that paste or its 2 s timeout.
    stop_ = true;
    thread_.join();
}

std::string TestEntry::text() const {
    // The window's thread appends to the text while a test reads it, hence a copy made under the
    // lock.
    std::lock_guard lock(mu_);
    return text_;
}

void TestEntry::run(std::string display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom targets = XInternAtom(dpy, "TARGETS", False);
    const Atom prop = XInternAtom(dpy, "TEST_ENTRY_PASTE", False);
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 300, 60, 0, 0, 0);
    XSelectInput(dpy, win, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    XMapRaised(dpy, win);
    XEvent ev;
    // Focus can only be given to a viewable window; asked for before the MapNotify, the request
    // would fail with BadMatch, which ignore_errors swallows.
    next_event(
        dpy, ev, 5000, [&](const XEvent& e) { return e.type == MapNotify; }, [](const XEvent&) {});
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    // The round trip makes the server process the focus request before ready_ announces the
    // window.
    XSync(dpy, False);
    ready_ = true;

    bool serving = false;
    // Handed to next_event as the taker of unmatched events, so requests are answered while idle
    // and also in the middle of a paste. The latter matters once this window owns the clipboard:
    // its own paste then sends the request to itself, and would time out if nobody served it.
    auto serve = [&](const XEvent& e) {
        if (e.type != SelectionRequest || !serving) return;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0, True, dpy, r.requestor, r.selection, r.target, None, r.time};
        if (r.target == utf8) {
            XChangeProperty(dpy, r.requestor, r.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(options_.take_clipboard_with.data()),
                            static_cast<int>(options_.take_clipboard_with.size()));
            reply.xselection.property = r.property;
        } else if (r.target == targets) {
            // Xlib takes format 32 data as an array of long, even where long has 64 bits; an array
            // of 32-bit integers would be misread.
            long list[] = {static_cast<long>(targets), static_cast<long>(utf8)};
            XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list), 2);
            reply.xselection.property = r.property;
        }
        XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
    };

    while (!stop_) {
        if (!next_event(
                dpy, ev, 20, [](const XEvent& e) { return e.type == KeyPress; }, serve))
            continue;
        // Index 0 is the keysym without modifiers, so Ctrl+V matches with Shift held too.
        if (XLookupKeysym(&ev.xkey, 0) != XK_v || !(ev.xkey.state & ControlMask)) continue;
        // Counted before the conversion, so a paste that is refused or times out still counts.
        ++pastes_;
        // Clears what an earlier conversion may have left, so that old data is not taken for this
        // answer.
        XDeleteProperty(dpy, win, prop);
        XConvertSelection(dpy, clipboard, utf8, prop, win, ev.xkey.time);
        XEvent got;
        if (!next_event(
                dpy, got, 2000,
                [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == win; },
                serve))
            continue;
        // None means that the owner refused the type or that there is no owner.
        if (got.xselection.property == None) continue;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so up to 4 MiB are read, and True deletes the property
        // once it is read to its end. Only with format 8 is `items` a number of bytes; an INCR
        // announcement has format 32 and adds nothing to the text.
        if (XGetWindowProperty(dpy, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                               &after, &data) == Success &&
            data && format == 8) {
            std::lock_guard lock(mu_);
            text_.append(reinterpret_cast<char*>(data), items);
        }
        if (data) XFree(data);
        if (!options_.take_clipboard_with.empty()) {
            std::this_thread::sleep_for(options_.take_clipboard_after);
            // The event's own stamp: a later one can lie in the server's
            // future, and the server ignores such a request.
            XSetSelectionOwner(dpy, clipboard, win, ev.xkey.time);
            // The server ignores an outdated claim without an error, so only asking for the owner
            // shows whether it took effect.
            serving = XGetSelectionOwner(dpy, clipboard) == win;
        }
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
}

// Waits up to 5 s for the thread to own the clipboard, so that a test can normally request it
// straight away; on a timeout the object exists with owning_ still false.
ScriptedOwner::ScriptedOwner(const std::string& display, std::vector<ScriptedTarget> targets,
                             std::string steal_on, TargetsAnswer targets_answer)
    : targets_(std::move(targets)), steal_on_(std::move(steal_on)), targets_answer_(targets_answer) {
    XSetErrorHandler(ignore_errors);
    thread_ = std::thread([this, display] { run(display); });
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!owning_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedOwner::~ScriptedOwner() {
    stop_ = true;
    thread_.join();
}

void ScriptedOwner::run(std::string display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom targets_atom = XInternAtom(dpy, "TARGETS", False);
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    // A second window on the same connection. When it takes the clipboard, the server sends `win`
    // a SelectionClear as for a foreign owner, while later requests still reach this loop and are
    // answered.
    const Window thief = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    std::vector<Atom> atoms;
    // Kept in the order of targets_: atoms[i] belongs to targets_[i].
    for (const auto& t : targets_) atoms.push_back(XInternAtom(dpy, t.target.c_str(), False));
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    owning_ = XGetSelectionOwner(dpy, clipboard) == win;

    XEvent ev;
    while (!stop_) {
        if (!next_event(
                dpy, ev, 20,
                [](const XEvent& e) { return e.type == SelectionRequest || e.type == SelectionClear; },
                [](const XEvent&) {}))
            continue;
        if (ev.type == SelectionClear) {
            // Only the loss by `win` counts, and lost_ stays set; a later loss by `thief` is
            // passed over.
            if (ev.xselectionclear.window == win) lost_ = true;
            continue;
        }
        const XSelectionRequestEvent& r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0, True, dpy, r.requestor, r.selection, r.target, None, r.time};
        if (r.target == targets_atom) {
            // TARGETS lists itself first, so two scripted targets make a list of three atoms.
            std::vector<long> list = {static_cast<long>(targets_atom)};
            for (Atom a : atoms) list.push_back(static_cast<long>(a));
            // A malformed answer: the property is labelled ATOM but holds 19 bytes of plain text
            // in format 8.
            if (targets_answer_ == TargetsAnswer::text) {
                const std::string names = "TARGETS UTF8_STRING";
                XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(names.data()),
                                static_cast<int>(names.size()));
            } else if (targets_answer_ != TargetsAnswer::refused) {
                // For `integers` the same atoms go out under the type INTEGER, so only the label
                // is wrong.
                XChangeProperty(dpy, r.requestor, r.property,
                                targets_answer_ == TargetsAnswer::integers ? XA_INTEGER : XA_ATOM, 32,
                                PropModeReplace, reinterpret_cast<unsigned char*>(list.data()),
                                static_cast<int>(list.size()));
            }
            if (targets_answer_ != TargetsAnswer::refused) reply.xselection.property = r.property;
        } else {
            bool answer = true;
            // The loop goes on after a match, so of two entries with the same target the later
            // one's data replaces the earlier one's.
            for (std::size_t i = 0; i < atoms.size(); ++i) {
                if (atoms[i] != r.target) continue;
                // The clipboard changes hands while the request is still open; XSync makes that
                // final at the server before any data or reply goes out. This happens for a silent
                // target as well.
                if (targets_[i].target == steal_on_) {
                    XSetSelectionOwner(dpy, clipboard, thief, CurrentTime);
                    XSync(dpy, False);
                }
                // Sends no SelectionNotify at all, unlike a refusal, so the requestor has to run
                // into its own timeout.
                if (targets_[i].silent) {
                    answer = false;
                    break;
                }
                XChangeProperty(dpy, r.requestor, r.property, r.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(targets_[i].data.data()),
                                static_cast<int>(targets_[i].data.size()));
                reply.xselection.property = r.property;
            }
            if (!answer) continue;
        }
        XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
    }
    XDestroyWindow(dpy, thief);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
}

// Waits up to 5 s for the manager selection, as ScriptedOwner does for the clipboard.
TestClipboardManager::TestClipboardManager(const std::string& display) {
    XSetErrorHandler(ignore_errors);
    thread_ = std::thread([this, display] { run(display); });
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!running_ && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestClipboardManager::~TestClipboardManager() {
    stop_ = true;
    thread_.join();
}

void TestClipboardManager::run(std::string display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Atom manager = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom save = XInternAtom(dpy, "SAVE_TARGETS", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom prop = XInternAtom(dpy, "TEST_MANAGER_COPY", False);
    const Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(dpy, manager, win, CurrentTime);
    running_ = XGetSelectionOwner(dpy, manager) == win;
    std::string kept;
    bool serving = false;

    XEvent ev;
    while (!stop_) {
        if (!next_event(
                dpy, ev, 20, [](const XEvent& e) { return e.type == SelectionRequest; },
                [](const XEvent&) {}))
            continue;
        const XSelectionRequestEvent r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection = {SelectionNotify, 0, True, dpy, r.requestor, r.selection, r.target, None, r.time};
        // The save request is answered only after the text is fetched and the clipboard taken
        // over, so its sender can go once it has the reply. Until then that sender, if it owns the
        // clipboard, must serve the conversion made here while it waits.
        if (r.selection == manager && r.target == save) {
            XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
            XEvent got;
            if (next_event(
                    dpy, got, 2000,
                    [&](const XEvent& e) {
                        return e.type == SelectionNotify && e.xselection.requestor == win;
                    },
                    [](const XEvent&) {}) &&
                got.xselection.property != None) {
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                XGetWindowProperty(dpy, win, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                                   &after, &data);
                if (data) {
                    kept.assign(reinterpret_cast<char*>(data), items);
                    XFree(data);
                }
                // Taken only after the copy: as owner any earlier, this window would receive its
                // own conversion request.
                XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
                serving = XGetSelectionOwner(dpy, clipboard) == win;
                ++saves_;
                reply.xselection.property = save;
            }
        } else if (r.selection == clipboard && serving && r.target == utf8) {
            XChangeProperty(dpy, r.requestor, r.property, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(kept.data()),
                            static_cast<int>(kept.size()));
            reply.xselection.property = r.property;
        }
        // Whatever matched no case above, such as TARGETS on the clipboard, is refused with
        // property None.
        XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
}

XclipOwner::XclipOwner(const std::string& display, const std::string& type,
                       const std::filesystem::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The environment array holds a pointer into this string, so it has to live until the spawn
    // call.
    const std::string display_env = "DISPLAY=" + display;
    std::vector<char*> env;
    // Leaves out the inherited DISPLAY, since with two entries the child could pick the wrong one.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 8) != "DISPLAY=") env.push_back(*e);
    env.push_back(const_cast<char*>(display_env.c_str()));
    env.push_back(nullptr);
    const std::string path = file.string();
    // With -quiet xclip stays in the foreground, so pid_ is the process that holds the selection
    // and the destructor can end it.
    const char* argv[] = {"xclip",      "-selection", "clipboard",  "-quiet", "-t",
                          type.c_str(), "-i",         path.c_str(), nullptr};
    // The call returns an error number and may leave pid_ unspecified on failure, so it is set
    // back to -1.
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, const_cast<char**>(argv), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    // xclip has taken the clipboard once the selection has an owner.
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Window before = XGetSelectionOwner(dpy, clipboard);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        const Window now = XGetSelectionOwner(dpy, clipboard);
        if (now != None && now != before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    XCloseDisplay(dpy);
}

XclipOwner::~XclipOwner() {
    // Guards the kill: a pid of -1 would signal every process the user may signal, and 0 the
    // test's own process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace kelo::testing
