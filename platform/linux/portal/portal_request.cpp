/*
 * Carries out one portal request from start to finish and offers the small bus helpers around it.
 * `request` computes the Request's object path from the connection's name and the caller's token,
 * subscribes to its Response, makes the call, then turns the caller's main context until
 * `on_response` fills an `Answer` on the stack, time runs out or `gone` is true. The signal is
 * delivered through the main context that is the thread's default when subscribing, so the caller
 * must have made `context` that default. Replies and errors are freed here, while a connection
 * from `open_bus` and the results of `request` pass to the caller.
 */
#include "platform/linux/portal/portal_request.h"

namespace kelo::platform::portal {
namespace {

// ":1.42" becomes "1_42", as the portal names request objects.
std::string sender_part(const char* unique_name) {
    // A connection without a unique name gives an empty part instead of building a string from
    // null.
    std::string s = unique_name ? unique_name : "";
    if (!s.empty() && s.front() == ':') s.erase(0, 1);
    for (char& c : s)
        if (c == '.') c = '_';
    return s;
}

// The portal's answer to a request: the Response signal's code and results.
struct Answer {
    // `code` starts at a non-zero value, so an unanswered Answer never reads as success; `results`
    // is set only together with `done`.
    bool done = false;
    guint32 code = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* a = static_cast<Answer*>(data);
    // Only the first Response counts: a second one would overwrite `results` and leak the
    // reference already held.
    if (a->done) return;
    a->done = true;
    // "@a{sv}" hands out a new reference to the dictionary, which `request` must release or pass
    // on.
    g_variant_get(params, "(u@a{sv})", &a->code, &a->results);
}

}  // namespace

// For the connection ":1.42" and the token "t1" this gives
// "/org/freedesktop/portal/desktop/request/1_42/t1". It is computed rather than read from the
// reply, so that it is known before the call is made.
std::string request_path(GDBusConnection* conn, const std::string& token) {
    return std::string(kPath) + "/request/" + sender_part(g_dbus_connection_get_unique_name(conn)) + "/" +
           token;
}

// The text is copied before the error is freed, because the message belongs to the error.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

GDBusConnection* open_bus(const std::string& address, std::string& why) {
    GError* error = nullptr;
    gchar* found = nullptr;
    if (address.empty()) {
        found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!found) {
            why = "no session bus: " + take_error(error);
            return nullptr;
        }
    }
    // Opens a connection of its own, not the process's shared one, so the caller holds the only
    // reference to release. The message-bus flag makes GLib say Hello to the bus, which assigns
    // the unique name `request_path` needs.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        found ? found : address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(found);
    if (!conn) {
        why = "connect to the session bus: " + take_error(error);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    return conn;
}

std::optional<unsigned> interface_version(GDBusConnection* conn, const char* interface,
                                          std::chrono::milliseconds answer) {
    // Any failure, a timeout included, comes back as none: callers cannot tell a slow portal from
    // one without the interface.
    GVariant* reply = g_dbus_connection_call_sync(conn, kName, kPath, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", interface, "version"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(answer.count()), nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // An answer of an unexpected type leaves version 0, which still counts as having the interface
    // in `has_interface`.
    std::optional<unsigned> version = 0;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) version = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return version;
}

bool has_interface(const std::string& bus_address, const char* interface, std::chrono::milliseconds answer) {
    std::string why;
    GDBusConnection* conn = open_bus(bus_address, why);
    if (!conn) return false;
    const bool ok = interface_version(conn, interface, answer).has_value();
    g_object_unref(conn);
    return ok;
}

Result<GVariant*> request(GDBusConnection* conn, GMainContext* context, const char* interface,
                          const char* method, GVariant* args, const std::string& token,
                          std::chrono::milliseconds call_limit, std::chrono::milliseconds limit,
                          const std::function<bool()>& gone, bool* refused) {
    if (refused) *refused = false;
    const std::string path = request_path(conn, token);
    Answer answer;
    // Subscribed before the call, since the portal may send the Response right behind the method's
    // reply and a later subscription would miss it.
    const guint sub = g_dbus_connection_signal_subscribe(
        conn, kName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, kName, kPath, interface, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<int>(call_limit.count()), nullptr, &error);
    // No Response is waited for when the call itself fails. The subscription must still go first,
    // because it points at `answer` on this stack.
    if (!reply) {
        g_dbus_connection_signal_unsubscribe(conn, sub);
        return fail(ErrorKind::unavailable, std::string(method) + " failed", take_error(error));
    }
    // The reply only confirms that the portal took the request; the outcome comes with the signal.
    g_variant_unref(reply);
    bool late = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    // The iteration below blocks until some source is dispatched, so this timer is also what wakes
    // it when nothing else happens. `gone` is looked at only between dispatches, so whatever turns
    // it true has to wake `context` too.
    g_source_attach(timer, context);
    while (!answer.done && !late && !gone()) g_main_context_iteration(context, TRUE);
    // Timer and subscription hold pointers to `late` and `answer`, so both are removed before any
    // return.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(conn, sub);
    // An answer that did arrive wins, even if the timer fired or the portal left in the same turn.
    if (!answer.done) {
        if (gone()) return fail(ErrorKind::unavailable, "the desktop's portal left the session bus");
        // The limit is told in whole seconds: 120000 ms reads as "120 s".
        return fail(ErrorKind::timeout, std::string("the desktop's portal did not answer ") + method +
                                            " within " + std::to_string(limit.count() / 1000) + " s");
    }
    // Code 0 is success, 1 a cancel by the user; any other code is also treated as a refusal.
    // `refused` is set here alone, so a timeout or a vanished portal leaves it false.
    if (answer.code != 0) {
        if (answer.results) g_variant_unref(answer.results);
        if (refused) *refused = true;
        return fail(ErrorKind::permission_denied, std::string("the desktop refused ") + method +
                                                      (answer.code == 1 ? " (the user cancelled it)" : ""));
    }
    return answer.results;
}

void close_session(GDBusConnection* conn, const std::string& handle, std::chrono::milliseconds limit) {
    if (handle.empty()) return;
    // The result does not matter to the caller: a session that is already gone just makes the call
    // fail, within `limit`.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, kName, handle.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, nullptr);
    if (reply) g_variant_unref(reply);
}

std::string session_handle(GVariant* results) {
    const gchar* handle = nullptr;
    // A lookup fails on a type mismatch, so the object path is tried after the string. Both give a
    // pointer into `results`, copied into the returned string before the caller frees the variant.
    if (g_variant_lookup(results, "session_handle", "&s", &handle) ||
        g_variant_lookup(results, "session_handle", "&o", &handle))
        return handle;
    return {};
}

}  // namespace kelo::platform::portal
