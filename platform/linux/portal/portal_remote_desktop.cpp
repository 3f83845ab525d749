#include "platform/linux/portal/portal_remote_desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>

#include "core/util/atomic_file.h"
#include "core/util/log.h"
#include "core/util/thread.h"
#include "platform/linux/pipe_io.h"
#include "platform/linux/portal/portal_request.h"

namespace kelo::platform {
namespace {

constexpr std::string_view kTarget = "kelo_platform_portal::keyboard";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";
// The device types of SelectDevices: the keyboard alone.
constexpr guint32 kKeyboard = 1;
// persist_mode: until the user revokes it.
constexpr guint32 kPersistUntilRevoked = 2;
// X keysyms of the paste keystroke: layout-independent, unlike keycodes.
constexpr gint32 kControlL = 0xffe3;
constexpr gint32 kLowerV = 0x0076;

std::string read_token(const std::filesystem::path& file) {
    if (file.empty()) return {};
    std::ifstream in(file);
    std::string token;
    std::getline(in, token);
    return token;
}

// The descriptor of a "(h)" answer, made non-blocking; -1 without one.
int answered_fd(GVariant* reply, GUnixFDList* fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds)) return -1;
    const int fd = g_unix_fd_list_get(fds, index, nullptr);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

GVariant* options_with_token(const std::string& token) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&b);
}

}  // namespace

struct PortalRemoteDesktop::State {
    RemoteDesktopOptions options;

    mutable std::mutex mu;
    mutable std::condition_variable changed;
    KeyboardConsent consent = KeyboardConsent::none;  // guarded by mu
    std::optional<std::string> problem;               // guarded by mu
    bool gone = false;                                // guarded by mu

    // The clipboard: asked for, and the portal has one (set before the thread starts).
    bool clipboard_offered = false;
    bool clipboard_enabled = false;                     // guarded by mu
    std::string clipboard_session;                      // guarded by mu
    std::optional<std::vector<std::string>> selection;  // guarded by mu; none: not told yet
    // What kelo's latest offer holds, until another client takes the
    // clipboard or the session ends.
    std::shared_ptr<const ClipboardContents> served;  // guarded by mu
    std::uint64_t servings = 0;                       // guarded by mu; kelo's offers so far
    // Kelo's offers the desktop has not yet told back as kelo's own. News of
    // another client's copy that comes while one is pending tells of a copy
    // made before that offer: kelo's offer replaced it, so it is no change
    // of hands and the offer keeps its bytes.
    std::uint64_t unechoed = 0;  // guarded by mu
    // News of other clients' copies that came after kelo's last echoed
    // offer and was not counted for a pending one.
    std::uint64_t held_back = 0;  // guarded by mu
    std::atomic<std::uint64_t> changes{0};

    // The portal thread's own.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* conn = nullptr;
    std::string session;
    guint closed_sub = 0, owner_sub = 0, selection_sub = 0, transfer_sub = 0;
    NamedThread thread;

    ~State() {
        if (conn) {
            for (guint sub : {closed_sub, owner_sub, selection_sub, transfer_sub})
                if (sub) g_dbus_connection_signal_unsubscribe(conn, sub);
            g_object_unref(conn);
        }
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }

    bool portal_gone() const {
        std::lock_guard lock(mu);
        return gone;
    }

    // `drop`: the clipboard goes with the keyboard, in the same step.
    void set(KeyboardConsent to, std::optional<std::string> why, bool drop = false) {
        if (why) log::warn(kTarget, "typing through the desktop's portal: {}", *why);
        std::lock_guard lock(mu);
        if (drop) drop_clipboard_locked();
        consent = to;
        problem = std::move(why);
        changed.notify_all();
    }

    // Runs `job` on the portal thread.
    void post(std::function<void()> job) {
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(job)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    void end_session() {
        for (guint* sub : {&closed_sub, &selection_sub, &transfer_sub}) {
            if (*sub) g_dbus_connection_signal_unsubscribe(conn, *sub);
            *sub = 0;
        }
        drop_clipboard();
        portal::close_session(conn, session, options.answer);
        session.clear();
    }

    void drop_clipboard() {
        std::lock_guard lock(mu);
        drop_clipboard_locked();
    }
    void drop_clipboard_locked() {
        clipboard_enabled = false;
        clipboard_session.clear();
        selection.reset();
        served.reset();
        unechoed = 0;
        held_back = 0;
    }

    // The portal thread: the clipboard's signals (each names its session).
    void watch_clipboard() {
        selection_sub = g_dbus_connection_signal_subscribe(
            conn, portal::kName, kClipboard, "SelectionOwnerChanged", portal::kPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::on_selection, this, nullptr);
        transfer_sub = g_dbus_connection_signal_subscribe(
            conn, portal::kName, kClipboard, "SelectionTransfer", portal::kPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::on_transfer, this, nullptr);
    }

    // What the clipboard holds now, and whether it changed hands.
    static void on_selection(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa{sv})"))) return;
        const gchar* session = nullptr;
        GVariant* options = nullptr;
        g_variant_get(params, "(&o@a{sv})", &session, &options);
        if (self->session != session) {
            g_variant_unref(options);
            return;
        }
        std::vector<std::string> types;
        if (GVariant* list = g_variant_lookup_value(options, "mime_types", G_VARIANT_TYPE_STRING_ARRAY)) {
            gsize n = 0;
            const gchar** names = g_variant_get_strv(list, &n);
            for (gsize i = 0; i < n; ++i) types.emplace_back(names[i]);
            g_free(names);
            g_variant_unref(list);
        }
        gboolean ours = FALSE;
        g_variant_lookup(options, "session_is_owner", "b", &ours);
        g_variant_unref(options);
        std::lock_guard lock(self->mu);
        self->selection = std::move(types);
        // Kelo's own serving was counted when it was asked for.
        if (ours) {
            // News held back before it told of copies that offer replaced.
            if (self->unechoed > 0) --self->unechoed;
            self->held_back = 0;
            return;
        }
        if (self->unechoed > 0) {
            ++self->held_back;
            return;
        }
        self->served.reset();
        self->changes.fetch_add(1, std::memory_order_acq_rel);
    }

    // A client pastes what kelo serves: the bytes of one type go through the
    // descriptor SelectionWrite answers, and SelectionWriteDone tells how it went.
    static void on_transfer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GVariant* params, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osu)"))) return;
        const gchar *session = nullptr, *type = nullptr;
        guint32 serial = 0;
        g_variant_get(params, "(&o&su)", &session, &type, &serial);
        if (self->session != session) return;
        std::shared_ptr<const ClipboardContents> served;
        {
            std::lock_guard lock(self->mu);
            served = self->served;
        }
        const std::string* bytes = nullptr;
        if (served)
            for (const auto& [t, b] : *served)
                if (t == type) {
                    bytes = &b;
                    break;
                }
        const int limit = static_cast<int>(self->options.answer.count());
        bool sent = false;
        if (bytes) {
            GUnixFDList* fds = nullptr;
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
                self->conn, portal::kName, portal::kPath, kClipboard, "SelectionWrite",
                g_variant_new("(ou)", session, serial), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, limit,
                nullptr, &fds, nullptr, &error);
            if (reply) {
                const int fd = answered_fd(reply, fds);
                if (fd >= 0) {
                    sent = write_all(fd, *bytes, self->options.answer);
                    ::close(fd);
                }
                g_variant_unref(reply);
            } else {
                log::warn(kTarget, "the desktop's portal gave no descriptor for the clipboard: {}",
                          portal::take_error(error));
            }
            if (fds) g_object_unref(fds);
        }
        GVariant* done = g_dbus_connection_call_sync(
            self->conn, portal::kName, portal::kPath, kClipboard, "SelectionWriteDone",
            g_variant_new("(oub)", session, serial, sent ? TRUE : FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE,
            limit, nullptr, nullptr);
        if (done) g_variant_unref(done);
    }

    Result<GVariant*> request(const char* method, GVariant* args, const std::string& token,
                              std::chrono::milliseconds limit, bool* refused = nullptr) {
        return portal::request(
            conn, context, kInterface, method, args, token, options.answer, limit,
            [this] { return portal_gone(); }, refused);
    }

    // The portal thread: a session with the keyboard, restored with the kept
    // token when there is one. The desktop may show its dialog during Start.
    void connect(bool asked) {
        static std::atomic<unsigned> counter{0};
        const std::string n = std::to_string(++counter);
        const std::string kept = read_token(options.token_file);
        end_session();
        // `refused`: the desktop said no to the session (a slow or lost
        // answer is no refusal).
        auto failed = [&](const std::string& why, bool refused = false) {
            end_session();
            // A kept token the desktop no longer honours is dropped, so that
            // the next start does not ask in the middle of the user's work.
            if (!kept.empty() && refused && !portal_gone()) std::filesystem::remove(options.token_file);
            set(KeyboardConsent::refused, why);
        };

        GVariantBuilder create;
        g_variant_builder_init(&create, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&create, "{sv}", "handle_token", g_variant_new_string(("kelo_rd" + n).c_str()));
        g_variant_builder_add(&create, "{sv}", "session_handle_token",
                              g_variant_new_string(("kelo_rd_session" + n).c_str()));
        auto created =
            request("CreateSession", g_variant_new("(a{sv})", &create), "kelo_rd" + n, options.answer);
        if (!created) return failed(created.error().message());
        session = portal::session_handle(*created);
        g_variant_unref(*created);
        if (session.empty()) return failed("the desktop's portal answered no session");
        closed_sub = g_dbus_connection_signal_subscribe(
            conn, portal::kName, "org.freedesktop.portal.Session", "Closed", session.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &State::on_closed, this, nullptr);
        if (clipboard_offered) watch_clipboard();

        GVariantBuilder select;
        g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
        const std::string select_token = "kelo_rd_devices" + n;
        g_variant_builder_add(&select, "{sv}", "handle_token", g_variant_new_string(select_token.c_str()));
        g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(kKeyboard));
        g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (!kept.empty())
            g_variant_builder_add(&select, "{sv}", "restore_token", g_variant_new_string(kept.c_str()));
        auto selected = request("SelectDevices", g_variant_new("(oa{sv})", session.c_str(), &select),
                                select_token, options.answer);
        if (!selected) return failed(selected.error().message());
        g_variant_unref(*selected);

        if (clipboard_offered) {
            // The same session, so that the desktop asks once for both.
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                conn, portal::kName, portal::kPath, kClipboard, "RequestClipboard",
                g_variant_new("(oa{sv})", session.c_str(), &none), nullptr, G_DBUS_CALL_FLAGS_NONE,
                static_cast<int>(options.answer.count()), nullptr, &error);
            if (!reply) return failed("RequestClipboard failed: " + portal::take_error(error));
            g_variant_unref(reply);
        }

        const std::string start_token = "kelo_rd_start" + n;
        bool refused = false;
        auto started = request(
            "Start", g_variant_new("(os@a{sv})", session.c_str(), "", options_with_token(start_token)),
            start_token, options.consent_answer, &refused);
        if (!started) return failed(started.error().message(), refused);
        guint32 devices = 0;
        g_variant_lookup(*started, "devices", "u", &devices);
        gboolean clipboard = FALSE;
        g_variant_lookup(*started, "clipboard_enabled", "b", &clipboard);
        const gchar* token = nullptr;
        std::string fresh;
        if (g_variant_lookup(*started, "restore_token", "&s", &token) && token) fresh = token;
        g_variant_unref(*started);
        if (!(devices & kKeyboard)) return failed("the desktop did not give kelo its keyboard", true);
        // Without the clipboard the keystroke would paste whatever the user copied last.
        if (clipboard_offered && !clipboard)
            return failed("the desktop did not let kelo use its clipboard", true);
        if (!fresh.empty() && !options.token_file.empty()) {
            if (auto saved = replace_file(options.token_file, fresh); !saved) {
                log::warn(kTarget, "could not keep the desktop's permission to type: {}",
                          saved.error().message());
            } else {
                // A file that was already there keeps its own mode through the
                // replace: the token is the user's permission, for them alone.
                std::error_code ec;
                std::filesystem::permissions(
                    options.token_file,
                    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                    std::filesystem::perm_options::replace, ec);
            }
        }
        if (clipboard_offered) {
            std::lock_guard lock(mu);
            clipboard_enabled = true;
            clipboard_session = session;
        }
        log::info(kTarget, "the desktop lets kelo type{}{}",
                  clipboard_offered ? " and use its clipboard" : "", asked ? "" : " (kept from before)");
        set(KeyboardConsent::ready, std::nullopt);
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer data) {
        auto* self = static_cast<State*>(data);
        self->session.clear();
        self->set(KeyboardConsent::none,
                  "the desktop ended kelo's keyboard session; allow typing again in Settings › Dictation",
                  true);
    }

    static void on_owner(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* params, gpointer data) {
        auto* self = static_cast<State*>(data);
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (std::string_view(name) != portal::kName || (new_owner && *new_owner)) return;
        {
            std::lock_guard lock(self->mu);
            if (self->gone) return;
            self->gone = true;
        }
        self->session.clear();
        self->set(KeyboardConsent::refused,
                  "the desktop's portal left the session bus; kelo cannot type until kelo starts again",
                  true);
    }

    // The portal thread: Ctrl+V as four key events.
    Result<void> type_paste() {
        if (session.empty())
            return fail(ErrorKind::unavailable, "kelo has no keyboard session with the desktop");
        const std::pair<gint32, guint32> events[] = {
            {kControlL, 1}, {kLowerV, 1}, {kLowerV, 0}, {kControlL, 0}};
        std::optional<std::string> failure;
        for (const auto& [keysym, pressed] : events) {
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                conn, portal::kName, portal::kPath, kInterface, "NotifyKeyboardKeysym",
                g_variant_new("(oa{sv}iu)", session.c_str(), &none, keysym, pressed), nullptr,
                G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options.answer.count()), nullptr, &error);
            if (reply) {
                g_variant_unref(reply);
            } else if (!failure) {
                // The keys already down are still let go.
                failure = "the desktop did not take the key press: " + portal::take_error(error);
            } else {
                g_error_free(error);
            }
        }
        if (failure) return fail(ErrorKind::io, *failure);
        return {};
    }
};

bool PortalRemoteDesktop::available(const RemoteDesktopOptions& options) {
    return portal::has_interface(options.bus_address, kInterface, options.answer);
}

Result<std::unique_ptr<PortalRemoteDesktop>> PortalRemoteDesktop::start(RemoteDesktopOptions options) {
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->context = g_main_context_new();
    state->loop = g_main_loop_new(state->context, FALSE);
    // The connection dispatches its signals to the thread-default context it is made on.
    g_main_context_push_thread_default(state->context);
    std::string why;
    state->conn = portal::open_bus(state->options.bus_address, why);
    if (state->conn)
        state->owner_sub = g_dbus_connection_signal_subscribe(
            state->conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", portal::kName, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_owner, state.get(),
            nullptr);
    g_main_context_pop_thread_default(state->context);
    if (!state->conn)
        return fail(ErrorKind::unavailable, "the desktop's remote-desktop portal is out of reach", why);
    state->clipboard_offered =
        state->options.clipboard && portal::interface_version(state->conn, kClipboard, state->options.answer);

    State* raw = state.get();
    auto thread = spawn_named_thread("kelo-remotedesk", [raw] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        raw->end_session();
        g_main_context_pop_thread_default(raw->context);
    });
    if (!thread) return fail(ErrorKind::unavailable, thread.error().message());
    state->thread = std::move(*thread);
    if (!read_token(state->options.token_file).empty()) {
        state->set(KeyboardConsent::asking, std::nullopt);
        raw->post([raw] { raw->connect(false); });
    }
    return std::unique_ptr<PortalRemoteDesktop>(new PortalRemoteDesktop(std::move(state)));
}

PortalRemoteDesktop::~PortalRemoteDesktop() {
    g_main_loop_quit(state_->loop);
    g_main_context_wakeup(state_->context);
    if (state_->thread.joinable()) state_->thread.join();
}

void PortalRemoteDesktop::ask() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->consent == KeyboardConsent::ready || state_->consent == KeyboardConsent::asking) return;
        if (state_->gone) return;
        state_->consent = KeyboardConsent::asking;
        state_->problem.reset();
    }
    State* raw = state_.get();
    raw->post([raw] { raw->connect(true); });
}

KeyboardConsent PortalRemoteDesktop::consent() const {
    std::lock_guard lock(state_->mu);
    return state_->consent;
}

bool PortalRemoteDesktop::settle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->consent != KeyboardConsent::asking; });
}

std::optional<std::string> PortalRemoteDesktop::unavailable() const {
    std::lock_guard lock(state_->mu);
    switch (state_->consent) {
        case KeyboardConsent::ready:
            return std::nullopt;
        case KeyboardConsent::asking:
            return "the desktop is still asking whether kelo may press keys";
        case KeyboardConsent::none:
        case KeyboardConsent::refused:
            break;
    }
    if (state_->problem) return state_->problem;
    if (state_->clipboard_offered)
        return "kelo has not been allowed to press keys and borrow the clipboard on this desktop yet: allow it in "
               "Settings › Dictation";
    return "kelo has not been allowed to press keys on this desktop yet: allow it in Settings › Dictation";
}

std::optional<std::string> PortalRemoteDesktop::trouble() const {
    std::lock_guard lock(state_->mu);
    if (state_->consent == KeyboardConsent::ready || state_->consent == KeyboardConsent::asking)
        return std::nullopt;
    return state_->problem;
}

Result<void> PortalRemoteDesktop::press_paste() {
    if (auto why = unavailable()) return fail(ErrorKind::unavailable, *why);
    struct Outcome {
        std::mutex mu;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;  // the caller stopped waiting and copied the take
        Result<void> result;
    };
    auto outcome = std::make_shared<Outcome>();
    State* raw = state_.get();
    raw->post([raw, outcome] {
        {
            // A Ctrl+V sent after the caller gave up would land in whatever
            // window has the focus by then.
            std::lock_guard lock(outcome->mu);
            if (outcome->abandoned) return;
        }
        Result<void> r = raw->type_paste();
        std::lock_guard lock(outcome->mu);
        outcome->result = std::move(r);
        outcome->done = true;
        outcome->done_cv.notify_all();
    });
    std::unique_lock lock(outcome->mu);
    // Four calls, each bounded by `answer`.
    if (!outcome->done_cv.wait_for(lock, state_->options.answer * 4 + std::chrono::milliseconds(500),
                                   [&] { return outcome->done; })) {
        outcome->abandoned = true;
        return fail(ErrorKind::timeout, "the desktop's portal did not take the paste keystroke in time");
    }
    return outcome->result;
}

bool PortalRemoteDesktop::offers_clipboard() const {
    return state_->clipboard_offered;
}

std::optional<std::string> PortalRemoteDesktop::clipboard_unavailable() const {
    if (!state_->clipboard_offered) return "the desktop's portal offers kelo no clipboard";
    {
        std::lock_guard lock(state_->mu);
        if (state_->clipboard_enabled) return std::nullopt;
    }
    return unavailable().value_or("the desktop has not let kelo use its clipboard");
}

std::uint64_t PortalRemoteDesktop::clipboard_changes() const {
    return state_->changes.load(std::memory_order_acquire);
}

std::optional<std::vector<std::string>> PortalRemoteDesktop::clipboard_types() {
    std::lock_guard lock(state_->mu);
    if (!state_->clipboard_enabled) return std::nullopt;
    return state_->selection;
}

std::optional<std::string> PortalRemoteDesktop::read_clipboard(const std::string& type,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               std::size_t limit) {
    std::string session;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->clipboard_enabled) return std::nullopt;
        session = state_->clipboard_session;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        state_->conn, portal::kName, portal::kPath, kClipboard, "SelectionRead",
        g_variant_new("(os)", session.c_str(), type.c_str()), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::min(left, state_->options.answer).count()), nullptr, &fds, nullptr, &error);
    if (!reply) {
        log::warn(kTarget, "the desktop's portal did not read its clipboard: {}", portal::take_error(error));
        return std::nullopt;
    }
    const int fd = answered_fd(reply, fds);
    g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    if (fd < 0) return std::nullopt;
    auto bytes = read_all(fd, deadline, state_->options.answer, limit);
    ::close(fd);
    return bytes;
}

std::optional<std::uint64_t> PortalRemoteDesktop::serve_clipboard(
    std::shared_ptr<const ClipboardContents> contents) {
    std::string session;
    std::uint64_t count = 0, serving = 0;
    std::shared_ptr<const ClipboardContents> previous;
    {
        // The bytes are there before the desktop can ask for them.
        std::lock_guard lock(state_->mu);
        if (!state_->clipboard_enabled) return std::nullopt;
        session = state_->clipboard_session;
        previous = std::exchange(state_->served, contents);
        serving = ++state_->servings;
        ++state_->unechoed;
        count = state_->changes.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE_STRING_ARRAY);
    if (contents)
        for (const auto& [type, bytes] : *contents) g_variant_builder_add(&types, "s", type.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_builder_end(&types));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        state_->conn, portal::kName, portal::kPath, kClipboard, "SetSelection",
        g_variant_new("(oa{sv})", session.c_str(), &options), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(state_->options.answer.count()), nullptr, &error);
    if (!reply) {
        log::warn(kTarget, "the desktop's portal did not take kelo's clipboard: {}",
                  portal::take_error(error));
        // The desktop still offers what kelo served before: keep serving it
        // unless kelo offered again since or the session went. Take back the
        // change that did not happen, unless a client took the clipboard
        // meanwhile: then the count moves on (a reader that saw it may not see
        // it come back to a value it already knew).
        std::lock_guard lock(state_->mu);
        if (state_->clipboard_enabled && state_->clipboard_session == session) {
            // No echo comes for an offer the desktop did not take: with none
            // pending, news held back for it told of real changes of hands.
            if (state_->unechoed > 0) --state_->unechoed;
            if (state_->unechoed == 0 && std::exchange(state_->held_back, 0) > 0) {
                state_->served.reset();
                return std::nullopt;
            }
            if (state_->servings == serving) state_->served = std::move(previous);
        }
        std::uint64_t expected = count;
        state_->changes.compare_exchange_strong(expected, count - 1, std::memory_order_acq_rel);
        return std::nullopt;
    }
    g_variant_unref(reply);
    return count;
}

}  // namespace kelo::platform
