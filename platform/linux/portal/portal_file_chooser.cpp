// OpenFile and SaveFile through the portal, with GDBus.
#include "platform/linux/portal/portal_file_chooser.h"

#include <gio/gio.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <memory>

#include "platform/linux/portal/portal_request.h"

namespace kelo::platform {
namespace {

using portal::kName;
using portal::kPath;
using portal::take_error;
// The interface that ask calls and whose version available looks up.
constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";

// A private connection whose signals are dispatched in `context`.
struct Bus {
    // Made the thread's default by connect and popped by the destructor, so a Bus must be
    // destroyed on the thread that created it.
    GMainContext* context = nullptr;
    GDBusConnection* conn = nullptr;

    ~Bus() {
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (context) {
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        }
    }
};

// The context is pushed before the bus is opened, because GDBus delivers a subscription's signals
// to the context that is the thread's default when subscribing. If opening fails, the Bus
// destructor pops it again.
Result<std::unique_ptr<Bus>> connect(const std::string& address) {
    auto bus = std::make_unique<Bus>();
    bus->context = g_main_context_new();
    g_main_context_push_thread_default(bus->context);
    std::string why;
    bus->conn = portal::open_bus(address, why);
    if (!bus->conn) return fail(ErrorKind::unavailable, std::move(why));
    return bus;
}

// What the Response signal (or the portal's disappearance) leaves behind.
struct Waiting {
    // Ends the loop in ask. Whichever callback sets it first decides the result; later signals are
    // ignored.
    bool done = false;
    Result<std::optional<std::string>> result = std::optional<std::string>();
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer user_data) {
    auto* w = static_cast<Waiting*>(user_data);
    // The type is checked first because g_variant_get needs a value that matches its format.
    if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 response = 0;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &response, &results);
    w->done = true;
    // 0 is a choice, 1 is the user's cancelling, which is an empty result and not an error, and
    // other codes are a failure. Only the first URI is taken, as a URI and not as a path.
    if (response == 0) {
        const gchar** uris = nullptr;
        if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris && uris[0])
            w->result = std::optional<std::string>(uris[0]);
        else
            w->result = fail(ErrorKind::protocol, "the desktop's file chooser answered without a file");
        // Frees just the array: its strings belong to results, which is released below, and the
        // chosen one has been copied by now.
        g_free(uris);
    } else if (response == 1) {
        w->result = std::optional<std::string>();
    } else {
        w->result = fail(ErrorKind::cancelled, "the desktop's file chooser closed without an answer");
    }
    g_variant_unref(results);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer user_data) {
    auto* w = static_cast<Waiting*>(user_data);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means that the portal has left the bus and will not answer. A non-empty
    // one only says who holds the name now, so the wait goes on.
    if (w->done || !new_owner || *new_owner) return;
    w->done = true;
    w->result = fail(ErrorKind::unavailable, "the desktop's file chooser went away before answering");
}

// Calls `method` with `title` and the options `add_options` puts in beside
// the request's token, then waits for the request's answer.
FileChooser::Choice ask(const std::string& address, const char* method, const std::string& title,
                        const std::function<void(GVariantBuilder*)>& add_options) {
    // Each question has a connection of its own, closed when this function returns. The calling
    // thread is blocked until then.
    auto bus = connect(address);
    if (!bus)
        return fail(ErrorKind::unavailable, "the desktop's file chooser is out of reach",
                    bus.error().message());
    GDBusConnection* conn = (*bus)->conn;

    static std::atomic<unsigned> counter{0};
    // The counter gives each request in the process a token of its own ("kelo1", "kelo2"), so that
    // the object path made from it does not match another dialog's answer.
    const std::string token = "kelo" + std::to_string(++counter);
    std::string request = portal::request_path(conn, token);

    // Both callbacks write here through a pointer to this stack variable. They run only while this
    // thread iterates the context below, so no lock is needed, and both are unsubscribed before
    // returning.
    Waiting waiting;
    // Subscribed before the call, so an answer that comes at once is not missed.
    guint response_sub = g_dbus_connection_signal_subscribe(
        conn, kName, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr);
    guint owner_sub = g_dbus_connection_signal_subscribe(
        conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kName, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &waiting, nullptr);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    add_options(&options);
    GError* error = nullptr;
    // Waits only for the request's handle, with GDBus's default timeout. The user's answer comes
    // later as the Response signal. The call also consumes the options builder.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, kName, kPath, kChooser, method, g_variant_new("(ssa{sv})", "", title.c_str(), &options),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    FileChooser::Choice result = std::optional<std::string>();
    if (!reply) {
        result = fail(ErrorKind::unavailable, "the desktop's file chooser refused", take_error(error));
    } else {
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        if (handle && request != handle) {
            // An older portal picks its own object path: listen there instead.
            request = handle;
            g_dbus_connection_signal_unsubscribe(conn, response_sub);
            response_sub = g_dbus_connection_signal_subscribe(
                conn, kName, "org.freedesktop.portal.Request", "Response", request.c_str(), nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiting, nullptr);
        }
        g_variant_unref(reply);
        // No time limit, as the user may leave the dialog open for long. The wait ends with an
        // answer, the portal's going away or the closing of the bus.
        while (!waiting.done && !g_dbus_connection_is_closed(conn))
            g_main_context_iteration((*bus)->context, TRUE);
        result = waiting.done ? waiting.result
                              : fail(ErrorKind::unavailable,
                                     "the session bus closed before the file chooser answered");
    }
    g_dbus_connection_signal_unsubscribe(conn, response_sub);
    g_dbus_connection_signal_unsubscribe(conn, owner_sub);
    return result;
}

// One filter as the portal takes it: (name, [(0 = glob, pattern)]).
GVariant* filter_variant(const SaveFileRequest& request) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (const std::string& ext : request.extensions)
        g_variant_builder_add(&patterns, "(us)", 0u, extension_glob(ext).c_str());
    // The extensions must not be empty, since the first one stands in for a missing name;
    // save_file returns before calling this when there are none.
    const std::string name = request.filter_name.empty() ? request.extensions.front() : request.filter_name;
    return g_variant_new("(sa(us))", name.c_str(), &patterns);
}

}  // namespace

// Opens a connection just for this question. The chooser counts as present if its interface
// reports a version within 5 seconds.
bool PortalFileChooser::available() const {
    auto bus = connect(bus_address_);
    return bus && portal::interface_version((*bus)->conn, kChooser, std::chrono::seconds(5)).has_value();
}

// Makes a pattern that matches either case: "tar.gz" becomes "*.[tT][aA][rR].[gG][zZ]". Digits and
// dots stay as they are.
std::string extension_glob(std::string_view extension) {
    std::string glob = "*.";
    for (char c : extension) {
        // std::isalpha is undefined for negative values, which a plain char from UTF-8 text can
        // have.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            glob += '[';
            glob += static_cast<char>(std::tolower(u));
            glob += static_cast<char>(std::toupper(u));
            glob += ']';
        } else if (c == '*' || c == '?' || c == '[') {
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

FileChooser::Choice PortalFileChooser::choose_file(const std::string& title) {
    return ask(bus_address_, "OpenFile", title, [](GVariantBuilder* options) {
        g_variant_builder_add(options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        g_variant_builder_add(options, "{sv}", "directory", g_variant_new_boolean(FALSE));
    });
}

// The same portal method as choose_file; only the "directory" option turns it into a folder
// dialog.
FileChooser::Choice PortalFileChooser::choose_folder(const std::string& title) {
    return ask(bus_address_, "OpenFile", title, [](GVariantBuilder* options) {
        g_variant_builder_add(options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        g_variant_builder_add(options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    });
}

FileChooser::Choice PortalFileChooser::save_file(const SaveFileRequest& request) {
    return ask(bus_address_, "SaveFile", request.title, [&](GVariantBuilder* options) {
        if (!request.suggested_name.empty())
            g_variant_builder_add(options, "{sv}", "current_name",
                                  g_variant_new_string(request.suggested_name.c_str()));
        // Without extensions no filter is sent, which also keeps filter_variant from reading an
        // empty list.
        if (request.extensions.empty()) return;
        // The filter is used twice, in the list and as the current one. A new GVariant is floating
        // and its first user would take it over, so a reference of our own is held until both have
        // theirs.
        GVariant* filter = g_variant_ref_sink(filter_variant(request));
        g_variant_builder_add(options, "{sv}", "filters",
                              g_variant_new_array(G_VARIANT_TYPE("(sa(us))"), &filter, 1));
        g_variant_builder_add(options, "{sv}", "current_filter", filter);
        g_variant_unref(filter);
    });
}

}  // namespace kelo::platform
