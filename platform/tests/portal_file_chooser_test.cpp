// The portal's file chooser against a stand-in portal on a private session
// bus: the dialogs are asked for with the title and one file or folder, or
// a suggested name and one filter to save, the answer comes back through
// the request's Response signal, and a bus without a portal says so.
#include "platform/linux/portal/portal_file_chooser.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/util/thread.h"
#include "core/util/ui_dispatch.h"
#include "platform/linux/gtk/gtk_file_chooser.h"
#include "platform/tests/support/private_session_bus.h"

namespace kelo::platform {
namespace {

// GDBus checks an incoming call against these signatures before handing it to on_call, so the
// format string that unpacks the parameters there has to match the argument types given here.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// Owns org.freedesktop.portal.Desktop on the bus and answers OpenFile with a
// scripted Response (or, with `vanish`, by leaving the bus).
class FakePortal {
public:
    // One dialog request as the portal received it. on_call overwrites both flags, so an option
    // that was left out reads as false, and a text option that was left out stays an empty string.
    struct Call {
        std::string method;
        std::string title;
        bool multiple = true;
        bool directory = true;
        std::string token;
        std::string current_name;
        // The filters and the current filter as GVariant text.
        std::string filters;
        std::string current_filter;
    };

    // Starts the portal's thread and blocks until the bus name is owned or the attempt has failed,
    // so a test can call the portal as soon as construction returns. Check ready() first, because
    // a failure is not thrown. `response` and `uris` are the scripted answer to each call; empty
    // `uris` leaves the "uris" entry out of it.
    FakePortal(std::string address, guint32 response, std::vector<std::string> uris, bool vanish = false)
        : address_(std::move(address)), response_(response), uris_(std::move(uris)), vanish_(vanish) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        auto t = spawn_named_thread("fake-portal", [this] { run(); });
        thread_ = std::move(*t);
        std::unique_lock lock(mu_);
        // The predicate is checked before waiting, so a notification sent before this thread gets
        // here is not lost.
        cv_.wait(lock, [&] { return owned_ || failed_; });
    }
    // The quit is posted as a job on the loop's own context instead of being called from this
    // thread. If the connection failed, the loop never ran and the posted job is simply dropped
    // with the context.
    ~FakePortal() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // The thread still uses the loop and the context until run() returns, so the join has to
        // come before both unrefs.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool ready() const { return owned_; }
    // Returns a copy taken under the lock, since on_call appends from the portal's thread.
    std::vector<Call> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    // Plays one dialog on the portal's thread: records the request, returns the request handle,
    // then emits Response on that handle. The call is recorded before the reply goes out, so a
    // test whose chooser has returned finds it in calls().
    static void on_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        auto* self = static_cast<FakePortal*>(self_ptr);
        if (std::string(method) != "OpenFile" && std::string(method) != "SaveFile") return;
        const gchar *parent = nullptr, *title = nullptr;
        GVariant* options = nullptr;
        // The "&s" strings are borrowed from params, while "@a{sv}" hands over a reference to the
        // options, which is released further down. Strings looked up in the options are borrowed
        // too, so they are copied into the Call before that release.
        g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
        Call call;
        call.method = method;
        call.title = title;
        gboolean flag = FALSE;
        // The lookup fails when the key is missing or is not a boolean, and either case counts as
        // false.
        call.multiple = g_variant_lookup(options, "multiple", "b", &flag) && flag;
        call.directory = g_variant_lookup(options, "directory", "b", &flag) && flag;
        const gchar* token = nullptr;
        if (g_variant_lookup(options, "handle_token", "&s", &token)) call.token = token;
        const gchar* name = nullptr;
        if (g_variant_lookup(options, "current_name", "&s", &name)) call.current_name = name;
        for (auto [key, text] :
             {std::pair{"filters", &call.filters}, {"current_filter", &call.current_filter}}) {
            if (GVariant* value = g_variant_lookup_value(options, key, nullptr)) {
                // TRUE asks for type annotations, which is why the expected texts in the tests
                // read "uint32 0" and not just "0".
                gchar* printed = g_variant_print(value, TRUE);
                *text = printed;
                g_free(printed);
                g_variant_unref(value);
            }
        }
        g_variant_unref(options);
        {
            std::lock_guard lock(self->mu_);
            self->calls_.push_back(call);
        }
        // Builds the request path from the caller's unique name and its token. A sender ":1.7"
        // loses its colon and has its dot replaced, giving "1_7", so with token "abc" the path
        // ends in "request/1_7/abc". The caller knows both parts and can work out the same path
        // itself.
        std::string s = sender + 1;
        for (char& c : s)
            if (c == '.') c = '_';
        const std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + call.token;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
        // The handle has already been returned, so the caller is left with an open request whose
        // Response will not come, and has to notice that the name's owner is gone.
        if (self->vanish_) {
            g_bus_unown_name(self->owner_);
            return;
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (!self->uris_.empty()) {
            std::vector<const char*> list;
            for (const auto& u : self->uris_) list.push_back(u.c_str());
            // The explicit length means the pointer list needs no terminating null. The strings
            // are copied into the variant, so the list may go out of scope before the signal is
            // sent.
            g_variant_builder_add(&results, "{sv}", "uris",
                                  g_variant_new_strv(list.data(), static_cast<gssize>(list.size())));
        }
        // Addressed to the caller alone, and sent after the method reply on the same connection.
        // g_variant_new consumes the builder, so it is not cleared separately.
        g_dbus_connection_emit_signal(conn, sender, path.c_str(), "org.freedesktop.portal.Request",
                                      "Response", g_variant_new("(ua{sv})", self->response_, &results),
                                      nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                            GError**, gpointer) {
        return g_variant_new_uint32(4);
    }

    // Body of the portal's thread: connects, exports the object, takes the name, serves until the
    // destructor quits the loop, then undoes it in reverse. Both failure and success wake the
    // constructor; without that it would wait forever.
    void run() {
        // GDBus delivers method calls and name callbacks to the context that is the thread default
        // at registration. Pushing this one first makes them run on this thread, inside loop_.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* info = conn ? g_dbus_node_info_new_for_xml(kIntrospection, nullptr) : nullptr;
        if (info) {
            static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
            // The object is exported before the name is requested, so a client that sees the name
            // on the bus also finds the object behind it.
            g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            owner_ = g_bus_own_name_on_connection(
                conn, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer p) {
                    auto* self = static_cast<FakePortal*>(p);
                    std::lock_guard lock(self->mu_);
                    self->owned_ = true;
                    self->cv_.notify_all();
                },
                [](GDBusConnection*, const gchar*, gpointer p) {
                    auto* self = static_cast<FakePortal*>(p);
                    std::lock_guard lock(self->mu_);
                    self->failed_ = true;
                    self->cv_.notify_all();
                },
                this, nullptr);
        } else {
            std::lock_guard lock(mu_);
            failed_ = true;
            cv_.notify_all();
        }
        if (error) g_error_free(error);
        if (!failed_) g_main_loop_run(loop_);
        // With `vanish`, on_call has already given the name up, so it is not released a second
        // time here.
        if (owner_ && !vanish_) g_bus_unown_name(owner_);
        if (info) g_dbus_node_info_unref(info);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(context_);
    }

    std::string address_;
    guint32 response_;
    std::vector<std::string> uris_;
    bool vanish_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    NamedThread thread_;
    guint owner_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    // Atomic because ready() reads it without taking mu_.
    std::atomic<bool> owned_{false};
    bool failed_ = false;
    std::vector<Call> calls_;
};

// Gives each test its own bus. `config` is declared before `bus` because the bus is constructed
// from it.
class PortalChooser : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
    void TearDown() override { std::filesystem::remove(config); }
    std::string config = testing::isolated_bus_config();
    testing::PrivateSessionBus bus{config};
};

TEST_F(PortalChooser, TheChosenFileComesBackAsItsUri) {
    FakePortal portal(bus.address(), 0, {"file:///home/me/Models/large%20v3.gguf"});
    ASSERT_TRUE(portal.ready());
    PortalFileChooser chooser(bus.address());
    EXPECT_TRUE(chooser.available());
    auto chosen = chooser.choose_file("Choose a speech model file");
    ASSERT_TRUE(chosen) << chosen.error();
    // The URI comes back exactly as the portal sent it, with "%20" still encoded.
    EXPECT_EQ(*chosen, std::optional<std::string>("file:///home/me/Models/large%20v3.gguf"));
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title, "Choose a speech model file");
    EXPECT_FALSE(calls[0].multiple);
    EXPECT_FALSE(calls[0].directory);
    EXPECT_FALSE(calls[0].token.empty());
}

TEST_F(PortalChooser, AFolderIsPickedThroughOpenFile) {
    FakePortal portal(bus.address(), 0, {"file:///home/me/Exports"});
    ASSERT_TRUE(portal.ready());
    auto chosen = PortalFileChooser(bus.address()).choose_folder("Choose a folder for the exported audio");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::optional<std::string>("file:///home/me/Exports"));
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "OpenFile");
    EXPECT_EQ(calls[0].title, "Choose a folder for the exported audio");
    EXPECT_TRUE(calls[0].directory);
    EXPECT_FALSE(calls[0].multiple);
}

TEST_F(PortalChooser, ASaveDialogProposesTheNameAndOneFilter) {
    FakePortal portal(bus.address(), 0, {"file:///home/me/Team%20sync.wav"});
    ASSERT_TRUE(portal.ready());
    PortalFileChooser chooser(bus.address());
    auto chosen = chooser.save_file({.title = "Save",
                                     .suggested_name = "Team sync.wav",
                                     .filter_name = "WAV audio",
                                     .extensions = {"wav"}});
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::optional<std::string>("file:///home/me/Team%20sync.wav"));
    // Without extensions there is no filter at all, and no name no proposal.
    ASSERT_TRUE(chooser.save_file({}));
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "SaveFile");
    EXPECT_EQ(calls[0].title, "Save");
    EXPECT_EQ(calls[0].current_name, "Team sync.wav");
    EXPECT_EQ(calls[0].filters, "[('WAV audio', [(uint32 0, '*.[wW][aA][vV]')])]");
    EXPECT_EQ(calls[0].current_filter, "('WAV audio', [(uint32 0, '*.[wW][aA][vV]')])");
    EXPECT_EQ(calls[1].method, "SaveFile");
    EXPECT_EQ(calls[1].current_name, "");
    EXPECT_EQ(calls[1].filters, "");
    EXPECT_EQ(calls[1].current_filter, "");
}

// Each letter becomes a bracket pair of both cases, while digits and dots stay as they are. The
// glob characters are bracketed so they stand for themselves: "a*?[" turns into "*." followed by
// "[aA]", "[*]", "[?]" and "[[]". An empty extension leaves just "*.".
TEST(PortalFilters, AnExtensionMatchesInAnyLetterCaseAndGlobCharactersLiterally) {
    const std::pair<const char*, const char*> rows[] = {{"wav", "*.[wW][aA][vV]"},
                                                        {"MP3", "*.[mM][pP]3"},
                                                        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
                                                        {"a*?[", "*.[aA][*][?][[]"},
                                                        {"", "*."}};
    for (auto [ext, glob] : rows) EXPECT_EQ(extension_glob(ext), glob) << ext;
}

// Response 1 is a successful result holding no file, so callers can tell a user who backed out
// from a failure. Response 2 becomes an error.
TEST_F(PortalChooser, ACancelledDialogIsNoChoiceAndAnEndedOneAnError) {
    {
        // The inner block destroys this portal before the next one asks for the same bus name. If
        // it were still running, the second would be queued behind it and ready() would be false.
        FakePortal portal(bus.address(), 1, {});
        ASSERT_TRUE(portal.ready());
        auto chosen = PortalFileChooser(bus.address()).choose_file("t");
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, std::nullopt);
    }
    FakePortal portal(bus.address(), 2, {});
    ASSERT_TRUE(portal.ready());
    auto ended = PortalFileChooser(bus.address()).choose_file("t");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(),
              Error(ErrorKind::cancelled, "the desktop's file chooser closed without an answer"));
}

TEST_F(PortalChooser, APortalThatLeavesBeforeAnsweringIsAnError) {
    FakePortal portal(bus.address(), 0, {}, true);
    ASSERT_TRUE(portal.ready());
    auto chosen = PortalFileChooser(bus.address()).choose_file("t");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(),
              Error(ErrorKind::unavailable, "the desktop's file chooser went away before answering"));
}

TEST_F(PortalChooser, ABusWithoutAPortalHasNone) {
    PortalFileChooser chooser(bus.address());
    EXPECT_FALSE(chooser.available());
    auto chosen = chooser.choose_file("t");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().kind(), ErrorKind::unavailable);
    // rfind with position 0 tests for a prefix. The rest of the message is left unchecked.
    EXPECT_EQ(chosen.error().message().rfind("the desktop's file chooser refused: ", 0), 0u)
        << chosen.error();
    EXPECT_FALSE(PortalFileChooser("unix:path=/nonexistent/kelo-bus").available());
}

TEST_F(PortalChooser, TheDesktopChooserPrefersThePortalAndNeverWaitsOnAnEndedWindowShell) {
    auto ui = std::make_shared<QueuedUiDispatch>();
    {
        FakePortal portal(bus.address(), 0, {"file:///srv/model.gguf"});
        ASSERT_TRUE(portal.ready());
        DesktopFileChooser chooser(ui, std::make_shared<PortalFileChooser>(bus.address()));
        auto chosen = chooser.choose_file("t");
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(*chosen, std::optional<std::string>("file:///srv/model.gguf"));
        ASSERT_TRUE(chooser.choose_folder("folder"));
        ASSERT_TRUE(chooser.save_file({.title = "save", .extensions = {"txt"}}));
        EXPECT_EQ(ui->pending(), 0u);  // GTK's dialog was not needed
        const auto calls = portal.calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1].method + calls[1].title, "OpenFilefolder");
        EXPECT_TRUE(calls[1].directory);
        EXPECT_EQ(calls[2].method + calls[2].title, "SaveFilesave");
        // A filter without a name is named after its extension.
        EXPECT_EQ(calls[2].current_filter, "('txt', [(uint32 0, '*.[tT][xX][tT]')])");
    }
    // No portal: GTK's dialog is posted to the UI thread. When the loop ends
    // before it runs, the waiting caller is answered.
    DesktopFileChooser chooser(ui, std::make_shared<PortalFileChooser>(bus.address()));
    // The outer optional says whether the call has returned at all, the Result whether it failed,
    // and the inner optional whether a file was chosen. The caller's thread writes it, and it is
    // read only after the join.
    std::optional<Result<std::optional<std::string>>> answer;
    // choose_file blocks until the dialog is answered, so it needs a thread of its own while this
    // one plays the UI thread.
    auto caller = spawn_named_thread("chooser-call", [&] { answer = chooser.choose_file("t"); });
    ASSERT_TRUE(caller);
    while (ui->pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The queue is closed without having been drained, so the posted dialog has not run. The join
    // below returns only if closing the queue releases the waiting caller.
    ui->close();
    caller->join();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(),
              Error(ErrorKind::unavailable, "the window shell ended before the file dialog opened"));
    // And after it ended, nothing is posted at all.
    auto later = chooser.choose_file("t");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(),
              Error(ErrorKind::unavailable, "the file dialog cannot be shown: the window shell has ended"));
}

}  // namespace
}  // namespace kelo::platform
