/*
 * Keeps the CLIPBOARD selection on one dedicated thread that alone talks to its X connection once
 * it runs. Public calls wrap their work in a job, post it through State::call and wait for the
 * answer, while the thread's loop alternates between draining X events into the handler, giving up
 * idle transfers and serving jobs. Selection requests are answered from a shared, immutable
 * contents list, and large targets continue piece by piece as requestors delete the property.
 * XFIXES notifications drive the change count, so jobs that report state synchronise with the
 * server first. Stopping runs a last hand-off before the thread ends.
 */
#include "platform/linux/x11/selection_owner.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "core/util/log.h"
#include "core/util/thread.h"
#include "platform/linux/thread_jobs.h"

namespace kelo::platform::x11 {
namespace {
constexpr std::string_view kTarget = "kelo_platform_x11::clipboard";
constexpr const char* kLost = "the connection to the X server is lost";
}  // namespace

// Members below `thread` are touched only by the owner thread.
struct SelectionOwner::State {
    // Set before the thread is spawned and not written afterwards, so callers may read
    // limits.answer in call() without a lock.
    OwnerLimits limits;
    std::unique_ptr<Connection> conn;
    // The server assigns extension event numbers at run time; handle() adds XFixesSelectionNotify
    // to this base to recognise the notification.
    int xfixes_event = 0;

    ThreadJobs jobs;
    // Written by the owner thread as it leaves run() and read by broken() from other threads,
    // hence atomic.
    std::atomic<bool> dead{false};
    NamedThread thread;

    // One INCR transfer in progress, identified by requestor and property together. It shares
    // ownership of the contents it started with, so a transfer goes on with its old data after
    // State::contents has been replaced or reset.
    struct Transfer {
        Window requestor;
        Atom property;
        std::shared_ptr<const SelectionContents> contents;
        std::size_t index;
        // Counted in items, not bytes, because a format 32 item has one size on the wire and
        // another in memory where long is 64 bits.
        std::size_t sent_items = 0;
        Clock::time_point deadline;
    };

    // Starts at zero with each State, so a count can only be compared with another from the same
    // SelectionOwner.
    std::uint64_t count = 0;
    // Follows the events handled so far and can lag behind the server until sync() has run.
    bool owned = false;
    Time own_time = CurrentTime;
    std::optional<std::uint64_t> own_count;  // the count our own taking produced
    std::shared_ptr<const SelectionContents> contents;
    std::vector<Transfer> transfers;

    // Runs `job` on the owner thread and waits for its answer.
    template <class T>
    Result<T> call(std::function<Result<T>()> job) {
        // Shared with the job, because the caller may time out and return while the job is still
        // queued; the job then fulfils a promise nobody waits for instead of a destroyed one.
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        // A job that met the loss of the connection answers that, whatever it
        // made of the missing replies.
        const auto posted = jobs.post([this, promise, job = std::move(job)](bool alive) {
            Result<T> answer = alive ? job() : fail(ErrorKind::unavailable, kLost);
            promise->set_value(conn->broken() ? fail(ErrorKind::unavailable, kLost) : std::move(answer));
        });
        if (posted == ThreadJobs::Posted::stopping || posted == ThreadJobs::Posted::closed)
            return fail(ErrorKind::unavailable, "the clipboard thread has stopped");
        if (posted == ThreadJobs::Posted::unwoken)
            return fail(ErrorKind::internal, "cannot wake the clipboard thread");
        // A timeout ends the wait, not the job: nothing withdraws it from the queue, so it may
        // still take effect after the caller has received the error.
        if (future.wait_for(limits.answer) != std::future_status::ready)
            return fail(ErrorKind::timeout, "the clipboard thread did not answer within " +
                                                std::to_string(limits.answer.count()) + " ms");
        return future.get();
    }

    void run() {
        while (!dead) {
            // Events that Xlib has already read into its queue no longer make the socket readable,
            // so they are drained before the loop blocks in serve().
            conn->pump([this](const XEvent& e) { handle(e); });
            if (conn->broken()) break;
            expire_transfers();
            // The wait lasts until the nearest transfer deadline, but at most a second: deadlines
            // 5000 ms and 320 ms away give 320, and one already past gives 0. Rounding up matters,
            // since 0.4 ms rounded down to 0 would make the loop spin until the deadline arrives.
            int timeout = 1000;
            const auto now = Clock::now();
            for (const auto& t : transfers)
                timeout = std::min<int>(
                    timeout, static_cast<int>(std::max<long long>(
                                 0, std::chrono::ceil<std::chrono::milliseconds>(t.deadline - now).count())));
            if (!jobs.serve(ConnectionNumber(conn->display()), timeout, [this] { return !conn->broken(); })) {
                hand_off();
                break;
            }
        }
        dead = true;
        // The queue closes before conn can be reset below, because the closures that call() posts
        // dereference conn.
        jobs.close();
        if (!conn->broken()) return;
        log::error(kTarget, "lost the connection to the X server; kelo stops serving its clipboard");
        // Xlib leaves a lost display locked by this thread: only it can close it.
        conn.reset();
    }

    // Asks the clipboard manager to copy our contents, and does nothing when we own nothing or no
    // manager runs. The manager fetches the data by sending us ordinary selection requests, so the
    // wait must keep passing other events to handle(); otherwise each side would wait for the
    // other.
    void hand_off() {
        const Atoms& a = conn->atoms();
        Display* dpy = conn->display();
        if (conn->broken() || !owned || XGetSelectionOwner(dpy, a.clipboard_manager) == None) return;
        XConvertSelection(dpy, a.clipboard_manager, a.save_targets, None, conn->window(), CurrentTime);
        XFlush(dpy);
        XEvent ev;
        const bool saved = conn->wait_event(
            ev,
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.selection == a.clipboard_manager;
            },
            Clock::now() + limits.hand_off, [this](const XEvent& e) { handle(e); });
        if (!saved)
            log::warn(kTarget,
                      "the clipboard manager did not keep the clipboard within {} ms; it empties now",
                      limits.hand_off.count());
    }

    // Makes the count current: every owner change the server made before now
    // has been handled when this returns.
    void sync() {
        // The round trip brings every event the server generated earlier into Xlib's queue. False
        // keeps them there for pump(); True would discard them, and the count would miss changes.
        XSync(conn->display(), False);
        conn->pump([this](const XEvent& e) { handle(e); });
    }

    // A server time stamp, from a zero-length change of a property of ours.
    std::optional<Time> server_time() {
        const Atoms& a = conn->atoms();
        // Appending nothing leaves the property as it is but still makes the server send a
        // PropertyNotify, which carries its current time.
        XChangeProperty(conn->display(), conn->window(), a.stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        XFlush(conn->display());
        XEvent ev;
        // Waits for half the caller's limit, 500 ms of the default 1000, so that a missing stamp
        // can be reported before call() itself gives up.
        const bool got = conn->wait_event(
            ev,
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == conn->window() &&
                       e.xproperty.atom == a.stamp;
            },
            Clock::now() + limits.answer / 2, [this](const XEvent& e) { handle(e); });
        if (!got) return std::nullopt;
        return ev.xproperty.time;
    }

    Result<std::uint64_t> take(SelectionContents next) {
        const Atoms& a = conn->atoms();
        auto time = server_time();
        if (!time) return fail(ErrorKind::protocol, "the X server gave no time stamp");
        XSetSelectionOwner(conn->display(), a.clipboard, conn->window(), *time);
        // XSetSelectionOwner has no reply and the server silently ignores a stale stamp, so only
        // asking for the owner shows whether the request took effect. Until then the recorded
        // state stays untouched.
        if (XGetSelectionOwner(conn->display(), a.clipboard) != conn->window())
            return fail(ErrorKind::busy, "the X server did not make kelo the CLIPBOARD owner");
        owned = true;
        // The new stamp must be stored, and the old own_count cleared, before sync(): handle()
        // recognises our own taking by comparing the notification's stamp with own_time.
        own_time = *time;
        own_count.reset();
        contents = std::make_shared<const SelectionContents>(std::move(next));
        sync();
        // The count may already have moved past our taking. If it was 4, we make it 5 and another
        // client makes it 6 at once, sync() handles both and this answers 5, so a caller that
        // compares it with change_count() notices the other client.
        return own_count.value_or(count);
    }

    // Serves `next` under the time stamp of our last take, so that a client
    // whose own request is stamped later (written during the borrow, however
    // late it reaches the server) keeps the clipboard. Clipboard managers
    // still see an owner change and read the contents again.
    Result<bool> retake(SelectionContents next) {
        const Atoms& a = conn->atoms();
        // With own_time 5000, a client's request stamped 5200 still wins if it arrives after this
        // one, because 5200 is not older than 5000. A fresh stamp of 5300 here would make the
        // server ignore that request. If theirs arrived first, ours is the older one and is
        // ignored.
        XSetSelectionOwner(conn->display(), a.clipboard, conn->window(), own_time);
        own_count.reset();
        if (XGetSelectionOwner(conn->display(), a.clipboard) != conn->window()) {
            owned = false;
            contents.reset();
            log::debug(kTarget, "another client took the clipboard before it was served again");
            sync();
            return false;
        }
        contents = std::make_shared<const SelectionContents>(std::move(next));
        sync();
        return true;
    }

    void handle(const XEvent& e) {
        const Atoms& a = conn->atoms();
        // Tested outside the switch because the event number is known only at run time.
        if (e.type == xfixes_event + XFixesSelectionNotify) {
            const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
            if (n.selection != a.clipboard) return;
            // Counts owner changes of all three kinds selected in start(), our own included.
            ++count;
            if (n.owner == conn->window() && n.selection_timestamp == own_time) own_count = count;
            return;
        }
        switch (e.type) {
            case SelectionRequest:
                answer(e.xselectionrequest);
                break;
            case SelectionClear:
                // A SelectionClear from an earlier ownership may still be queued after we have
                // taken the selection again. If we lost it at 1500 and retook it at 2000, the old
                // event carries 1500 and is ignored; without the check it would drop the new
                // contents.
                if (e.xselectionclear.selection == a.clipboard && e.xselectionclear.time >= own_time) {
                    owned = false;
                    contents.reset();
                    log::debug(kTarget, "another client took the clipboard");
                }
                break;
            case PropertyNotify:
                // Only deletions move a transfer on. Our own writes to the property are reported
                // too, as new values, and reacting to them would overwrite a piece before it was
                // read.
                if (e.xproperty.state == PropertyDelete)
                    continue_transfer(e.xproperty.window, e.xproperty.atom);
                break;
            default:
                break;
        }
    }

    // Every request gets a SelectionNotify. Its property stays None, which means refusal, unless
    // the data or the INCR announcement has been written.
    void answer(const XSelectionRequestEvent& r) {
        const Atoms& a = conn->atoms();
        Display* dpy = conn->display();
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = dpy;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        const Atom prop = r.property != None ? r.property : r.target;  // obsolete clients name no property

        if (r.selection == a.clipboard && owned && contents && r.owner == conn->window()) {
            if (r.target == a.multiple) {
                // MULTIPLE reads its list of pairs from the named property, so the fallback to the
                // target's name cannot apply here.
                if (r.property != None && serve_multiple(r.requestor, r.property))
                    reply.xselection.property = prop;
            } else if (serve(r.requestor, r.target, prop)) {
                reply.xselection.property = prop;
            }
        }
        // Sent after the property is written, since the requestor reads it on this event. With
        // NoEventMask the event goes to the client that created the window, whatever that client
        // has selected.
        XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy);
    }

    // Writes `target` into `prop` of `requestor` (or starts an INCR transfer);
    // false when we do not offer it.
    bool serve(Window requestor, Atom target, Atom prop) {
        const Atoms& a = conn->atoms();
        Display* dpy = conn->display();
        if (target == a.targets) {
            // Xlib takes format 32 data as an array of long, even where long is 64 bits wide.
            std::vector<long> list = {static_cast<long>(a.targets), static_cast<long>(a.timestamp),
                                      static_cast<long>(a.multiple)};
            for (const auto& t : *contents) list.push_back(static_cast<long>(t.target));
            XChangeProperty(dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (target == a.timestamp) {
            long stamp = static_cast<long>(own_time);
            XChangeProperty(dpy, requestor, prop, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&stamp), 1);
            return true;
        }
        for (std::size_t i = 0; i < contents->size(); ++i) {
            const SelectionTarget& t = (*contents)[i];
            if (t.target != target) continue;
            // The limit applies to the size on the wire. With the default, 262144 items of format
            // 8 fit one property and 262145 start an INCR transfer.
            if (wire_bytes(t.format, t.items) > limits.chunk_bytes)
                start_transfer(requestor, prop, i);
            else
                XChangeProperty(dpy, requestor, prop, t.type, t.format, PropModeReplace, t.data.data(),
                                static_cast<int>(t.items));
            return true;
        }
        return false;
    }

    // MULTIPLE: `prop` holds (target, property) pairs; each is served, and a
    // pair we cannot serve gets None as its property.
    bool serve_multiple(Window requestor, Atom prop) {
        const Atoms& a = conn->atoms();
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads at most 4096 32-bit units, which is 2048 pairs, and leaves the property in place
        // for the answer.
        if (XGetWindowProperty(conn->display(), requestor, prop, 0, 4096, False, AnyPropertyType, &type,
                               &format, &items, &after, &data) != Success)
            return false;
        std::vector<long> pairs;
        if (data && format == 32)
            pairs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
        if (data) XFree(data);
        if (pairs.empty()) return false;
        // An odd atom at the end is no pair: of five atoms, two pairs are served and the fifth is
        // written back unchanged.
        for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const auto target = static_cast<Atom>(pairs[i]);
            const auto into = static_cast<Atom>(pairs[i + 1]);
            if (target == a.multiple || into == None || !serve(requestor, target, into)) pairs[i + 1] = None;
        }
        // The whole list goes back under its own type, so the requestor can see from the None
        // entries which conversions failed.
        XChangeProperty(conn->display(), requestor, prop, type == None ? a.atom_pair : type, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                        static_cast<int>(pairs.size()));
        return true;
    }

    void start_transfer(Window requestor, Atom prop, std::size_t index) {
        const Atoms& a = conn->atoms();
        const SelectionTarget& t = (*contents)[index];
        // A repeated request for the same property replaces the earlier transfer; left in the
        // list, the old entry would be the one continue_transfer() finds first.
        std::erase_if(transfers,
                      [&](const Transfer& x) { return x.requestor == requestor && x.property == prop; });
        // Selected before the property is written, so that the deletion which asks for the first
        // piece cannot be missed.
        XSelectInput(conn->display(), requestor, PropertyChangeMask);
        long size = static_cast<long>(wire_bytes(t.format, t.items));
        XChangeProperty(conn->display(), requestor, prop, a.incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        transfers.push_back({requestor, prop, contents, index, 0, Clock::now() + limits.transfer_idle});
    }

    // The requestor deleted the property: it has read the last piece.
    void continue_transfer(Window requestor, Atom prop) {
        auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& x) {
            return x.requestor == requestor && x.property == prop;
        });
        // The event mask reports every property deletion on the requestor's window, including
        // those that belong to no transfer.
        if (it == transfers.end()) return;
        const SelectionTarget& t = (*it->contents)[it->index];
        const std::size_t per_item = wire_bytes(t.format, 1);
        // At least one item, so that a chunk limit below the item size does not yield an empty
        // piece, which would tell the requestor that the data is complete.
        const std::size_t chunk_items = std::max<std::size_t>(1, limits.chunk_bytes / per_item);
        // For 600000 bytes of format 8 and the default chunk size, successive deletions produce
        // pieces of 262144, 262144, 75712 and finally 0 bytes.
        const std::size_t n = std::min<std::size_t>(chunk_items, t.items - it->sent_items);
        const unsigned char* data = t.data.data() + memory_bytes(t.format, it->sent_items);
        XChangeProperty(conn->display(), requestor, prop, t.type, t.format, PropModeReplace, data,
                        static_cast<int>(n));
        XFlush(conn->display());
        if (n == 0) {
            finish_transfer(it);  // the zero-length piece ends it
            return;
        }
        it->sent_items += n;
        it->deadline = Clock::now() + limits.transfer_idle;
    }

    void finish_transfer(std::vector<Transfer>::iterator it) {
        // Copied first, because erasing invalidates the iterator.
        const Window requestor = it->requestor;
        transfers.erase(it);
        // The event mask belongs to the window, not the property, so it is cleared only after the
        // window's last transfer; clearing it earlier would stall the others.
        if (std::none_of(transfers.begin(), transfers.end(),
                         [&](const Transfer& x) { return x.requestor == requestor; }))
            XSelectInput(conn->display(), requestor, NoEventMask);
    }

    void expire_transfers() {
        const auto now = Clock::now();
        for (auto it = transfers.begin(); it != transfers.end();) {
            if (it->deadline > now) {
                ++it;
                continue;
            }
            log::warn(kTarget, "gave up a clipboard transfer: the requestor read nothing for {} ms",
                      limits.transfer_idle.count());
            // Erasing invalidates iterators, so the position is kept as an index; the following
            // transfer slides into it and is examined next.
            const auto next = it - transfers.begin();
            finish_transfer(it);
            it = transfers.begin() + next;
        }
    }
};

Result<std::unique_ptr<SelectionOwner>> SelectionOwner::start(const std::string& display,
                                                              OwnerLimits limits) {
    auto conn = Connection::open(display);
    if (!conn) return fail(conn.error());
    int event_base = 0, error_base = 0;
    int major = 0, minor = 0;
    if (!XFixesQueryExtension((*conn)->display(), &event_base, &error_base) ||
        !XFixesQueryVersion((*conn)->display(), &major, &minor) || major < 1)
        return fail(ErrorKind::unsupported, "the X display lacks the XFIXES extension");
    // Besides a new owner, the destruction of the owner's window and the end of its client also
    // change the selection, and they count as changes.
    XFixesSelectSelectionInput((*conn)->display(), (*conn)->window(), (*conn)->atoms().clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // Makes sure the server has processed the subscription, so owner changes made after start()
    // returns are counted.
    XSync((*conn)->display(), False);

    auto state = std::make_shared<State>();
    state->limits = limits;
    state->conn = std::move(*conn);
    state->xfixes_event = event_base;
    if (!state->jobs.open())
        return fail(ErrorKind::io, "cannot create the clipboard thread's wake-up descriptor");
    // The thread's closure holds its own reference to the state. Everything run() uses is set up
    // before this point.
    auto thread = spawn_named_thread("kelo-clipboard", [state] { state->run(); });
    if (!thread) return fail(ErrorKind::unavailable, thread.error().message());
    state->thread = std::move(*thread);
    return std::unique_ptr<SelectionOwner>(new SelectionOwner(state));
}

SelectionOwner::~SelectionOwner() {
    // Stopping sends the loop through hand_off(), so the join can last as long as limits.hand_off,
    // 2000 ms by default.
    state_->jobs.stop();
    state_->thread.join();
}

bool SelectionOwner::broken() const {
    return state_->dead;
}

Result<std::uint64_t> SelectionOwner::change_count() {
    return state_->call<std::uint64_t>([s = state_.get()]() -> Result<std::uint64_t> {
        s->sync();
        return s->count;
    });
}

Result<std::uint64_t> SelectionOwner::own(SelectionContents contents) {
    // Held by pointer so the job can be copied without copying the clipboard data, and so the data
    // outlives a caller that timed out.
    auto shared = std::make_shared<SelectionContents>(std::move(contents));
    return state_->call<std::uint64_t>(
        [s = state_.get(), shared]() -> Result<std::uint64_t> { return s->take(std::move(*shared)); });
}

Result<void> SelectionOwner::restore(SelectionContents contents) {
    auto shared = std::make_shared<SelectionContents>(std::move(contents));
    auto done = state_->call<bool>([s = state_.get(), shared]() -> Result<bool> {
        // Handles pending owner changes first, so that the test of owned does not rely on an
        // outdated answer.
        s->sync();
        if (!s->owned) return false;
        if (shared->empty()) {
            // The old stamp protects a later owner here too: the server ignores this request when
            // someone has since taken the selection with a newer stamp.
            XSetSelectionOwner(s->conn->display(), s->conn->atoms().clipboard, None, s->own_time);
            s->owned = false;
            s->contents.reset();
            s->sync();
            return true;
        }
        return s->retake(std::move(*shared));
    });
    // Losing the selection to another client is no failure; both answers of the job count as
    // success.
    if (!done) return fail(done.error());
    return {};
}

Result<bool> SelectionOwner::owning() {
    return state_->call<bool>([s = state_.get()]() -> Result<bool> {
        s->sync();
        return s->owned;
    });
}

}  // namespace kelo::platform::x11
