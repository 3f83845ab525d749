// GTK's own file dialogs behind the desktop chooser, with no portal on the
// bus: the dialog opens on a GTK loop on the test's X server, the test
// answers it as the user would, and the waiting caller gets that answer,
// not an early one.
#include "platform/linux/gtk/gtk_file_chooser.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/util/thread.h"
#include "core/util/ui_dispatch.h"
#include "platform/tests/support/x11_server.h"

// Fontconfig keeps its caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace kelo::platform {
namespace {

namespace fs = std::filesystem;
using Answer = FileChooser::Choice;

// A GTK main loop on a thread of its own, as the window shell runs one; jobs
// posted to it run there.
class GtkLoop final : public UiDispatch {
public:
    GtkLoop() {
        std::promise<bool> started;
        auto thread = spawn_named_thread("gtk-loop", [this, &started] {
            if (!gtk_init_check(nullptr, nullptr)) {
                started.set_value(false);
                return;
            }
            loop_ = g_main_loop_new(nullptr, FALSE);
            started.set_value(true);
            g_main_loop_run(loop_);
        });
        thread_ = std::move(*thread);
        ok_ = started.get_future().get();
    }
    ~GtkLoop() override {
        if (ok_) run([this] { g_main_loop_quit(loop_); });
        thread_.join();
        if (loop_) g_main_loop_unref(loop_);
    }
    bool ok() const { return ok_; }

    bool post(Job job) override {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Job*>(data))();
                return G_SOURCE_REMOVE;
            },
            new Job(std::move(job)), [](gpointer data) { delete static_cast<Job*>(data); });
        return true;
    }
    // Runs `fn` on the loop's thread and waits for it.
    template <typename F>
    auto run(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    GMainLoop* loop_ = nullptr;
    bool ok_ = false;
    NamedThread thread_;
};

// The open file dialog titled `title`, once GTK shows it (on the loop's thread).
GtkFileChooser* open_dialog(const std::string& title) {
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* w = windows; w && !found; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
            title == (gtk_window_get_title(window) ? gtk_window_get_title(window) : ""))
            found = GTK_FILE_CHOOSER(window);
    }
    g_list_free(windows);
    return found;
}

class GtkChooser : public ::testing::Test {
protected:
    void SetUp() override {
        auto& x = testing::X11TestServer::get();
        ASSERT_TRUE(x.ok()) << x.problem();
        setenv("DISPLAY", x.display().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GSETTINGS_BACKEND", "memory", 1);  // the dialog's own settings stay in the process
        unsetenv("GTK_USE_PORTAL");
        loop = std::make_unique<GtkLoop>();
        ASSERT_TRUE(loop->ok()) << "GTK could not open the display";
        fs::create_directories(dir);
        std::ofstream(dir / "small model.gguf") << "GGUF";
    }
    void TearDown() override {
        loop.reset();
        fs::remove_all(dir);
    }

    // Calls `ask` on a caller's thread, waits for the dialog titled `title`,
    // lets `answer` act on it as the user would (on GTK's thread) and returns
    // what the caller got. A caller answered before the dialog showed fails
    // the wait.
    Answer ask_and_answer(const std::function<Answer()>& ask, const std::string& title,
                          const std::function<void(GtkFileChooser*)>& answer) {
        std::promise<Answer> got;
        auto future = got.get_future();
        auto caller = spawn_named_thread("chooser-call", [&] { got.set_value(ask()); });
        EXPECT_TRUE(caller);
        GtkFileChooser* dialog = nullptr;
        for (int i = 0; i < 2000 && !dialog; ++i) {  // up to 20 s on a busy machine
            if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
            dialog = loop->run([&] { return open_dialog(title); });
            if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (dialog) {
            EXPECT_NE(future.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
                << "the caller was answered while the dialog was still open";
            loop->run([&] { answer(dialog); });
        } else {
            ADD_FAILURE() << "no dialog titled '" << title << "' opened before the caller was answered";
        }
        Answer result = future.get();
        caller->join();
        return result;
    }

    // Waits (on GTK's thread) until the dialog's own answer would be `uri`,
    // then presses its accept button.
    static void accept_when(GtkFileChooser* dialog, const std::string& uri) {
        for (int i = 0; i < 5000; ++i) {  // up to 10 s while the dialog reads the folder
            gchar* now = gtk_file_chooser_get_uri(dialog);
            const bool there = now && uri == now;
            g_free(now);
            if (there) break;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(2000);
        }
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }

    static std::string uri_of(const fs::path& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        std::string text = uri;
        g_free(uri);
        return text;
    }

    fs::path dir = fs::temp_directory_path() / ("kelo-gtk-chooser-" + std::to_string(::getpid()));
    std::unique_ptr<GtkLoop> loop;
};

TEST_F(GtkChooser, ThePickedFileFolderOrSavePathReachesTheWaitingCaller) {
    DesktopFileChooser chooser(std::shared_ptr<UiDispatch>(loop.get(), [](UiDispatch*) {}), nullptr);
    const fs::path model = dir / "small model.gguf";

    Answer file = ask_and_answer([&] { return chooser.choose_file("Choose a speech model file"); },
                                 "Choose a speech model file",
                                 [&](GtkFileChooser* d) {
                                     EXPECT_EQ(gtk_file_chooser_get_action(d), GTK_FILE_CHOOSER_ACTION_OPEN);
                                     EXPECT_FALSE(gtk_file_chooser_get_select_multiple(d));
                                     gtk_file_chooser_select_filename(d, model.c_str());
                                     accept_when(d, uri_of(model));
                                 });
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, std::optional<std::string>(uri_of(model)));

    Answer folder =
        ask_and_answer([&] { return chooser.choose_folder("Choose a folder"); }, "Choose a folder",
                       [&](GtkFileChooser* d) {
                           EXPECT_EQ(gtk_file_chooser_get_action(d), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
                           gtk_file_chooser_set_current_folder(d, dir.c_str());
                           accept_when(d, uri_of(dir));
                       });
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, std::optional<std::string>(uri_of(dir)));

    // The dialog starts with the suggested name; the caller gets it in the
    // folder the user went to.
    Answer saved = ask_and_answer(
        [&] {
            return chooser.save_file({.title = "Export audio",
                                      .suggested_name = "Team sync.wav",
                                      .filter_name = "WAV audio",
                                      .extensions = {"wav"}});
        },
        "Export audio",
        [&](GtkFileChooser* d) {
            EXPECT_EQ(gtk_file_chooser_get_action(d), GTK_FILE_CHOOSER_ACTION_SAVE);
            gchar* name = gtk_file_chooser_get_current_name(d);
            EXPECT_STREQ(name, "Team sync.wav");
            g_free(name);
            GtkFileFilter* filter = gtk_file_chooser_get_filter(d);
            EXPECT_STREQ(filter ? gtk_file_filter_get_name(filter) : nullptr, "WAV audio");
            gtk_file_chooser_set_current_folder(d, dir.c_str());
            accept_when(d, uri_of(dir / "Team sync.wav"));
        });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, std::optional<std::string>(uri_of(dir / "Team sync.wav")));
}

TEST_F(GtkChooser, ADialogClosedWithoutAChoiceIsNoChoice) {
    DesktopFileChooser chooser(std::shared_ptr<UiDispatch>(loop.get(), [](UiDispatch*) {}), nullptr);
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
        Answer got = ask_and_answer([&] { return chooser.choose_folder("Pick"); }, "Pick",
                                    [&](GtkFileChooser* d) { gtk_dialog_response(GTK_DIALOG(d), response); });
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, std::nullopt) << response;
    }
    // And the next dialog opens and answers as the first did.
    Answer again = ask_and_answer([&] { return chooser.choose_file("Again"); }, "Again",
                                  [&](GtkFileChooser* d) {
                                      gtk_file_chooser_select_filename(d, (dir / "small model.gguf").c_str());
                                      accept_when(d, uri_of(dir / "small model.gguf"));
                                  });
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, std::optional<std::string>(uri_of(dir / "small model.gguf")));
}

}  // namespace
}  // namespace kelo::platform
