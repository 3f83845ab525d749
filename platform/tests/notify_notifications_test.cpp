// libnotify against a minimal notification server written for the test, on
// a session bus of this program alone: no server at first, then the
// detected-audio registration withdrawing an earlier run's prompt from the
// same server, a "Record" press and a dismissal reaching the handlers, and a
// withdrawal. Nothing iterates the GLib default main context here: the
// service's own thread does all its work. The tests run one after another in
// one process, each with a bus of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/detected_audio.h"
#include "platform/linux/notify/libnotify_notifications.h"
#include "support/private_session_bus.h"
#include "support/wait_until.h"

namespace kelo::platform {
namespace {

namespace fs = std::filesystem;

// Drives LibnotifyNotifications over a private session bus against NotificationServer, which takes
// the desktop's notification name and records what clients ask of it. The first test follows
// prompts from post to the server and the answers back through the response handler, checking the
// ledger file along the way; the second covers the settings status, body escaping and a server
// that does not reply. The server handles calls on its own loop thread while the test thread emits
// signals and reads copies, so results that arrive later are waited for. Each test sets the bus
// address before it creates a client.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// The server side of the desktop notification protocol, as much as kelo uses: it numbers
// notifications from 100, answers closes with reason 3, and lets the test
// press buttons and dismiss as a user would.
class NotificationServer {
public:
    // One Notify call as received, with the id the server answered. The actions stay in the flat
    // form of the wire, key and label in turn.
    struct Shown {
        std::uint32_t id = 0;
        std::string summary, body;
        std::vector<std::string> actions;
    };

    // `capabilities`: what GetCapabilities answers; `silent`: past the
    // connection's first questions it answers nothing until it goes.
    explicit NotificationServer(const std::string& address,
                                std::vector<std::string> capabilities = {"actions", "body"},
                                bool silent = false)
        : capabilities_(std::move(capabilities)), silent_(silent) {
        // GDBus delivers method calls in the context that was the thread default when the object
        // was registered. Pushing this one around the connection and registration is what makes
        // on_call run on thread_, which later runs this context.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GError* err = nullptr;
        // A connection of its own, not the process-wide one g_bus_get would share. The message bus
        // flag makes GDBus say Hello to the bus, which is how the connection gets its unique name.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (connection_) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
            static const GDBusInterfaceVTable vtable = {&NotificationServer::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            // The registration keeps its own reference to the interface description, so the parsed
            // node can go now.
            g_dbus_node_info_unref(node);
            // The name is requested after the object is registered, so a client that sees the name
            // finds the object behind it. Calls that come in before the loop runs wait in the
            // context.
            GVariant* owned = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (owned) g_variant_unref(owned);
            unique_ = g_dbus_connection_get_unique_name(connection_);
        } else {
            g_error_free(err);
        }
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // Thread-default contexts belong to one thread, so the push made in the constructor does
        // not carry over and is repeated here.
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~NotificationServer() {
        // Quitting a loop that has not started has no effect: g_main_loop_run would set it running
        // afterwards and the join below would never return.
        testing::wait_until([&] { return g_main_loop_is_running(loop_); });
        for (GDBusMethodInvocation* held : held_)
            g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "gone");
        // The loop thread must have ended before the connection, the loop and the context are
        // released, because on_call uses this object through a raw pointer.
        g_main_loop_quit(loop_);
        thread_.join();
        if (connection_) {
            // Closing makes the bus drop the name at once, even if something else still holds a
            // reference to the connection.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    const std::string& unique_name() const { return unique_; }
    // Returns a copy made under the lock, since the loop thread may append at the same time.
    std::vector<Shown> shown() const {
        std::lock_guard lock(mu_);
        return shown_;
    }
    std::vector<std::uint32_t> closed_by_client() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Broadcasts the button signal and nothing more: the id is not checked against shown_, and the
    // notification is not closed. A test that wants the close as well calls close() afterwards.
    void press(std::uint32_t id, const char* action) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, action), nullptr);
    }
    // The reason is passed on as given: on_call uses 3 for a close the client asked for, and the
    // test passes 2 for its own.
    void close(std::uint32_t id, std::uint32_t reason) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, reason), nullptr);
    }

private:
    // Runs on the loop thread. Each call must end in exactly one reply, which also releases the
    // invocation, or be put in held_ for the destructor to answer.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        const std::string m = method;
        if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "kelo-test", "kelo", "1", "1.2"));
        } else if (m == "GetCapabilities") {
            std::lock_guard lock(self->mu_);
            ++self->capability_queries_;
            // For a silent server the first query raises the count to 1 and is answered; the next
            // raises it to 2 and is kept without a reply, so its caller goes on waiting.
            if (self->silent_ && self->capability_queries_ > 1) {  // connect's own query is answered
                self->held_.push_back(invocation);
                return;
            }
            // The format used below reads a null-terminated array of C strings, hence the closing
            // nullptr. It copies the strings, so the pointers need to last only for that call.
            std::vector<const gchar*> caps;
            for (const auto& c : self->capabilities_) caps.push_back(c.c_str());
            caps.push_back(nullptr);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps.data()));
        } else if (m == "Notify") {
            {
                std::lock_guard lock(self->mu_);
                // A silent server keeps the call before anything reaches shown_, so a held prompt
                // never counts as shown.
                if (self->silent_) {
                    self->held_.push_back(invocation);
                    return;
                }
            }
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint32 replaces = 0;
            gint32 timeout = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            // The ampersands in the format borrow the strings from params, so they are copied into
            // s and not freed. The iterator and the hints are owned here and are released below.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            Shown s;
            s.summary = summary;
            s.body = body;
            const gchar* a = nullptr;
            while (g_variant_iter_next(actions, "&s", &a)) s.actions.push_back(a);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mu_);
                // Zero asks for a new notification and takes the next number; any other value
                // keeps the replaced id. Two new ones get 100 and 101, while replacing 100 gives
                // 100 again and leaves next_id_ alone.
                s.id = replaces ? replaces : self->next_id_++;
                // Stored before the reply goes out, so once a post has completed its entry can be
                // found in shown().
                self->shown_.push_back(s);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
        } else if (m == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            {
                std::lock_guard lock(self->mu_);
                self->closed_.push_back(id);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Sent after the reply and outside the lock. The id need not have been shown here: the
            // prompt left by the earlier run, 77, is closed the same way.
            self->close(id, 3);
        } else {
            // GDBus itself turns away methods the description does not declare, so this is reached
            // only if one is added there without a branch here.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       m.c_str());
        }
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    // Stays empty when the connection could not be made, which the first test checks before it
    // uses the server.
    std::string unique_;
    // Guards the two lists the test thread copies while the loop thread appends, and is also held
    // when the id and query counters change. Mutable so that the const getters can lock it.
    mutable std::mutex mu_;
    std::vector<Shown> shown_;
    std::vector<std::uint32_t> closed_;
    // Counting from 100 keeps new ids apart from 77 and 78, which the first test writes into the
    // ledger.
    std::uint32_t next_id_ = 100;
    std::vector<std::string> capabilities_;
    bool silent_ = false;
    int capability_queries_ = 0;                // guarded by mu_
    std::vector<GDBusMethodInvocation*> held_;  // the silent server's; the loop thread's
};

// Gives an empty string for a file that cannot be opened, so a missing ledger and an empty one
// compare alike.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The steps depend on their order: the numbers of closes and responses waited for are totals since
// the start, so a step added early shifts the later ones.
TEST(LibnotifyNotifications, PromptsReachTheServerAndItsAnswersReachTheHandlers) {
    testing::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    const fs::path dir = fs::temp_directory_path() / ("kelo-notify-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path ledger = dir / "notifications";

    {
        LibnotifyNotifications none(ledger);
        auto connected = none.connect();
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().kind(), ErrorKind::unavailable);
        EXPECT_NE(connected.error().message().find("org.freedesktop.Notifications"), std::string::npos)
            << connected.error();
    }

    NotificationServer server(bus.address());
    // Each ledger line holds the server's unique name, the notification id and the request
    // identifier, separated by tabs. The line for 77 is written with this name, so it has to be a
    // real one.
    ASSERT_FALSE(server.unique_name().empty());
    // An earlier run left one prompt on this server; one on a server since gone.
    std::ofstream(ledger) << server.unique_name() << "\t77\tkelo-detected-audio:1:3:us.zoom.xos\n"
                          << ":1.9999\t78\tkelo-detected-audio:1:4:com.slack\n";

    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto notes = std::make_shared<LibnotifyNotifications>(ledger);
    AnswerCell cell;
    std::mutex mu;
    std::vector<PromptAnswer> answers;
    std::vector<NotificationResponse> responses;
    ASSERT_TRUE(install_detected_audio(
        notes,
        [&](const PromptAnswer& a) {
            std::lock_guard lock(mu);
            answers.push_back(a);
        },
        cell, pid));
    ASSERT_TRUE(testing::wait_until([&] { return !server.closed_by_client().empty(); }));
    // Exactly one close: 78 was recorded under another connection's name, so this server must not
    // be asked about it.
    EXPECT_EQ(server.closed_by_client(), (std::vector<std::uint32_t>{77}));
    // Watch every response on its way to the routing install set up.
    notes->set_response_handler([&](const NotificationResponse& r) {
        {
            std::lock_guard lock(mu);
            responses.push_back(r);
        }
        // This handler has to route the response itself, or no press would reach answers. The lock
        // is released first because routing can lead into the handler given to
        // install_detected_audio, which takes the same mutex, and a std::mutex cannot be locked
        // twice by one thread.
        route_response(r, cell, pid);
    });

    // Posts a prompt and returns the id the server gave it. Waiting for the result keeps the
    // captured promise alive until the callback has set it, and ensures the last entry in shown()
    // is this prompt.
    auto post = [&](std::uint64_t generation) {
        std::promise<Result<void>> done;
        auto result = done.get_future();
        const std::string id = request_identifier(pid, generation, "us.zoom.xos");
        notes->post({id, "Record Zoom with Meeting?", "Recording can include other people's audio.",
                     "kelo.detected-audio"},
                    [&](Result<void> r) { done.set_value(std::move(r)); });
        EXPECT_TRUE(result.get());
        return server.shown().back().id;
    };

    const std::uint32_t first = post(7);
    const auto shown = server.shown().back();
    EXPECT_EQ(shown.summary, "Record Zoom with Meeting?");
    EXPECT_EQ(shown.body, "Recording can include other people's audio.");
    EXPECT_EQ(shown.actions, (std::vector<std::string>{"kelo.detected-audio.record", "Record"}));
    // Comparing the whole file also proves that both lines of the earlier run are gone.
    EXPECT_EQ(read(ledger), server.unique_name() + "\t" + std::to_string(first) + "\t" +
                                request_identifier(pid, 7, "us.zoom.xos") + "\n");

    // "Record", then the server closes the answered notification: one answer.
    server.press(first, "kelo.detected-audio.record");
    server.close(first, 2);
    // Both signals leave on one connection and D-Bus keeps their order, so the press arrives
    // before the close. The emptied ledger is the sign to wait for before counting answers.
    ASSERT_TRUE(testing::wait_until([&] { return read(ledger).empty(); }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(answers, (std::vector<PromptAnswer>{{"us.zoom.xos", 7, true}}));
    }

    // Dismissed by the user: the dismissal reaches the handler, no answer.
    const std::uint32_t second = post(8);
    server.close(second, 2);
    // Two in total: the earlier press and this dismissal. The close that followed the press must
    // not have added one.
    ASSERT_TRUE(testing::wait_until([&] {
        std::lock_guard lock(mu);
        return responses.size() == 2;
    }));

    // Withdrawn by kelo: closed on the server, answered by nothing.
    const std::uint32_t third = post(9);
    notes->remove({request_identifier(pid, 9, "us.zoom.xos")});
    // The total includes the close of 77, so the second entry is this withdrawal.
    ASSERT_TRUE(testing::wait_until([&] { return server.closed_by_client().size() == 2; }));
    EXPECT_EQ(server.closed_by_client().back(), third);
    std::promise<std::vector<std::string>> listed;
    notes->delivered([&](std::vector<std::string> ids) { listed.set_value(std::move(ids)); });
    EXPECT_TRUE(listed.get_future().get().empty());
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(responses, (std::vector<NotificationResponse>{
                                 {request_identifier(pid, 7, "us.zoom.xos"), "kelo.detected-audio.record"},
                                 {request_identifier(pid, 8, "us.zoom.xos"), "dismiss"}}));
        EXPECT_EQ(answers.size(), 1u);
    }
    EXPECT_EQ(read(ledger), "");
    // Released by hand because notes is declared before cell, mu and the lists, and would
    // otherwise be destroyed after them while its handlers still refer to them.
    notes.reset();
    fs::remove_all(dir);
}

// In each block with a server, the server is declared before the client, so the client normally
// goes first and the bus name is free again for the next block.
TEST(LibnotifyNotifications, StatusFollowsTheServersCapabilitiesAndBodiesAreEscapedForMarkup) {
    testing::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    using S = NotificationSettingsStatus;
    const std::chrono::milliseconds limit(5000);
    {
        LibnotifyNotifications none{fs::path()};
        // Without a connection the status is a plain value and not an error.
        EXPECT_EQ(none.settings_status(limit), S::Unbundled);
    }
    {
        NotificationServer server(bus.address(), {"body"});
        LibnotifyNotifications notes{fs::path()};
        ASSERT_TRUE(notes.connect());
        // A server without actions cannot offer the Record button, so being able to show a body is
        // not enough to count as enabled.
        EXPECT_EQ(notes.settings_status(limit), S::AlertsDisabled);
    }
    {
        NotificationServer server(bus.address(), {"actions", "body", "body-markup"});
        LibnotifyNotifications notes{fs::path()};
        ASSERT_TRUE(notes.connect());
        EXPECT_EQ(notes.settings_status(limit), S::Enabled);
        std::promise<Result<void>> done;
        auto result = done.get_future();
        notes.post({"kelo-detected-audio:1:1:a", "Record <Zoom> & Co with Meeting?", "Tom & <Jerry>", "none"},
                   [&](Result<void> r) { done.set_value(std::move(r)); });
        ASSERT_TRUE(result.get());
        EXPECT_EQ(server.shown().back().summary, "Record <Zoom> & Co with Meeting?");
        // Only the body is escaped, each character once: the ampersands that the escaped angle
        // brackets bring in must not be escaped again.
        EXPECT_EQ(server.shown().back().body, "Tom &amp; &lt;Jerry&gt;");
    }
    {
        // A server that hangs holds the notification thread alone: the
        // caller's post returns, its query ends at its limit, and the post
        // hears the failure once the server goes.
        std::optional<NotificationServer> server(std::in_place, bus.address(),
                                                 std::vector<std::string>{"actions"}, true);
        LibnotifyNotifications notes{fs::path()};
        ASSERT_TRUE(notes.connect());
        std::promise<Result<void>> done;
        auto result = done.get_future();
        notes.post({"kelo-detected-audio:1:2:a", "Record A with Meeting?", "", "none"},
                   [&](Result<void> r) { done.set_value(std::move(r)); });
        const auto status = notes.settings_status(std::chrono::milliseconds(200));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().kind(), ErrorKind::timeout);
        EXPECT_EQ(status.error().message(),
                  "could not read the notification server's settings: timed out waiting on channel");
        EXPECT_TRUE(server->shown().empty());
        // Answers the held calls with errors and closes the connection, which lets the pending
        // post finish; the wait on its result below depends on this.
        server.reset();
        const auto posted = result.get();
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error().kind(), ErrorKind::unavailable);
        // The bus says so in one of two ways, by whichever comes first: the
        // name vanishing, or the call's recipient leaving without a reply.
        EXPECT_TRUE(posted.error().message().find("gone") != std::string::npos ||
                    posted.error().message().find("disconnected") != std::string::npos)
            << posted.error();
    }
}

}  // namespace
}  // namespace kelo::platform
