// libnotify over the session bus, with the ledger of shown notifications.
#include "platform/linux/notify/libnotify_notifications.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/util/atomic_file.h"
#include "core/util/channel.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/thread.h"

namespace kelo::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "kelo_platform_notify::notifications";
// Serves as both the bus name and the interface name in the calls below, which GDBus takes as
// separate arguments.
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
// Bounds each synchronous call on its own. connect_here makes three in a row, so once the bus is
// open a slow server can hold the notification thread for about 3 x 3000 ms = 9 s.
constexpr int kCallTimeoutMs = 3000;

// Identifiers are the caller's text: tabs, line ends and "%" are escaped in
// the ledger's lines.
std::string escape_field(std::string_view s) {
    // A tab becomes "%09" and "%" becomes "%25", so a ledger line can be split at raw tabs before
    // any field is decoded. Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the
    // control range, so they pass unchanged.
    std::string out;
    for (unsigned char c : s) {
        if (c == '%' || c < 0x20) {
            // Holds "%", two hex digits and the terminator exactly.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reverses escape_field. A damaged escape rejects the whole field, so load_ledger drops that line
// instead of remembering a wrong identifier.
std::optional<std::string> unescape_field(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // In "%09" the last digit is at index 2 of size 3 and passes; "%0" has size 2 and is cut
        // short.
        if (i + 2 >= s.size()) return std::nullopt;
        const std::string hex(s.substr(i + 1, 2));
        char* end = nullptr;
        const long v = std::strtol(hex.c_str(), &end, 16);
        // strtol stops at the first character that is not a hex digit, so "%0g" ends one short and
        // is refused.
        if (end != hex.c_str() + 2) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

using StatusAnswer = Result<NotificationSettingsStatus>;

// The server's capabilities from a GetCapabilities answer.
std::vector<std::string> capabilities_of(GVariant* answer) {
    // The answer must have type "(as)"; both callers have GDBus check that reply type. "&s"
    // borrows each string from the answer, and the vector copies it, so the answer may be freed
    // afterwards.
    std::vector<std::string> out;
    GVariantIter* iter = nullptr;
    g_variant_get(answer, "(as)", &iter);
    const gchar* cap = nullptr;
    while (g_variant_iter_next(iter, "&s", &cap)) out.emplace_back(cap);
    g_variant_iter_free(iter);
    return out;
}

bool has(const std::vector<std::string>& caps, std::string_view cap) {
    return std::find(caps.begin(), caps.end(), cap) != caps.end();
}

// A connection of our own to the session bus: unlike GIO's shared one it
// does not end the process when the bus goes away.
GDBusConnection* open_session_bus(GError** err) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err);
    if (!address) return nullptr;
    // The message bus flag makes GDBus introduce itself to the bus and get a unique name. Without
    // it the bus would not route the calls made here.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err);
    g_free(address);
    return bus;
}

}  // namespace

namespace {
// libnotify keeps one connection per process; the instance that started it
// last owns it.
std::mutex notify_owner_mu;
// Only compared with an instance's address, never followed.
const void* notify_owner = nullptr;  // guarded by notify_owner_mu
}  // namespace

// The state behind the public class. Public methods queue jobs with run, and the jobs work on
// these fields on the notification thread; only the handler and the categories are shared with
// callers, under mu. It must be owned by a shared_ptr, because query_status uses weak_from_this.
struct LibnotifyNotifications::Impl : std::enable_shared_from_this<Impl> {
    // A notification this run has shown. post adds it; on_closed, close_live or teardown takes it
    // out, and whichever does so drops the reference.
    struct Live {
        NotifyNotification* notification = nullptr;  // one reference held
        std::uint32_t server_id = 0;
        // Set by on_action, so the closing that follows a chosen action is not reported as a
        // dismissal too.
        bool answered = false;
        // Copied from the category when posted; a later set_categories does not change it.
        bool report_dismissal = false;
    };
    // Data for one callback, freed with it. The pointer is weak because Impl holds the
    // notification and the notification holds this: a strong one would close a cycle and keep Impl
    // alive.
    struct ActionContext {
        std::weak_ptr<Impl> impl;
        std::string identifier;
    };

    // Set in the constructor before the thread starts and not changed afterwards, so jobs read it
    // without the lock.
    fs::path ledger;

    // The notification thread's context, pushed as its thread default so
    // that libnotify's proxy, our own calls and every signal belong to it.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);

    std::mutex mu;
    ResponseHandler handler;                                              // guarded by mu
    std::map<std::string, NotificationCategory, std::less<>> categories;  // guarded by mu

    // Touched on the notification thread only.
    GDBusConnection* bus = nullptr;  // ours, for the queries; opened on first use
    GCancellable* cancel = g_cancellable_new();
    // Raised by query_status, lowered in its callback; teardown waits for it to reach zero.
    int pending_calls = 0;     // asynchronous calls whose callback has not run yet
    bool started = false;      // libnotify was started by connect
    // Written on each ledger line and compared on loading, because a server's ids mean nothing to
    // its successor.
    std::string owner;         // the server's unique bus name; set by connect
    bool body_markup = false;  // the server reads markup in bodies; set by connect
    std::map<std::string, Live, std::less<>> live;
    // Filled by load_ledger, emptied one by one by close_earlier. There is no notification object
    // for these, only the id.
    std::map<std::string, std::uint32_t, std::less<>> earlier;  // an earlier run's, on the same server

    ~Impl() {
        g_object_unref(cancel);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Queues `fn` on the notification thread, never running it on the caller's.
    void run(std::function<void()> fn) {
        // A source attached to our own context, since g_idle_add would queue the job on the global
        // default one. Jobs share one priority and so run in the order they were queued. The
        // destroy callback frees the function whether or not it ever ran.
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    // Returns a borrowed connection, replacing one that has closed since the last use. On failure
    // bus stays null and err is set.
    GDBusConnection* session_bus(GError** err) {
        if (bus && !g_dbus_connection_is_closed(bus)) return bus;
        g_clear_object(&bus);
        bus = open_session_bus(err);
        return bus;
    }

    // Runs as a job and may block. The order matters: the bus comes first, then the server's
    // unique name, then libnotify, and the ledger last because its lines are matched against that
    // name.
    Result<void> connect_here() {
        GError* err = nullptr;
        // Reads err->message, so it may be used only after a call that has set err.
        auto failed = [&](std::string context) {
            Error why(ErrorKind::unavailable, std::move(context), err->message);
            g_clear_error(&err);
            return fail(std::move(why));
        };
        if (!session_bus(&err)) return failed("no session bus");
        // Asking the server who it is also starts one the bus can activate.
        GVariant* info = g_dbus_connection_call_sync(
            bus, kBusName, kObjectPath, kBusName, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel, &err);
        if (!info) return failed("");
        const gchar *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol_version = nullptr;
        g_variant_get(info, "(&s&s&s&s)", &name, &vendor, &version, &protocol_version);
        log::debug(kLog, "notification server {} {} ({})", name, version, vendor);
        g_variant_unref(info);
        GVariant* who = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner",
                                                    g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel, &err);
        if (!who) return failed("");
        const gchar* unique = nullptr;
        g_variant_get(who, "(&s)", &unique);
        // Copied here because the string is borrowed from the reply, which is released next.
        owner = unique;
        g_variant_unref(who);
        // A server that reads markup in bodies would read a name's "<" or "&".
        if (GVariant* caps = g_dbus_connection_call_sync(
                bus, kBusName, kObjectPath, kBusName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel, nullptr)) {
            // A failed query is not an error: connecting goes on and body_markup keeps the value
            // it had.
            body_markup = has(capabilities_of(caps), "body-markup");
            g_variant_unref(caps);
        }
        {
            // libnotify makes its proxy, and hears the server's signals, in
            // the context of the thread that first needs it: this one. One
            // left by an earlier instance would deliver them to that one's.
            std::lock_guard lock(notify_owner_mu);
            if (notify_is_initted()) notify_uninit();
            if (!notify_init("kelo")) return fail(ErrorKind::unavailable, "libnotify did not start");
            notify_owner = this;
        }
        started = true;
        load_ledger();
        return {};
    }

    // Works without connect, as it needs only the bus. Each outcome is sent on the channel, where
    // settings_status waits; no bus at all counts as no server.
    void query_status(std::shared_ptr<Channel<StatusAnswer>> answers, std::chrono::milliseconds limit) {
        GError* err = nullptr;
        if (!session_bus(&err)) {
            g_error_free(err);
            answers->send(NotificationSettingsStatus::Unbundled);
            return;
        }
        struct Call {
            std::weak_ptr<Impl> impl;
            std::shared_ptr<Channel<StatusAnswer>> answers;
        };
        // Counted before the call starts and lowered first thing in the callback, so that the
        // count covers each call GDBus still owes an answer. With a limit of 2000 ms the call
        // itself gets 3000 ms.
        ++pending_calls;
        // The call outlasts the caller's wait, so that a late failure never
        // takes the place of the caller's own time-out.
        g_dbus_connection_call(
            bus, kBusName, kObjectPath, kBusName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()) + 1000, cancel,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes ownership back from GDBus, so the record is freed on each way out.
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                if (auto self = call->impl.lock()) --self->pending_calls;
                GError* err = nullptr;
                GVariant* caps = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
                if (!caps) {
                    // Both errors mean that nobody owns the server's name; the call asked the bus
                    // not to start one. Other failures, cancelling by teardown among them, are
                    // sent as protocol errors.
                    const bool absent = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                        g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
                    std::string why = err->message;
                    g_error_free(err);
                    if (absent)
                        call->answers->send(NotificationSettingsStatus::Unbundled);
                    else
                        call->answers->send(fail(ErrorKind::protocol, {}, std::move(why)));
                    return;
                }
                const bool actions = has(capabilities_of(caps), "actions");
                g_variant_unref(caps);
                call->answers->send(actions ? NotificationSettingsStatus::Enabled
                                            : NotificationSettingsStatus::AlertsDisabled);
            },
            new Call{weak_from_this(), std::move(answers)});
    }

    // The last job on the notification thread.
    void teardown() {
        // What is still shown stays shown, and the ledger remembers it for
        // the next run.
        for (auto& [id, l] : live) g_object_unref(l.notification);
        live.clear();
        // Cancelling makes each pending call finish with an error, but its callback runs only when
        // this context is iterated, which is what the loop does. Leaving earlier would drop
        // callbacks that still own their data.
        g_cancellable_cancel(cancel);
        while (pending_calls > 0) g_main_context_iteration(context, TRUE);
        {
            std::lock_guard lock(notify_owner_mu);
            // A later instance may have restarted libnotify for itself; shutting it down here
            // would take it from that one.
            if (notify_owner == this) {
                notify_uninit();
                notify_owner = nullptr;
            }
        }
        // Cleared before the last drain, so a post that runs in it fails as not connected and a
        // remove does nothing.
        started = false;
        g_clear_object(&bus);
        // Dropped signal subscriptions free their data from this context.
        while (g_main_context_iteration(context, FALSE)) {
        }
    }

    void respond(NotificationResponse response) {
        ResponseHandler h;
        {
            // The handler is copied and then called with the lock released, so it may itself
            // replace the handler or the categories without a deadlock. It runs on the
            // notification thread.
            std::lock_guard lock(mu);
            h = handler;
        }
        if (h) h(response);
    }

    // Reads lines of server name, id and escaped identifier, such as ":1.42", "7" and "mail%0942"
    // with tabs between. A missing file gives no entries, and a line that does not parse is
    // skipped without harm to the others.
    void load_ledger() {
        if (ledger.empty()) return;
        std::ifstream in(ledger);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string who, id, identifier;
            if (!std::getline(fields, who, '\t') || !std::getline(fields, id, '\t') ||
                !std::getline(fields, identifier))
                continue;
            if (who != owner) continue;  // that server is gone, and its notifications with it
            auto text = unescape_field(identifier);
            char* end = nullptr;
            const unsigned long server_id = std::strtoul(id.c_str(), &end, 10);
            // Refuses a damaged identifier, an empty id, trailing characters as in "7x", zero, and
            // values that do not fit the 32 bits of a server id.
            if (!text || end == id.c_str() || *end != '\0' || server_id == 0 || server_id > UINT32_MAX)
                continue;
            earlier[*text] = static_cast<std::uint32_t>(server_id);
        }
    }

    // Rewrites the whole file from both maps, so it must follow each change that should outlive
    // the process. Does nothing when no ledger was given.
    void save_ledger() {
        if (ledger.empty()) return;
        std::string out;
        auto line = [&](std::string_view identifier, std::uint32_t id) {
            out += owner + "\t" + std::to_string(id) + "\t" + escape_field(identifier) + "\n";
        };
        for (const auto& [identifier, id] : earlier) line(identifier, id);
        for (const auto& [identifier, l] : live) line(identifier, l.server_id);
        std::error_code ec;
        fs::create_directories(ledger.parent_path(), ec);
        // A failure is only logged: the notification is on screen all the same, and just a later
        // run's memory of it suffers. The error of creating the folder is ignored since writing
        // would then fail here.
        if (auto saved = replace_file(ledger, out); !saved)
            log::warn(kLog, "could not remember the notifications shown in {}: {}", ledger.string(),
                      saved.error().detail());
    }

    // Called by libnotify on the notification thread. The response is sent even if the entry has
    // already gone from live.
    static void on_action(NotifyNotification*, char* action, gpointer data) {
        auto* ctx = static_cast<ActionContext*>(data);
        auto self = ctx->impl.lock();
        if (!self) return;
        if (auto it = self->live.find(ctx->identifier); it != self->live.end()) it->second.answered = true;
        self->respond({ctx->identifier, action ? action : ""});
    }

    // Forgets a notification that left the screen, and reports a dismissal only if the user
    // dismissed it, no action was chosen and its category asked for the report.
    static void on_closed(NotifyNotification* n, gpointer data) {
        auto* ctx = static_cast<ActionContext*>(data);
        auto self = ctx->impl.lock();
        if (!self) return;
        auto it = self->live.find(ctx->identifier);
        // The identifier may have been posted again since. Comparing the objects keeps a late
        // signal of the old notification from removing the new one.
        if (it == self->live.end() || it->second.notification != n) return;
        // Copied because erasing the entry destroys it, while its flags and its reference are
        // needed below.
        const Live gone = it->second;
        self->live.erase(it);
        self->save_ledger();
        const bool dismissed = notify_notification_get_closed_reason(n) == NOTIFY_CLOSED_REASON_DISMISSED;
        if (dismissed && !gone.answered && gone.report_dismissal)
            self->respond({ctx->identifier, std::string(kDismissAction)});
        g_object_unref(gone.notification);
    }

    // Leaves the ledger as it was; post and remove save it once their other changes are made. The
    // reference is dropped even if the server refuses to close, so the entry is forgotten either
    // way.
    void close_live(std::string_view identifier) {
        auto it = live.find(identifier);
        if (it == live.end()) return;
        NotifyNotification* n = it->second.notification;
        live.erase(it);  // before the closed signal, so it answers nothing
        GError* err = nullptr;
        if (!notify_notification_close(n, &err)) {
            log::debug(kLog, "closing notification {} failed: {}", std::string(identifier), err->message);
            g_error_free(err);
        }
        g_object_unref(n);
    }

    // The counterpart of close_live for what load_ledger found. The entry goes whether or not
    // closing succeeded, and the caller saves the ledger.
    void close_earlier(std::string_view identifier) {
        auto it = earlier.find(identifier);
        if (it == earlier.end()) return;
        // A stand-in with the server's id closes what an earlier run showed.
        NotifyNotification* n = notify_notification_new("", nullptr, nullptr);
        g_object_set(n, "id", static_cast<gint>(it->second), nullptr);
        GError* err = nullptr;
        if (!notify_notification_close(n, &err)) g_error_free(err);
        g_object_unref(n);
        earlier.erase(it);
    }
};

LibnotifyNotifications::LibnotifyNotifications(fs::path ledger) : impl_(std::make_shared<Impl>()) {
    impl_->ledger = std::move(ledger);
    // The thread borrows the context and the loop from Impl. That holds because the destructor
    // joins it before impl_ is released.
    auto thread = spawn_named_thread("kelo-notify", [context = impl_->context, loop = impl_->loop] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
    if (thread)
        thread_ = std::move(*thread);
    else
        start_error_ = thread.error().message();
}

// Must not run on the notification thread, for instance from a response handler, since a thread
// cannot join itself. If the thread never started there is nothing to tear down.
LibnotifyNotifications::~LibnotifyNotifications() {
    if (!thread_.joinable()) return;
    // Quitting from inside a job means the loop is already running. A quit sent straight from here
    // could come before g_main_loop_run and be lost, and the join would then wait forever.
    impl_->run([impl = impl_] {
        impl->teardown();
        g_main_loop_quit(impl->loop);
    });
    thread_.join();
}

fs::path LibnotifyNotifications::default_ledger() {
    // An unset, empty or relative value is passed over, so the ledger never depends on the working
    // directory.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
        return fs::path(run) / paths::kBundleId / "notifications";
    return paths::data_dir() / "notifications";
}

// Blocks until connect_here has finished on the notification thread. Calling it from a response
// handler would deadlock, as that thread would wait for a job only it can run.
Result<void> LibnotifyNotifications::connect() {
    if (!thread_.joinable()) return fail(ErrorKind::unavailable, start_error_);
    auto answer = std::make_shared<Channel<Result<void>>>();
    impl_->run([impl = impl_, answer] {
        answer->send(impl->connect_here());
        answer->close();
    });
    auto connected = answer->recv();
    if (!connected) return fail(ErrorKind::unavailable, "the notification thread ended");
    return *connected;
}

void LibnotifyNotifications::set_response_handler(ResponseHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

void LibnotifyNotifications::set_categories(std::vector<NotificationCategory> categories) {
    std::lock_guard lock(impl_->mu);
    impl_->categories.clear();
    // std::move only casts, so c.id is still intact when it serves as the key. Of two categories
    // with the same id the later one wins.
    for (auto& c : categories) impl_->categories[c.id] = std::move(c);
}

// Returns at once; done, if given, is called on the notification thread. The job holds Impl
// weakly, so a queued post does not keep it alive.
void LibnotifyNotifications::post(NotificationRequest request, Done done) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->run([weak, request = std::move(request), done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->started) {
            if (done) done(fail(ErrorKind::unavailable, "not connected to a notification server"));
            return;
        }
        NotificationCategory category;
        {
            std::lock_guard lock(self->mu);
            // An unknown category leaves the default one, and the notification is shown without
            // action buttons. Copying it lets the lock go before any call to the server.
            if (auto it = self->categories.find(request.category); it != self->categories.end())
                category = it->second;
        }
        // Keeps one live entry for each identifier. Without this, storing the new entry below
        // would overwrite the old one and lose its reference.
        self->close_live(request.identifier);
        // The summary is plain text on every server; the body is escaped
        // where the server would read markup in it.
        std::string body = request.body;
        if (self->body_markup) {
            // "a<b" becomes "a&lt;b", which such a server shows as "a<b" again.
            gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
            g_free(escaped);
        }
        NotifyNotification* n = notify_notification_new(request.title.c_str(), body.c_str(), nullptr);
        notify_notification_set_hint_string(n, "desktop-entry", paths::kBundleId);
        // Each button gets a context of its own, because libnotify frees the data of each action
        // separately.
        for (const auto& action : category.actions)
            notify_notification_add_action(
                n, action.id.c_str(), action.title.c_str(), &Impl::on_action,
                new Impl::ActionContext{self, request.identifier},
                [](gpointer data) { delete static_cast<Impl::ActionContext*>(data); });
        // Connected before showing, so no closing is missed. Signals are dispatched on this
        // thread, so on_closed cannot run until this job has returned and the entry is in live.
        auto* closed_ctx = new Impl::ActionContext{self, request.identifier};
        g_signal_connect_data(
            n, "closed", G_CALLBACK(&Impl::on_closed), closed_ctx,
            [](gpointer data, GClosure*) { delete static_cast<Impl::ActionContext*>(data); },
            GConnectFlags(0));
        GError* err = nullptr;
        if (!notify_notification_show(n, &err)) {
            std::string why = err->message;
            g_error_free(err);
            g_object_unref(n);
            if (done) done(fail(ErrorKind::unavailable, {}, std::move(why)));
            return;
        }
        gint id = 0;
        // The server assigns the id in its answer to show, so it cannot be read any earlier.
        g_object_get(n, "id", &id, nullptr);
        // The entry takes over the reference that notify_notification_new returned; the failure
        // path above released it instead.
        self->live[request.identifier] =
            Impl::Live{n, static_cast<std::uint32_t>(id), false, category.report_dismissal};
        self->save_ledger();
        if (done) done({});
    });
}

// An identifier may be known from this run or from an earlier one, so both maps are tried; unknown
// ones are ignored. The ledger is written once for the whole list.
void LibnotifyNotifications::remove(std::vector<std::string> identifiers) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->run([weak, identifiers = std::move(identifiers)] {
        auto self = weak.lock();
        if (!self || !self->started) return;
        for (const auto& id : identifiers) {
            self->close_live(id);
            self->close_earlier(id);
        }
        self->save_ledger();
    });
}

Result<NotificationSettingsStatus> LibnotifyNotifications::settings_status(std::chrono::milliseconds limit) {
    constexpr std::string_view context = "could not read the notification server's settings";
    if (!thread_.joinable()) return fail(ErrorKind::unavailable, std::string(context), start_error_);
    // The query is asynchronous on the notification thread, so a server that
    // never answers holds neither that thread nor the caller past the limit.
    auto answers = std::make_shared<Channel<StatusAnswer>>();
    std::weak_ptr<Impl> weak = impl_;
    impl_->run([weak, answers, limit] {
        if (auto self = weak.lock()) self->query_status(answers, limit);
    });
    // Only a starting value: recv_for replaces it when an answer arrives, and the other two
    // outcomes do not read it.
    StatusAnswer answer = fail(ErrorKind::internal, {});
    switch (answers->recv_for(limit, answer)) {
        case RecvStatus::ok:
            if (!answer) return fail(answer.error().within(std::string(context)));
            return answer;
        case RecvStatus::timeout:
            return fail(ErrorKind::timeout, std::string(context), "timed out waiting on channel");
        case RecvStatus::closed:
            break;
    }
    return fail(ErrorKind::unavailable, std::string(context), "channel is empty and sending half is closed");
}

// Lists what the ledger brought from an earlier run, then what this run shows. done must be
// callable, and it runs on the notification thread.
void LibnotifyNotifications::delivered(std::function<void(std::vector<std::string>)> done) {
    std::weak_ptr<Impl> weak = impl_;
    impl_->run([weak, done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::string> ids;
        for (const auto& [id, _] : self->earlier) ids.push_back(id);
        for (const auto& [id, _] : self->live) ids.push_back(id);
        done(std::move(ids));
    });
}

}  // namespace kelo::platform
