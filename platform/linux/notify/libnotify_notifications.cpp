// libnotify over the session bus, with the ledger of shown notifications.
#include "platform/linux/notify/libnotify_notifications.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/util/atomic_file.h"
#include "core/util/channel.h"
#include "core/util/log.h"
#include "core/util/paths.h"
#include "core/util/thread.h"

namespace kelo::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "kelo_platform_notify::notifications";
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 3000;

// Runs `fn` on the default main context: at once when this thread owns it,
// else queued for its loop.
void on_loop(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Identifiers are the caller's text: tabs, line ends and "%" are escaped in
// the ledger's lines.
std::string escape_field(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '%' || c < 0x20) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> unescape_field(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const std::string hex(s.substr(i + 1, 2));
        char* end = nullptr;
        const long v = std::strtol(hex.c_str(), &end, 16);
        if (end != hex.c_str() + 2) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

using StatusAnswer = std::expected<NotificationSettingsStatus, std::string>;

// GetCapabilities, blocking: the status its answer gives.
StatusAnswer query_capabilities() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_error_free(err);
        return NotificationSettingsStatus::Unbundled;
    }
    GVariant* caps = g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/Notifications", kBusName,
                                                 "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &err);
    g_object_unref(bus);
    if (!caps) {
        const bool absent = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        std::string why = err->message;
        g_error_free(err);
        if (absent) return NotificationSettingsStatus::Unbundled;
        return std::unexpected(why);
    }
    GVariantIter* iter = nullptr;
    g_variant_get(caps, "(as)", &iter);
    bool actions = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_next(iter, "&s", &cap))
        if (std::string_view(cap) == "actions") actions = true;
    g_variant_iter_free(iter);
    g_variant_unref(caps);
    return actions ? NotificationSettingsStatus::Enabled : NotificationSettingsStatus::AlertsDisabled;
}

}  // namespace

struct LibnotifyNotifications::Impl : std::enable_shared_from_this<Impl> {
    struct Live {
        NotifyNotification* notification = nullptr;  // one reference held
        std::uint32_t server_id = 0;
        bool answered = false;
        bool report_dismissal = false;
    };
    struct ActionContext {
        std::weak_ptr<Impl> impl;
        std::string identifier;
    };

    fs::path ledger;
    std::string owner;         // the server's unique bus name; set by connect
    bool body_markup = false;  // the server reads markup in bodies; set by connect

    std::mutex mu;
    ResponseHandler handler;                                              // guarded by mu
    std::map<std::string, NotificationCategory, std::less<>> categories;  // guarded by mu

    // Touched on the main context only.
    std::map<std::string, Live, std::less<>> live;
    std::map<std::string, std::uint32_t, std::less<>> earlier;  // an earlier run's, on the same server

    ~Impl() {
        for (auto& [id, l] : live) g_object_unref(l.notification);
    }

    void respond(NotificationResponse response) {
        ResponseHandler h;
        {
            std::lock_guard lock(mu);
            h = handler;
        }
        if (h) h(response);
    }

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
            if (!text || end == id.c_str() || *end != '\0' || server_id == 0 || server_id > UINT32_MAX)
                continue;
            earlier[*text] = static_cast<std::uint32_t>(server_id);
        }
    }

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
        if (auto saved = replace_file(ledger, out); !saved)
            log::warn(kLog, "could not remember the notifications shown in {}: {}", ledger.string(),
                      saved.error().reason());
    }

    static void on_action(NotifyNotification*, char* action, gpointer data) {
        auto* ctx = static_cast<ActionContext*>(data);
        auto self = ctx->impl.lock();
        if (!self) return;
        if (auto it = self->live.find(ctx->identifier); it != self->live.end()) it->second.answered = true;
        self->respond({ctx->identifier, action ? action : ""});
    }

    static void on_closed(NotifyNotification* n, gpointer data) {
        auto* ctx = static_cast<ActionContext*>(data);
        auto self = ctx->impl.lock();
        if (!self) return;
        auto it = self->live.find(ctx->identifier);
        if (it == self->live.end() || it->second.notification != n) return;
        const Live gone = it->second;
        self->live.erase(it);
        self->save_ledger();
        const bool dismissed = notify_notification_get_closed_reason(n) == NOTIFY_CLOSED_REASON_DISMISSED;
        if (dismissed && !gone.answered && gone.report_dismissal)
            self->respond({ctx->identifier, std::string(kDismissAction)});
        g_object_unref(gone.notification);
    }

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
}

LibnotifyNotifications::~LibnotifyNotifications() = default;

fs::path LibnotifyNotifications::default_ledger() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/')
        return fs::path(run) / paths::kBundleId / "notifications";
    return paths::data_dir() / "notifications";
}

std::expected<void, std::string> LibnotifyNotifications::connect() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::string why = std::string("no session bus: ") + err->message;
        g_error_free(err);
        return std::unexpected(why);
    }
    // Asking the server who it is also starts one the bus can activate.
    GVariant* info = g_dbus_connection_call_sync(bus, kBusName, "/org/freedesktop/Notifications", kBusName,
                                                 "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!info) {
        std::string why = err->message;
        g_error_free(err);
        g_object_unref(bus);
        return std::unexpected(why);
    }
    const gchar *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol_version = nullptr;
    g_variant_get(info, "(&s&s&s&s)", &name, &vendor, &version, &protocol_version);
    log::debug(kLog, "notification server {} {} ({})", name, version, vendor);
    g_variant_unref(info);
    GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!owner) {
        std::string why = err->message;
        g_error_free(err);
        g_object_unref(bus);
        return std::unexpected(why);
    }
    const gchar* unique = nullptr;
    g_variant_get(owner, "(&s)", &unique);
    impl_->owner = unique;
    g_variant_unref(owner);
    // A server that reads markup in bodies would read a name's "<" or "&".
    if (GVariant* caps = g_dbus_connection_call_sync(
            bus, kBusName, "/org/freedesktop/Notifications", kBusName, "GetCapabilities", nullptr,
            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr)) {
        GVariantIter* iter = nullptr;
        g_variant_get(caps, "(as)", &iter);
        const gchar* cap = nullptr;
        while (g_variant_iter_next(iter, "&s", &cap))
            if (std::string_view(cap) == "body-markup") impl_->body_markup = true;
        g_variant_iter_free(iter);
        g_variant_unref(caps);
    }
    g_object_unref(bus);
    if (!notify_is_initted() && !notify_init("kelo"))
        return std::unexpected(std::string("libnotify did not start"));
    impl_->load_ledger();
    return {};
}

void LibnotifyNotifications::set_response_handler(ResponseHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

void LibnotifyNotifications::set_categories(std::vector<NotificationCategory> categories) {
    std::lock_guard lock(impl_->mu);
    impl_->categories.clear();
    for (auto& c : categories) impl_->categories[c.id] = std::move(c);
}

void LibnotifyNotifications::post(NotificationRequest request, Done done) {
    std::weak_ptr<Impl> weak = impl_;
    on_loop([weak, request = std::move(request), done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        NotificationCategory category;
        {
            std::lock_guard lock(self->mu);
            if (auto it = self->categories.find(request.category); it != self->categories.end())
                category = it->second;
        }
        self->close_live(request.identifier);
        // The summary is plain text on every server; the body is escaped
        // where the server would read markup in it.
        std::string body = request.body;
        if (self->body_markup) {
            gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            body = escaped;
            g_free(escaped);
        }
        NotifyNotification* n = notify_notification_new(request.title.c_str(), body.c_str(), nullptr);
        notify_notification_set_hint_string(n, "desktop-entry", paths::kBundleId);
        for (const auto& action : category.actions)
            notify_notification_add_action(
                n, action.id.c_str(), action.title.c_str(), &Impl::on_action,
                new Impl::ActionContext{self, request.identifier},
                [](gpointer data) { delete static_cast<Impl::ActionContext*>(data); });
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
            if (done) done(std::unexpected(why));
            return;
        }
        gint id = 0;
        g_object_get(n, "id", &id, nullptr);
        self->live[request.identifier] =
            Impl::Live{n, static_cast<std::uint32_t>(id), false, category.report_dismissal};
        self->save_ledger();
        if (done) done({});
    });
}

void LibnotifyNotifications::remove(std::vector<std::string> identifiers) {
    std::weak_ptr<Impl> weak = impl_;
    on_loop([weak, identifiers = std::move(identifiers)] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& id : identifiers) {
            self->close_live(id);
            self->close_earlier(id);
        }
        self->save_ledger();
    });
}

std::expected<NotificationSettingsStatus, std::string> LibnotifyNotifications::settings_status(
    std::chrono::milliseconds limit) {
    constexpr std::string_view prefix = "could not read the notification server's settings: ";
    // The query runs on a thread of its own, so a server that never answers
    // holds that thread, not the caller, past the limit.
    auto answers = std::make_shared<Channel<StatusAnswer>>();
    auto thread = spawn_named_thread("kelo-notify-query", [answers] {
        answers->send(query_capabilities());
        answers->close();
    });
    if (!thread) return std::unexpected(std::string(prefix) + thread.error().display());
    thread->detach();
    StatusAnswer answer = std::unexpected(std::string());
    switch (answers->recv_for(limit, answer)) {
        case RecvStatus::ok:
            if (!answer) return std::unexpected(std::string(prefix) + answer.error());
            return answer;
        case RecvStatus::timeout:
            return std::unexpected(std::string(prefix) + "timed out waiting on channel");
        case RecvStatus::closed:
            break;
    }
    return std::unexpected(std::string(prefix) + "channel is empty and sending half is closed");
}

void LibnotifyNotifications::delivered(std::function<void(std::vector<std::string>)> done) {
    std::weak_ptr<Impl> weak = impl_;
    on_loop([weak, done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::string> ids;
        for (const auto& [id, _] : self->earlier) ids.push_back(id);
        for (const auto& [id, _] : self->live) ids.push_back(id);
        done(std::move(ids));
    });
}

}  // namespace kelo::platform
