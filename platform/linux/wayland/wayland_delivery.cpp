/*
 * Puts text into the focused window on a Wayland desktop by borrowing the clipboard and typing
 * Ctrl+V, and reads or writes the clipboard for other callers. A session holds one Link, opened on
 * first use and replaced once its connection breaks. The Link's thread owns the protocol objects;
 * callers post jobs to it and wait a bounded time for a future. The session mutex is held for a
 * whole operation, so a paste cannot interleave with another clipboard access of the same session.
 * A counter of selection events tells a paste whether somebody else claimed the clipboard between
 * its steps.
 */
#include "platform/linux/wayland/wayland_delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/log.h"
#include "core/util/result.h"
#include "core/util/thread.h"
#include "core/util/try.h"
#include "platform/linux/pipe_io.h"
#include "platform/linux/thread_jobs.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace kelo::platform {
namespace {

constexpr std::string_view kTarget = "kelo_platform_wayland::delivery";
// With kPollInterval this sets how long a pasted text stays on the clipboard before the user's
// contents return: 125 looks of 2 ms each, about 250 ms. The target application has to ask for the
// text within that window.
constexpr int kPolls = 125;
constexpr auto kPollInterval = std::chrono::milliseconds(2);
// Linux input event codes of the keys of the paste keystroke.
constexpr std::uint32_t kKeyLeftCtrl = 29;
// The code yields a "v" because send_keymap uploads a "us" layout; another layout there could put
// a different letter on this key.
constexpr std::uint32_t kKeyV = 47;
// zwlr_foreign_toplevel_handle_v1's state "activated".
constexpr std::uint32_t kToplevelActivated = 2;

using Clock = std::chrono::steady_clock;

using Contents = ClipboardContents;

// Offers the same bytes under MIME names and under the older X11 names, so that a reader finds the
// text whichever convention it asks by.
Contents text_contents(const std::string& text) {
    Contents c;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"})
        c.emplace_back(type, text);
    return c;
}

// Milliseconds cut to 32 bits, so the value wraps after about 49.7 days. The key events that carry
// it need differences between times, not an absolute date.
std::uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Clamped at zero because poll() takes a negative timeout as "wait forever". The cast truncates,
// so 0.9 ms left already gives 0, which bounded_roundtrip treats as expired.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// An offer is announced first and its types arrive one event at a time, so the list grows until
// the selection event names the offer.
struct Offer {
    zwlr_data_control_offer_v1* object = nullptr;
    std::vector<std::string> types;
};

// State arrives in pieces: app_id and state events fill the pending fields, and the "done" event
// copies them over together. Readers look at the committed fields and so do not see a half-updated
// window.
struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* object = nullptr;
    std::string app_id, pending_app_id;
    bool activated = false, pending_activated = false;
};

// The source kelo serves the clipboard from.
struct Source {
    zwlr_data_control_source_v1* object = nullptr;
    // Shared so that the bytes live as long as the source can be asked for them, even after the
    // caller that served them has returned.
    std::shared_ptr<const Contents> contents;
    // How long one reader may hold up the write of its data; serve() replaces this default with
    // the session's reply timeout.
    std::chrono::milliseconds patience{250};
};

// A request answered by the compositor's reply to a sync that follows it.
struct Sync {
    // Runs once, on the serving thread, when the compositor's reply arrives; sync_listener frees
    // the object afterwards.
    std::function<void()> done;
};

// One connection to the compositor and the thread that serves it. Every
// protocol object is touched only on that thread; callers hand it jobs.
class Link {
public:
    // Yields a Link only when the connection answered, the job queue is open and the thread runs;
    // otherwise the error says which step failed.
    static Result<std::unique_ptr<Link>> open(const WaylandOptions& options);
    ~Link();

    // Goes from false to true once and stays there. A broken Link is not repaired: the session
    // drops it and opens another.
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    WaylandAbilities abilities() const { return abilities_; }
    // Counts selection events, including clearings and those caused by kelo's own serve(). Two
    // equal readings mean that no change was dispatched between them.
    std::uint64_t change_count() const { return changes_.load(std::memory_order_acquire); }

    // Runs `work` on the serving thread and waits (bounded) for its answer.
    template <class T>
    std::optional<T> ask(std::function<T()> work);
    // Runs `request` on the serving thread, then waits (bounded) until the
    // compositor has answered everything sent before the sync that follows
    // it; the answer is `after()`, read on the serving thread.
    template <class T>
    std::optional<T> ask_synced(std::function<void()> request, std::function<T()> after);

    // The types of the current selection, none when the clipboard is empty.
    std::optional<std::vector<std::string>> selection_types();
    // Waits until every change of the selection the compositor made before the call is counted.
    void catch_up() {
        // The empty request leaves just the sync. Its reply is delivered after the events the
        // compositor sent earlier, so their selection changes are already counted when the answer
        // is set.
        ask_synced<bool>([] {}, [] { return true; });
    }
    // The bytes of one type of the current selection.
    std::optional<std::string> read_type(const std::string& type, Clock::time_point deadline,
                                         std::size_t limit);
    // Serves `contents` (none: clears the clipboard); the change count after it.
    std::optional<std::uint64_t> serve(std::shared_ptr<const Contents> contents);
    // Types Ctrl+V; false when the compositor did not take it.
    bool type_paste();
    bool own_window_activated();

private:
    // Does not connect; open() is the way to get a usable Link.
    explicit Link(const WaylandOptions& options) : options_(options) {}
    bool connect_and_bind();
    void run();
    void on_source_cancelled(zwlr_data_control_source_v1* source);
    void send_keymap();

    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}
    static const wl_registry_listener registry_listener;
    static const zwlr_data_control_device_v1_listener device_listener;
    static const zwlr_data_control_offer_v1_listener offer_listener;
    static const zwlr_data_control_source_v1_listener source_listener;
    static const zwlr_foreign_toplevel_manager_v1_listener toplevels_listener;
    static const zwlr_foreign_toplevel_handle_v1_listener toplevel_listener;
    static const wl_callback_listener sync_listener;

    WaylandOptions options_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* control_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevel_manager_ = nullptr;
    // The modifier bit of Control in the uploaded keymap. Zero means that no usable keymap was
    // sent, and the virtual keyboard is then reported as missing.
    std::uint32_t ctrl_mask_ = 0;

    // Serving thread only.
    std::map<zwlr_data_control_offer_v1*, Offer> offers_;
    // Null when the clipboard is empty; otherwise a key into offers_, where the types of the
    // selection are found.
    zwlr_data_control_offer_v1* selection_ = nullptr;
    // May hold several entries: a replaced source stays until the compositor reports it cancelled,
    // since a read of it can still be under way.
    std::vector<Source> sources_;
    // Held by pointer because each Toplevel's address is its listener's data, and that address
    // must survive growth of the vector.
    std::vector<std::unique_ptr<Toplevel>> toplevels_;

    WaylandAbilities abilities_;
    std::atomic<std::uint64_t> changes_{0};
    std::atomic<bool> broken_{false};
    ThreadJobs jobs_;
    NamedThread thread_;
};

const wl_registry_listener Link::registry_listener = {&Link::on_global, &Link::on_global_remove};

// Binds the first global of each interface and ignores later ones through the null checks. It
// first runs on the opening thread, inside the first round trip, and later on the serving thread
// if the compositor announces more.
void Link::on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Link*>(data);
    const std::string_view i = interface;
    // With several seats the first one announced is used for both the clipboard and the keyboard.
    if (i == wl_seat_interface.name && !self->seat_) {
        self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (i == zwlr_data_control_manager_v1_interface.name && !self->control_ &&
               !self->options_.ignore_data_control) {
        // Version 1: the clipboard alone, no primary selection.
        self->control_ = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    } else if (i == zwp_virtual_keyboard_manager_v1_interface.name && !self->keyboards_ &&
               !self->options_.ignore_virtual_keyboard) {
        self->keyboards_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (i == zwlr_foreign_toplevel_manager_v1_interface.name && !self->toplevel_manager_) {
        // Asking for more than the compositor advertised is a protocol error, so the version is
        // the smaller of the two: an advertised 1 binds 1, an advertised 3 binds 2.
        self->toplevel_manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                             std::min<std::uint32_t>(version, 2)));
    }
}

const zwlr_data_control_offer_v1_listener Link::offer_listener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        auto* self = static_cast<Link*>(data);
        // Looked up without inserting, so a type for an offer that is no longer tracked does not
        // create an entry without an object.
        auto it = self->offers_.find(offer);
        if (it != self->offers_.end()) it->second.types.emplace_back(type);
    },
};

const zwlr_data_control_device_v1_listener Link::device_listener = {
    // data_offer: a new offer, its types follow.
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Link*>(data);
        self->offers_[offer].object = offer;
        // Attached inside the handler because the type events follow directly; an offer without a
        // listener at that point would lose them.
        zwlr_data_control_offer_v1_add_listener(offer, &Link::offer_listener, self);
    },
    // selection: the clipboard changed hands (or was cleared).
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Link*>(data);
        // The offer that loses the selection is destroyed here, also when the new one is null. The
        // comparison keeps an offer that is announced again from being destroyed while it becomes
        // the selection.
        if (self->selection_ && self->selection_ != offer) {
            zwlr_data_control_offer_v1_destroy(self->selection_);
            self->offers_.erase(self->selection_);
        }
        self->selection_ = offer;
        // Counted after selection_ has changed, so code that acts on the new count on this thread
        // finds the new offer in place.
        self->changes_.fetch_add(1, std::memory_order_acq_rel);
    },
    // finished: the device is no longer valid (the seat went away).
    [](void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<Link*>(data);
        zwlr_data_control_device_v1_destroy(device);
        // The proxy is already destroyed; the null keeps ~Link from destroying it again.
        self->device_ = nullptr;
        self->abilities_.data_control = false;
    },
    // primary_selection: not asked for (version 1).
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
};

const zwlr_data_control_source_v1_listener Link::source_listener = {
    // send: a client reads one type of what we serve.
    [](void* data, zwlr_data_control_source_v1* object, const char* type, int32_t fd) {
        auto* self = static_cast<Link*>(data);
        // A request for a source that is no longer listed writes nothing. The descriptor is closed
        // all the same, so the reader gets an end of file instead of waiting.
        auto it = std::find_if(self->sources_.begin(), self->sources_.end(),
                               [&](const Source& s) { return s.object == object; });
        if (it != self->sources_.end()) {
            // The pipe belongs to another client that may stop reading. In blocking mode a full
            // pipe would hold this thread, and with it every job, beyond the patience given to
            // write_all.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            for (const auto& [t, bytes] : *it->contents) {
                if (t != type) continue;
                if (!write_all(fd, bytes, it->patience))
                    log::debug(kTarget, "a client stopped reading the clipboard before its end");
                break;
            }
        }
        ::close(fd);
    },
    // cancelled: another client took the clipboard.
    [](void* data, zwlr_data_control_source_v1* object) {
        static_cast<Link*>(data)->on_source_cancelled(object);
    },
};

const zwlr_foreign_toplevel_handle_v1_listener Link::toplevel_listener = {
    [](void*, zwlr_foreign_toplevel_handle_v1*, const char*) {},  // title
    [](void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
        // Kept aside until "done", as the app id and the state of one update come in separate
        // events.
        static_cast<Toplevel*>(data)->pending_app_id = app_id;
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_enter
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_leave
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(data);
        // The event carries the full set of states, so "activated" holds only if it is listed
        // again: a window that loses focus sends an array without it.
        t->pending_activated = false;
        const auto* s = static_cast<const std::uint32_t*>(states->data);
        // The array's size is in bytes; an array of 8 bytes holds two states.
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
            if (s[i] == kToplevelActivated) t->pending_activated = true;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) {  // done
        auto* t = static_cast<Toplevel*>(data);
        t->app_id = t->pending_app_id;
        t->activated = t->pending_activated;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {  // closed
        auto* t = static_cast<Toplevel*>(data);
        // A null object marks the window as gone. The entry itself stays until the next toplevel
        // arrives and sweeps it out, and ~Link skips it.
        t->object = nullptr;
        t->activated = false;
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},  // parent
};

const zwlr_foreign_toplevel_manager_v1_listener Link::toplevels_listener = {
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<Link*>(data);
        // Removes windows closed since the last announcement, which keeps the list from growing
        // with each window ever opened.
        std::erase_if(self->toplevels_, [](const auto& t) { return t->object == nullptr; });
        auto t = std::make_unique<Toplevel>();
        t->object = handle;
        // The raw pointer stays valid after the move into the vector, because moving a unique_ptr
        // does not move what it points to.
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &Link::toplevel_listener, t.get());
        self->toplevels_.push_back(std::move(t));
    },
    [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {  // finished
        auto* self = static_cast<Link*>(data);
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
        self->toplevel_manager_ = nullptr;
    },
};

const wl_callback_listener Link::sync_listener = {
    [](void* data, wl_callback* callback, std::uint32_t) {
        // Takes back the ownership that ask_synced gave up when it passed the raw pointer to
        // libwayland, so the Sync is freed once done() has run.
        std::unique_ptr<Sync> sync(static_cast<Sync*>(data));
        wl_callback_destroy(callback);
        sync->done();
    },
};

// Erasing the entry also gives up its share of the contents. The proxy has to be destroyed here
// because nothing refers to it once the entry is gone.
void Link::on_source_cancelled(zwlr_data_control_source_v1* object) {
    std::erase_if(sources_, [&](const Source& s) { return s.object == object; });
    zwlr_data_control_source_v1_destroy(object);
}

// A round trip before the serving thread runs, bounded by `deadline`.
bool bounded_roundtrip(wl_display* display, Clock::time_point deadline) {
    // Written by the callback through a pointer to this stack variable, which is why the callback
    // is destroyed before the function returns.
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &done);
    const int fd = wl_display_get_fd(display);
    while (!done) {
        // libwayland refuses to prepare a read while events are queued, so they are dispatched
        // until the queue is empty.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) break;
        // The dispatch above may have delivered the reply. A prepared read must be either carried
        // out or cancelled, hence the cancel on each way out from here on.
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        // EAGAIN means the socket's buffer is full for now, not that the connection failed, so the
        // wait goes on.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        // An expired deadline, a poll timeout and a poll error all end the wait with `done` still
        // false, which the caller takes as no answer.
        if (wait == 0 || poll(&p, 1, wait) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) break;
    }
    // After a timeout the reply could still arrive; without this it would write to `done` after
    // the function has returned.
    wl_callback_destroy(callback);
    return done;
}

// A virtual keyboard needs a keymap before it may send keys. If a step fails here, ctrl_mask_
// stays 0 and connect_and_bind reports no virtual keyboard, so no key is sent without a keymap.
void Link::send_keymap() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return;
    // The layout does not matter: the keymap goes with the keys we type.
    xkb_rule_names names{};
    names.layout = "us";
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (text) {
        // The size sent includes the terminating NUL, so a text of n characters is n + 1 bytes.
        const std::size_t size = std::strlen(text) + 1;
        // The protocol passes the keymap as a file descriptor that the compositor maps; an
        // anonymous memory file avoids leaving anything on disk.
        const int fd = memfd_create("kelo-keymap", MFD_CLOEXEC);
        if (fd >= 0 && write_all(fd, std::string_view(text, size), std::chrono::milliseconds(100))) {
            // libwayland duplicates the descriptor when it queues the request, so the local one
            // can be closed below before anything is flushed.
            zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                           static_cast<std::uint32_t>(size));
            const xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
            // Turns the index into a bit: in the usual keymap Control has index 2, which gives the
            // mask 4.
            if (ctrl != XKB_MOD_INVALID) ctrl_mask_ = 1u << ctrl;
        }
        if (fd >= 0) ::close(fd);
        std::free(text);
    }
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(context);
}

// Runs on the opening thread before the serving thread exists, which is why it may touch the
// protocol objects directly. Two round trips are needed: the first collects the globals, the
// second the state of the objects made from them.
bool Link::connect_and_bind() {
    // A null name lets libwayland choose the display from the environment.
    const char* name = options_.display.empty() ? nullptr : options_.display.c_str();
    display_ = wl_display_connect(name);
    if (!display_) {
        const char* env = name ? name : getenv("WAYLAND_DISPLAY");
        abilities_.unavailable =
            (!env || !*env) ? "no Wayland compositor is set (WAYLAND_DISPLAY is empty)"
                            : "cannot connect to the Wayland compositor \"" + std::string(env) + "\"";
        return false;
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registry_listener, this);
    // One deadline covers both round trips. With a reply timeout of 250 ms they share 1 s, so a
    // first trip of 900 ms leaves 100 ms for the second.
    const auto deadline = Clock::now() + 4 * options_.reply_timeout;
    if (!bounded_roundtrip(display_, deadline)) {
        abilities_.unavailable = "the Wayland compositor did not answer";
        return false;
    }
    // Made after the first round trip because globals may be announced in any order, and the
    // device needs both the seat and the manager.
    if (seat_ && control_) {
        device_ = zwlr_data_control_manager_v1_get_data_device(control_, seat_);
        zwlr_data_control_device_v1_add_listener(device_, &device_listener, this);
    }
    if (seat_ && keyboards_) {
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboards_, seat_);
        send_keymap();
    }
    if (toplevel_manager_)
        zwlr_foreign_toplevel_manager_v1_add_listener(toplevel_manager_, &toplevels_listener, this);
    // The current selection and the toplevels arrive now.
    if (!bounded_roundtrip(display_, deadline)) {
        abilities_.unavailable = "the Wayland compositor did not answer";
        return false;
    }
    abilities_.connected = true;
    abilities_.data_control = device_ != nullptr;
    // The keyboard object alone is not enough: without a known Control bit the keystroke would
    // arrive as a plain "v".
    abilities_.virtual_keyboard = keyboard_ != nullptr && ctrl_mask_ != 0;
    abilities_.toplevels = toplevel_manager_ != nullptr;
    return true;
}

Result<std::unique_ptr<Link>> Link::open(const WaylandOptions& options) {
    std::unique_ptr<Link> link(new Link(options));
    // On this and the later failures the Link's destructor cleans up what was made; the thread is
    // not joinable yet, so it goes straight to the connection.
    if (!link->connect_and_bind()) return fail(ErrorKind::unavailable, link->abilities_.unavailable);
    if (!link->jobs_.open()) return fail(ErrorKind::io, "cannot make the Wayland thread's wake-up");
    // The thread keeps this raw pointer. It stays valid because the Link lives on the heap and its
    // destructor joins the thread before any member goes away.
    Link* raw = link.get();
    auto started = spawn_named_thread("kelo-wayland", [raw] { raw->run(); });
    if (!started) return fail(ErrorKind::io, started.error().message());
    link->thread_ = std::move(*started);
    return link;
}

// Each pass prepares a read, lets jobs run while waiting, then reads and dispatches events. Jobs
// and listeners thus take turns on one thread, and the state they share needs no lock.
void Link::run() {
    const int fd = wl_display_get_fd(display_);
    bool go = true;
    while (go && !broken()) {
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) break;
        }
        // Sends what the listeners queued during the dispatch above before the thread waits;
        // otherwise the compositor would not see those requests in the meantime.
        wl_display_flush(display_);
        go = jobs_.serve(fd, 200, [this] { return !broken(); });
        pollfd p{fd, POLLIN, 0};
        // The zero timeout makes this a mere check. The wait may have ended for a job rather than
        // for the socket, and reading must not be attempted without data.
        const bool readable = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
        bool lost = (p.revents & (POLLERR | POLLHUP)) != 0;
        if (readable) {
            if (wl_display_read_events(display_) < 0) lost = true;
        } else {
            // Completes the prepared read when nothing arrived; a read left open would stall the
            // next preparation.
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) lost = true;
        // Sends the requests of the jobs that just ran, such as a sync or a receive whose caller
        // is already waiting.
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) lost = true;
        // The display error also covers protocol errors, after which libwayland refuses further
        // use of the connection.
        if (lost || wl_display_get_error(display_) != 0) {
            log::warn(kTarget, "the connection to the Wayland compositor was lost");
            // Ends this loop and tells the session, through broken(), to replace the Link at its
            // next use.
            broken_.store(true, std::memory_order_release);
        }
    }
    jobs_.close();
}

// The thread is joined first, so the proxies can then be destroyed from here without a second
// user. Objects go before the managers that made them, and the connection goes last.
Link::~Link() {
    if (thread_.joinable()) {
        jobs_.stop();
        thread_.join();
    }
    if (!display_) return;
    for (auto& [object, offer] : offers_) zwlr_data_control_offer_v1_destroy(object);
    for (auto& s : sources_) zwlr_data_control_source_v1_destroy(s.object);
    for (auto& t : toplevels_)
        if (t->object) zwlr_foreign_toplevel_handle_v1_destroy(t->object);
    if (toplevel_manager_) {
        zwlr_foreign_toplevel_manager_v1_stop(toplevel_manager_);
        zwlr_foreign_toplevel_manager_v1_destroy(toplevel_manager_);
    }
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    // Frees the local proxy without sending a request to the compositor.
    if (keyboards_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboards_));
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (control_) zwlr_data_control_manager_v1_destroy(control_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    // Disconnecting does not send what is still buffered, so the destroy requests are flushed
    // before it.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

template <class T>
std::optional<T> Link::ask(std::function<T()> work) {
    // Shared between caller and job: if the caller gives up at the timeout, the job may still run
    // later and needs a valid promise to answer into.
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    const auto posted = jobs_.post([answer, work = std::move(work)](bool alive) {
        answer->set_value(alive ? std::optional<T>(work()) : std::nullopt);
    });
    // Both outcomes listed here go on to the bounded wait; any other gives up at once.
    if (posted != ThreadJobs::Posted::queued && posted != ThreadJobs::Posted::unwoken) return std::nullopt;
    // No answer does not mean that the work was not done, just that it was not done in time. Jobs
    // therefore must not refer to the caller's stack.
    if (future.wait_for(options_.reply_timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

template <class T>
std::optional<T> Link::ask_synced(std::function<void()> request, std::function<T()> after) {
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    const auto posted =
        jobs_.post([this, answer, request = std::move(request), after = std::move(after)](bool alive) {
            if (!alive) {
                answer->set_value(std::nullopt);
                return;
            }
            // Sent before the sync on the same connection. The compositor handles requests in
            // order, so its reply shows that it has processed this one.
            request();
            // Owned by libwayland's callback data until sync_listener takes it back. `after` runs
            // there, once the events sent ahead of the reply have been dispatched.
            auto* sync = new Sync{[answer, after] { answer->set_value(after()); }};
            wl_callback_add_listener(wl_display_sync(display_), &sync_listener, sync);
        });
    if (posted != ThreadJobs::Posted::queued && posted != ThreadJobs::Posted::unwoken) return std::nullopt;
    if (future.wait_for(options_.reply_timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
}

std::optional<std::vector<std::string>> Link::selection_types() {
    // After a sync: a copy another client made just before the call is what it reads.
    auto types = ask_synced<std::optional<std::vector<std::string>>>(
        [] {},
        [this]() -> std::optional<std::vector<std::string>> {
            // An empty list means an empty clipboard, while a missing one means that the
            // compositor did not answer; callers treat the two differently.
            if (!selection_) return std::vector<std::string>{};
            auto it = offers_.find(selection_);
            if (it == offers_.end()) return std::vector<std::string>{};
            return it->second.types;
        });
    // Two optionals are nested here: the outer one is empty when the sync got no reply in time.
    if (!types) return std::nullopt;
    return *types;
}

std::optional<std::string> Link::read_type(const std::string& type, Clock::time_point deadline,
                                           std::size_t limit) {
    // Just the request runs on the serving thread; the bytes are read on the caller's. When kelo
    // itself owns the selection, the serving thread has to stay free to answer the "send" event,
    // or the read would wait for itself.
    auto fd = ask<int>([this, type] {
        if (!selection_) return -1;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        // The request carries its own duplicate of the write end. The local one is closed next,
        // because the reader sees the end of the data only when no write end is left open.
        zwlr_data_control_offer_v1_receive(selection_, type.c_str(), ends[1]);
        ::close(ends[1]);
        return ends[0];
    });
    // Covers no reply in time, an empty clipboard and a pipe that could not be made.
    if (!fd || *fd < 0) return std::nullopt;
    auto bytes = read_all(*fd, deadline, options_.reply_timeout, limit);
    ::close(*fd);
    return bytes;
}

// The count returned includes the selection event caused by this call. If the count was 7, it
// comes back as 8, and a later 9 tells the caller that somebody else changed the clipboard.
std::optional<std::uint64_t> Link::serve(std::shared_ptr<const Contents> contents) {
    return ask_synced<std::uint64_t>(
        [this, contents] {
            if (!device_) return;
            // A null pointer is a request to empty the clipboard, which is how a paste puts back
            // one that was empty before.
            if (!contents) {
                zwlr_data_control_device_v1_set_selection(device_, nullptr);
                return;
            }
            // Each call makes a new source, since the protocol allows a source to be set as the
            // selection once.
            Source s{zwlr_data_control_manager_v1_create_data_source(control_), contents,
                     options_.reply_timeout};
            zwlr_data_control_source_v1_add_listener(s.object, &source_listener, this);
            for (const auto& [type, bytes] : *contents)
                zwlr_data_control_source_v1_offer(s.object, type.c_str());
            // The types must be offered before this request; a source that is in use accepts no
            // more.
            zwlr_data_control_device_v1_set_selection(device_, s.object);
            // Stored after the request without risk of missing a read: "send" events are
            // dispatched on this same thread, after the job ends.
            sources_.push_back(std::move(s));
        },
        [this] { return change_count(); });
}

// A true answer means that the compositor processed the requests and the connection survived them,
// not that a window reacted to the keys.
bool Link::type_paste() {
    auto sent = ask_synced<bool>(
        [this] {
            if (!keyboard_) return;
            const std::uint32_t t = now_ms();
            zwp_virtual_keyboard_v1_key(keyboard_, t, kKeyLeftCtrl, WL_KEYBOARD_KEY_STATE_PRESSED);
            // The modifier state has its own request beside the key events, so Ctrl is announced
            // both as a key and as a mask before V goes down.
            zwp_virtual_keyboard_v1_modifiers(keyboard_, ctrl_mask_, 0, 0, 0);
            zwp_virtual_keyboard_v1_key(keyboard_, t, kKeyV, WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_key(keyboard_, t + 1, kKeyV, WL_KEYBOARD_KEY_STATE_RELEASED);
            zwp_virtual_keyboard_v1_key(keyboard_, t + 1, kKeyLeftCtrl, WL_KEYBOARD_KEY_STATE_RELEASED);
            // Clears the mask after the keys are released; otherwise Ctrl would count as held for
            // what is typed next.
            zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
        },
        [this] { return keyboard_ != nullptr; });
    // A refused request breaks the connection instead of giving a reply, hence the second
    // condition.
    return sent.value_or(false) && !broken();
}

bool Link::own_window_activated() {
    // Without a configured id the comparison below would match any activated window that has not
    // named itself.
    if (options_.app_id.empty()) return false;
    return ask<bool>([this] {
               return std::any_of(toplevels_.begin(), toplevels_.end(), [&](const auto& t) {
                   return t->object && t->activated && t->app_id == options_.app_id;
               });
           })
        .value_or(false);
}

// The compositor's own clipboard, through data control, as a paste borrows it.
class DataControlClipboard final : public SharedClipboard {
public:
    // Keeps a reference, so it must not outlive the Link. Its users create it as a local while
    // they hold the session mutex, which keeps the Link from being replaced.
    explicit DataControlClipboard(Link& link) : link_(link) {}
    std::optional<std::string> clipboard_unavailable() const override {
        if (!link_.abilities().data_control) return "this Wayland compositor offers no data control";
        return std::nullopt;
    }
    std::uint64_t clipboard_changes() const override { return link_.change_count(); }
    void catch_up() override { link_.catch_up(); }
    std::optional<std::vector<std::string>> clipboard_types() override { return link_.selection_types(); }
    std::optional<std::string> read_clipboard(const std::string& type, Clock::time_point deadline,
                                              std::size_t limit) override {
        return link_.read_type(type, deadline, limit);
    }
    std::optional<std::uint64_t> serve_clipboard(std::shared_ptr<const Contents> contents) override {
        return link_.serve(std::move(contents));
    }

private:
    Link& link_;
};

// In order of preference when reading: names that state UTF-8 come before those that leave the
// encoding open.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING",
                                      "TEXT"};

}  // namespace

struct WaylandSession::Impl {
    WaylandOptions options;
    std::mutex mu;  // guards link; held for a whole operation
    std::unique_ptr<Link> link;
    // Serves two purposes: the reason handed to callers while there is no Link, and the memory
    // that keeps the same failure from being logged at each attempt.
    std::string last_failure;

    // Call with `mu` held. The pointer is good until the mutex is released, after which another
    // caller may replace the Link. Opening can block for several reply timeouts.
    Link* connected() {
        if (link && link->broken()) link.reset();
        if (!link) {
            auto opened = Link::open(options);
            if (!opened) {
                if (opened.error().message() != last_failure)
                    log::warn(kTarget, "no Wayland delivery: {}", opened.error());
                last_failure = opened.error().message();
                return nullptr;
            }
            link = std::move(*opened);
            // After a success the same failure counts as news again and is logged.
            last_failure.clear();
        }
        return link.get();
    }

    WaylandAbilities abilities() {
        Link* l = connected();
        if (!l) {
            WaylandAbilities none;
            none.unavailable = last_failure;
            return none;
        }
        return l->abilities();
    }

    // What a paste found on the user's clipboard: every type offered with
    // its bytes, as far as the budget allowed. `unreadable` when the
    // clipboard offered types but not one of them could be read: there is
    // then no copy to serve again, and serving "nothing" would empty it.
    struct Snapshot {
        Contents contents;
        bool unreadable = false;
    };

    // None when the types cannot be listed.
    std::optional<Snapshot> snapshot(SharedClipboard& c) {
        auto types = c.clipboard_types();
        if (!types) return std::nullopt;
        Snapshot out;
        // One budget for all types together, so many slow types cannot stretch the paste by a full
        // wait each.
        const auto deadline = Clock::now() + options.snapshot_budget;
        for (const auto& type : *types) {
            // An owner may list a type twice; reading it again would spend the budget and offer it
            // twice on restore.
            if (std::any_of(out.contents.begin(), out.contents.end(),
                            [&](const auto& e) { return e.first == type; }))
                continue;
            if (Clock::now() >= deadline) break;
            // A type that cannot be read is left out, and the snapshot goes on with the next.
            if (auto bytes = c.read_clipboard(type, deadline, options.max_type_bytes))
                out.contents.emplace_back(type, std::move(*bytes));
        }
        // Three types offered and none read gives true; three offered and one read gives false, as
        // does an empty clipboard.
        out.unreadable = out.contents.empty() && !types->empty();
        if (out.unreadable)
            log::warn(kTarget, "none of the {} types on the clipboard could be read", types->size());
        return out;
    }
};

// Makes no connection; the first operation that needs one opens it.
WaylandSession::WaylandSession(WaylandOptions options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
}

WaylandSession::~WaylandSession() = default;

const WaylandOptions& WaylandSession::options() const {
    return impl_->options;
}

WaylandAbilities WaylandSession::abilities() {
    std::lock_guard lock(impl_->mu);
    return impl_->abilities();
}

// Answers why a paste cannot work, or nothing when it can. A given clipboard or keystroke replaces
// just its own half: with a clipboard alone, the compositor must still offer the virtual keyboard.
std::optional<std::string> WaylandPasteInjector::no_keystroke(const WaylandAbilities& a) const {
    if (clipboard_) {
        if (auto why = clipboard_->clipboard_unavailable())
            return "the clipboard cannot be borrowed: " + *why;
    } else if (!a.connected) {
        return "the paste keystroke cannot be typed: " + a.unavailable;
    } else if (!a.data_control) {
        return "the clipboard cannot be borrowed: this Wayland compositor offers no data control";
    }
    if (keystroke_) {
        if (auto why = keystroke_->unavailable()) return "the paste keystroke cannot be typed: " + *why;
        return std::nullopt;
    }
    if (!a.connected) return "the paste keystroke cannot be typed: " + a.unavailable;
    if (!a.virtual_keyboard)
        return "the paste keystroke cannot be typed: this Wayland compositor offers no virtual keyboard";
    return std::nullopt;
}

// Saves the user's clipboard, serves the text, types Ctrl+V, waits for the target to read, then
// serves the saved contents again. The session mutex is held throughout, including the wait of
// about 250 ms.
Expected<void, CoreError> WaylandPasteInjector::paste(const std::string& text) {
    auto& s = *session_->impl_;
    std::lock_guard lock(s.mu);
    // Reset first, so a paste that fails before the keystroke does not leave the time of an
    // earlier one.
    keystroke_sent_at_.reset();
    // The desktop's clipboard and keyboard need no connection to the compositor.
    const bool desktop_only = clipboard_ && keystroke_;
    Link* link = desktop_only ? nullptr : s.connected();
    WaylandAbilities a;
    if (link)
        a = link->abilities();
    else
        a.unavailable = s.last_failure;
    if (auto why = no_keystroke(a)) return std::unexpected(CoreError::injection(*why));
    if (!link && !desktop_only)
        return std::unexpected(CoreError::injection("the compositor is out of reach"));
    std::optional<DataControlClipboard> own;
    // Reached with a valid link: without a clipboard of its own, no_keystroke has already refused
    // an unconnected session.
    if (!clipboard_) own.emplace(*link);
    SharedClipboard& c = clipboard_ ? *clipboard_ : static_cast<SharedClipboard&>(*own);

    // A copy whose news is still on its way counts before the snapshot, not during it.
    c.catch_up();
    const auto c0 = c.clipboard_changes();
    auto snapshot = s.snapshot(c);
    if (!snapshot) return std::unexpected(CoreError::injection("could not reach the clipboard: no answer"));
    // A change during the snapshot could mix types and bytes of two copies. Nothing has been
    // served yet, so leaving is enough and needs no restore.
    if (c.clipboard_changes() != c0)
        return std::unexpected(CoreError::injection("pasteboard changed while snapshotting; left untouched"));
    if (snapshot->unreadable)
        return std::unexpected(
            CoreError::injection("could not read a pasteboard item while snapshotting the clipboard"));
    // Null stands for a clipboard that was empty; serving it again clears the clipboard rather
    // than offering a source without types.
    auto saved = snapshot->contents.empty() ? nullptr
                                            : std::make_shared<const Contents>(std::move(snapshot->contents));

    // From here on every failure serves the user's clipboard again first.
    auto restore = [&]() -> Expected<void, CoreError> {
        if (!c.serve_clipboard(saved))
            return std::unexpected(
                CoreError::injection("failed to restore the user's clipboard after the paste borrow"));
        return {};
    };
    auto fail_after_restore = [&](const char* message) -> Expected<void, CoreError> {
        KELO_TRY(restore());
        return std::unexpected(CoreError::injection(message));
    };

    const auto c1 = c.serve_clipboard(std::make_shared<const Contents>(text_contents(text)));
    // A missing answer may just be a late one: the text could already be on the clipboard, so the
    // user's contents are served again here too.
    if (!c1) return fail_after_restore("failed to place the transcript on the pasteboard");
    if (c.clipboard_changes() != *c1)
        return fail_after_restore("pasteboard claimed by another process during the write");
    if (keystroke_) {
        if (auto typed = keystroke_->press_paste(); !typed) {
            log::warn(kTarget, "the paste keystroke failed: {}", typed.error());
            return fail_after_restore("could not create a key event");
        }
    } else if (!link->type_paste()) {
        return fail_after_restore("could not create a key event");
    }
    // Set after the keystroke was accepted, so the failed attempts above leave it empty.
    keystroke_sent_at_ = std::chrono::steady_clock::now();
    log::debug(kTarget, "typed Ctrl+V for a transcript of {} bytes", text.size());

    for (int i = 0; i < kPolls; ++i) {
        std::this_thread::sleep_for(kPollInterval);
        // The last look first counts every claim the desktop took before it:
        // a claim whose news is still on its way is not served over.
        if (i + 1 == kPolls) c.catch_up();
        // Any count other than the one returned for our text means a newer claim. Restoring would
        // overwrite it, so the paste ends as a success with the clipboard left alone.
        if (c.clipboard_changes() != *c1) {
            log::debug(kTarget, "another client took the clipboard during the paste; it keeps it");
            return {};
        }
    }
    // A restore that fails makes the paste report an error although the keystroke was already
    // sent.
    return restore();
}

bool WaylandPasteInjector::lacks_post_event_access() {
    // With both halves supplied, no_keystroke does not look at the abilities, so empty ones do and
    // no connection is opened.
    if (clipboard_ && keystroke_) return no_keystroke(WaylandAbilities{}).has_value();
    return no_keystroke(session_->abilities()).has_value();
}

bool WaylandFocusProbe::own_app_frontmost() {
    auto& s = *session_->impl_;
    std::lock_guard lock(s.mu);
    Link* l = s.connected();
    // Without a connection the answer is false, the same as when another application has the
    // focus.
    return l && l->own_window_activated();
}

namespace {

// The clipboard a WaylandClipboard reads and writes: the desktop's when it
// was given one, else the compositor's own (in `own`).
Expected<SharedClipboard*, CoreError> reach(WaylandSession::Impl& s, SharedClipboard* shared,
                                            std::optional<DataControlClipboard>& own) {
    // A given clipboard that is unavailable is an error; the compositor's own is not tried in its
    // place.
    if (shared) {
        auto why = shared->clipboard_unavailable();
        if (!why) return shared;
        return std::unexpected(CoreError::clipboard("open system pasteboard: " + *why));
    }
    Link* l = s.connected();
    if (!l) return std::unexpected(CoreError::clipboard("open system pasteboard: " + s.last_failure));
    // Built in the caller's optional so that the returned pointer stays valid after this function;
    // the caller must keep it alive while using the pointer.
    own.emplace(*l);
    if (auto why = own->clipboard_unavailable())
        return std::unexpected(CoreError::clipboard("open system pasteboard: " + *why));
    return &*own;
}

}  // namespace

namespace {

// Runs `use` on the clipboard a WaylandClipboard reaches, under the session's
// mutex; while the shared one cannot be used, `instead` on the fallback.
template <class Use, class Instead>
auto through(WaylandSession::Impl& s, SharedClipboard* shared, recorder::Clipboard* fallback, Use use,
             Instead instead) -> decltype(instead(*fallback)) {
    std::unique_lock lock(s.mu);
    std::optional<DataControlClipboard> own;
    auto c = reach(s, shared, own);
    if (!c && fallback) {
        // The fallback does not use the session, so its mutex is released first and a slow
        // fallback does not hold up a paste.
        lock.unlock();
        return instead(*fallback);
    }
    if (!c) return std::unexpected(c.error());
    // The mutex and `own` both last until `use` returns. An error from `use` is passed on as it is
    // and does not lead to the fallback.
    return use(**c);
}

}  // namespace

// Distinguishes three results: text, no value when the clipboard holds no text type, and an error
// when the owner or the compositor did not answer.
Expected<std::optional<std::string>, CoreError> WaylandClipboard::read_text() {
    auto& s = *session_->impl_;
    return through(
        s, shared_.get(), fallback_.get(),
        [&](SharedClipboard& clipboard) -> Expected<std::optional<std::string>, CoreError> {
            auto types = clipboard.clipboard_types();
            if (!types)
                return std::unexpected(
                    CoreError::clipboard("read clipboard text: the compositor did not answer"));
            for (const char* wanted : kTextTypes) {
                // The first preferred type on offer decides: if reading it fails, the call reports
                // that instead of trying the next name.
                if (std::find(types->begin(), types->end(), wanted) == types->end()) continue;
                auto bytes = clipboard.read_clipboard(wanted, Clock::now() + s.options.snapshot_budget,
                                                      s.options.max_type_bytes);
                if (!bytes)
                    return std::unexpected(CoreError::clipboard(
                        "read clipboard text: the clipboard's owner did not send its text"));
                return *bytes;
            }
            return std::optional<std::string>{};
        },
        [](recorder::Clipboard& instead) { return instead.read_text(); });
}

// Unlike a paste, this leaves the text in place. On the compositor's own clipboard it is served
// from memory by the Link's thread, so it is available until another client takes the clipboard or
// the Link goes away.
Expected<void, CoreError> WaylandClipboard::write_text(const std::string& text) {
    return through(
        *session_->impl_, shared_.get(), fallback_.get(),
        [&](SharedClipboard& clipboard) -> Expected<void, CoreError> {
            if (!clipboard.serve_clipboard(std::make_shared<const Contents>(text_contents(text))))
                return std::unexpected(
                    CoreError::clipboard("write clipboard text: Unknown error while interacting with the "
                                         "clipboard: the compositor did not answer"));
            return {};
        },
        [&](recorder::Clipboard& instead) { return instead.write_text(text); });
}

}  // namespace kelo::platform
