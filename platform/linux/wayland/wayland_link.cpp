// The connection to the compositor: binding its protocols, serving the
// clipboard, typing the paste keystroke and following the open windows.
#include "platform/linux/wayland/wayland_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <utility>

#include "core/util/log.h"
#include "platform/linux/pipe_io.h"

namespace kelo::platform::wayland {
namespace {

// Linux input event codes of the keys of the paste keystroke.
constexpr std::uint32_t kKeyLeftCtrl = 29;
// Evdev numbers name key positions; the keymap sent with them decides the letter. XKB counts 8
// higher, so 47 is keycode 55 in the keymap's text, the V of the "us" layout.
constexpr std::uint32_t kKeyV = 47;
// zwlr_foreign_toplevel_handle_v1's state "activated".
constexpr std::uint32_t kToplevelActivated = 2;

std::uint32_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// Rounds down and stops at 0: 0.6 ms left already counts as over. A negative value must not come
// out, because poll() would take it as no limit.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// A round trip before the serving thread runs, bounded by `deadline`.
bool bounded_roundtrip(wl_display* display, Clock::time_point deadline) {
    // wl_display_roundtrip() would wait without limit on a silent compositor, so its loop is
    // spelled out here with a deadline. The caller's thread dispatches, which is allowed because
    // the serving thread has not started.
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    wl_callback_add_listener(callback, &listener, &done);
    const int fd = wl_display_get_fd(display);
    while (!done) {
        // Events already queued must be dispatched before a read can be prepared; that may also
        // set `done`, hence the check that follows.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) break;
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int wait = remaining_ms(deadline);
        if (wait == 0 || poll(&p, 1, wait) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) break;
    }
    // Destroyed even on a time-out: `done` lives on this stack frame, and a late answer would
    // otherwise write to it.
    wl_callback_destroy(callback);
    return done;
}

}  // namespace

const wl_registry_listener Link::registry_listener = {&Link::on_global, &Link::on_global_remove};

void Link::on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Link*>(data);
    const std::string_view i = interface;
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
        // Binding a version above the advertised one is a protocol error, and the code asks for at
        // most 2: an offer of 1 binds 1, an offer of 3 binds 2.
        self->toplevel_manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_foreign_toplevel_manager_v1_interface,
                             std::min<std::uint32_t>(version, 2)));
    }
}

const zwlr_data_control_offer_v1_listener Link::offer_listener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        auto* self = static_cast<Link*>(data);
        auto it = self->offers_.find(offer);
        if (it != self->offers_.end()) it->second.types.emplace_back(type);
    },
};

const zwlr_data_control_device_v1_listener Link::device_listener = {
    // data_offer: a new offer, its types follow.
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Link*>(data);
        self->offers_[offer].object = offer;
        zwlr_data_control_offer_v1_add_listener(offer, &Link::offer_listener, self);
    },
    // selection: the clipboard changed hands (or was cleared).
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Link*>(data);
        // The previous offer is of no use once replaced and is destroyed here. A cleared clipboard
        // arrives as a null offer, which leaves `selection_` null.
        if (self->selection_ && self->selection_ != offer) {
            zwlr_data_control_offer_v1_destroy(self->selection_);
            self->offers_.erase(self->selection_);
        }
        self->selection_ = offer;
        // Counts each selection event, those caused by our own serve() as well; that is why
        // serve() hands back the count after its claim for later comparison.
        self->changes_.fetch_add(1, std::memory_order_acq_rel);
    },
    // finished: the device is no longer valid (the seat went away).
    [](void* data, zwlr_data_control_device_v1* device) {
        auto* self = static_cast<Link*>(data);
        zwlr_data_control_device_v1_destroy(device);
        self->device_ = nullptr;
        self->device_lost_.store(true, std::memory_order_release);
    },
    // primary_selection: not asked for (version 1).
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
};

const zwlr_data_control_source_v1_listener Link::source_listener = {
    // send: a client reads one type of what we serve.
    [](void* data, zwlr_data_control_source_v1* object, const char* type, int32_t fd) {
        auto* self = static_cast<Link*>(data);
        auto it = std::find_if(self->sources_.begin(), self->sources_.end(),
                               [&](const Source& s) { return s.object == object; });
        // An unknown source or type writes nothing, but the descriptor is closed all the same, so
        // the reader sees an end instead of waiting.
        if (it != self->sources_.end()) {
            // A client that asks and then does not read fills the pipe; a blocking write would
            // then stop the serving thread, and the callers' requests and the compositor's events
            // with it.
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
        static_cast<Toplevel*>(data)->pending_app_id = app_id;
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_enter
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},  // output_leave
    [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
        auto* t = static_cast<Toplevel*>(data);
        // The event carries the full set of states, so absence means no longer activated. The
        // array's size is in bytes: 8 bytes hold 2 states.
        t->pending_activated = false;
        const auto* s = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i)
            if (s[i] == kToplevelActivated) t->pending_activated = true;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1*) {  // done
        // Id and state arrive as separate events; taking them over together at done keeps a reader
        // from matching a new id with an old state.
        auto* t = static_cast<Toplevel*>(data);
        t->app_id = t->pending_app_id;
        t->activated = t->pending_activated;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {  // closed
        // The entry stays in the list with a null object, which readers skip; it is erased when
        // the next window is announced. The proxy is destroyed here, so ~Link() must pass such
        // entries by.
        auto* t = static_cast<Toplevel*>(data);
        t->object = nullptr;
        t->activated = false;
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},  // parent
};

const zwlr_foreign_toplevel_manager_v1_listener Link::toplevels_listener = {
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<Link*>(data);
        std::erase_if(self->toplevels_, [](const auto& t) { return t->object == nullptr; });
        // Held by pointer because the listener keeps this address, which must not move when the
        // list grows.
        auto t = std::make_unique<Toplevel>();
        t->object = handle;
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
        std::unique_ptr<Sync> sync(static_cast<Sync*>(data));
        wl_callback_destroy(callback);
        sync->done();
    },
};

void Link::on_source_cancelled(zwlr_data_control_source_v1* object) {
    // Drops this source's share of the contents. A new serve() replaces the earlier source too, so
    // our own superseded sources also end here.
    std::erase_if(sources_, [&](const Source& s) { return s.object == object; });
    zwlr_data_control_source_v1_destroy(object);
}

void Link::send_keymap() {
    // A failure in here leaves ctrl_mask_ untouched, and while that is 0 connect_and_bind()
    // reports no virtual keyboard. A keymap has to be sent before the first key; the protocol
    // makes a key without one an error.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return;
    // The layout does not matter: the keymap goes with the keys we type.
    xkb_rule_names names{};
    names.layout = "us";
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (text) {
        // The size includes the closing zero byte, because the receiver maps the text and reads it
        // as a C string.
        const std::size_t size = std::strlen(text) + 1;
        const int fd = memfd_create("kelo-keymap", MFD_CLOEXEC);
        if (fd >= 0 && write_all(fd, std::string_view(text, size), std::chrono::milliseconds(100))) {
            zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                           static_cast<std::uint32_t>(size));
            const xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
            // Turns the modifier's index into a bit: index 2 becomes 1 << 2 = 4.
            if (ctrl != XKB_MOD_INVALID) ctrl_mask_ = 1u << ctrl;
        }
        if (fd >= 0) ::close(fd);
        std::free(text);
    }
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(context);
}

bool Link::connect_and_bind() {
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
    // Shared by both round trips: with the default reply_timeout of 250 ms they may take 1000 ms
    // in all, not 1000 ms apiece.
    const auto deadline = Clock::now() + 4 * options_.reply_timeout;
    if (!bounded_roundtrip(display_, deadline)) {
        abilities_.unavailable = "the Wayland compositor did not answer";
        return false;
    }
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
    // Set after the second round trip, when the first state has arrived. On an early return
    // `connected` stays false and ~Link() destroys what was bound so far.
    abilities_.connected = true;
    abilities_.data_control = device_ != nullptr;
    abilities_.virtual_keyboard = keyboard_ != nullptr && ctrl_mask_ != 0;
    abilities_.toplevels = toplevel_manager_ != nullptr;
    return true;
}

Result<std::unique_ptr<Link>> Link::open(const WaylandOptions& options) {
    std::unique_ptr<Link> link(new Link(options));
    if (!link->connect_and_bind()) return fail(ErrorKind::unavailable, link->abilities_.unavailable);
    if (!link->jobs_.open()) return fail(ErrorKind::io, "cannot make the Wayland thread's wake-up");
    // The object does not move when the unique_ptr does, and ~Link() joins the thread, so the
    // object outlasts run().
    Link* raw = link.get();
    auto started = spawn_named_thread("kelo-wayland", [raw] { raw->run(); });
    if (!started) return fail(ErrorKind::io, started.error().message());
    link->thread_ = std::move(*started);
    return link;
}

void Link::run() {
    const int fd = wl_display_get_fd(display_);
    bool go = true;
    while (go && !broken()) {
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) break;
        }
        wl_display_flush(display_);
        // Jobs run inside serve(), with the read still prepared. The 200 ms limit makes the loop
        // look at broken() again even when nothing arrives, and also bounds the delay of a job
        // whose wake-up failed.
        go = jobs_.serve(fd, 200, [this] { return !broken(); });
        pollfd p{fd, POLLIN, 0};
        const bool readable = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
        bool lost = (p.revents & (POLLERR | POLLHUP)) != 0;
        if (readable) {
            if (wl_display_read_events(display_) < 0) lost = true;
        } else {
            wl_display_cancel_read(display_);
        }
        // The listeners run here, on the same thread as the jobs; that is why offers_, sources_
        // and toplevels_ need no lock.
        if (wl_display_dispatch_pending(display_) < 0) lost = true;
        if (wl_display_flush(display_) < 0 && errno != EAGAIN) lost = true;
        if (lost || wl_display_get_error(display_) != 0) {
            log::warn(kTarget, "the connection to the Wayland compositor was lost");
            broken_.store(true, std::memory_order_release);
        }
    }
    // Answers the jobs still queued with false, so their callers return at once instead of running
    // into the time-out.
    jobs_.close();
}

Link::~Link() {
    // The thread has to be gone before its objects are touched. The destructor must not run on the
    // serving thread, which cannot join itself.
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
    if (keyboards_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboards_));
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (control_) zwlr_data_control_manager_v1_destroy(control_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

template <class T>
std::optional<T> Link::ask(std::function<T()> work) {
    // Shared with the job, because the caller may have timed out and left before it runs. For the
    // same reason `work` must not refer to the caller's locals. Called from the serving thread,
    // this would wait for itself until the time-out.
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    const auto posted = jobs_.post([answer, work = std::move(work)](bool alive) {
        answer->set_value(alive ? std::optional<T>(work()) : std::nullopt);
    });
    // An unwoken job is queued all the same: the loop's wait ends after at most 200 ms, within the
    // default time-out of 250 ms.
    if (posted != ThreadJobs::Posted::queued && posted != ThreadJobs::Posted::unwoken) return std::nullopt;
    // No value means no answer in time, not that nothing happened: the job may still run later.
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
            request();
            // The compositor handles requests in order, so its answer to this sync follows the
            // events it sent before, and `after` sees the updated state. `after` runs from
            // sync_listener, not in this job.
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
            // An empty list says the clipboard is empty; no value says that the compositor did not
            // answer. A paste goes on with the first and gives up on the second.
            if (!selection_) return std::vector<std::string>{};
            auto it = offers_.find(selection_);
            if (it == offers_.end()) return std::vector<std::string>{};
            return it->second.types;
        });
    if (!types) return std::nullopt;
    return *types;
}

void Link::catch_up() {
    ask_synced<bool>([] {}, [] { return true; });
}

std::optional<std::string> Link::read_type(const std::string& type, Clock::time_point deadline,
                                           std::size_t limit) {
    auto fd = ask<int>([this, type] {
        if (!selection_) return -1;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        // The owner gets the write end. Our copy of it must be closed, or the read end would never
        // see the end of the data.
        zwlr_data_control_offer_v1_receive(selection_, type.c_str(), ends[1]);
        ::close(ends[1]);
        return ends[0];
    });
    if (!fd || *fd < 0) return std::nullopt;
    // Read on the caller's thread. When the owner is this link itself, the serving thread has to
    // be free to answer `send`, which it could not do if it waited here.
    auto bytes = read_all(*fd, deadline, options_.reply_timeout, limit);
    ::close(*fd);
    return bytes;
}

std::optional<std::uint64_t> Link::serve(std::shared_ptr<const Contents> contents) {
    return ask_synced<std::uint64_t>(
        [this, contents] {
            if (!device_) return;
            if (!contents) {
                zwlr_data_control_device_v1_set_selection(device_, nullptr);
                return;
            }
            Source s{zwlr_data_control_manager_v1_create_data_source(control_), contents,
                     options_.reply_timeout};
            zwlr_data_control_source_v1_add_listener(s.object, &source_listener, this);
            // All types must be offered before set_selection; an offer after it is a protocol
            // error.
            for (const auto& [type, bytes] : *contents)
                zwlr_data_control_source_v1_offer(s.object, type.c_str());
            zwlr_data_control_device_v1_set_selection(device_, s.object);
            sources_.push_back(std::move(s));
        },
        [this] { return change_count(); });
}

bool Link::type_paste() {
    auto sent = ask_synced<bool>(
        [this] {
            if (!keyboard_) return;
            const std::uint32_t t = now_ms();
            zwp_virtual_keyboard_v1_key(keyboard_, t, kKeyLeftCtrl, WL_KEYBOARD_KEY_STATE_PRESSED);
            // Key events alone do not tell clients that Ctrl is held; the modifier state is a
            // request of its own. The last request sets it back to 0, without which Ctrl would
            // stay down for what follows.
            zwp_virtual_keyboard_v1_modifiers(keyboard_, ctrl_mask_, 0, 0, 0);
            zwp_virtual_keyboard_v1_key(keyboard_, t, kKeyV, WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_key(keyboard_, t + 1, kKeyV, WL_KEYBOARD_KEY_STATE_RELEASED);
            zwp_virtual_keyboard_v1_key(keyboard_, t + 1, kKeyLeftCtrl, WL_KEYBOARD_KEY_STATE_RELEASED);
            zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
        },
        [this] { return keyboard_ != nullptr; });
    // True says that the compositor has taken the keys in, not that a window has pasted.
    return sent.value_or(false) && !broken();
}

bool Link::own_window_activated() {
    // An empty id would match windows that set none, so it answers false.
    if (options_.app_id.empty()) return false;
    // Asked without a sync, since the events keep the list up to date. No answer in time counts as
    // not in front.
    return ask<bool>([this] {
               return std::any_of(toplevels_.begin(), toplevels_.end(), [&](const auto& t) {
                   return t->object && t->activated && t->app_id == options_.app_id;
               });
           })
        .value_or(false);
}

}  // namespace kelo::platform::wayland
