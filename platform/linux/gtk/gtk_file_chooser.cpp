// GtkFileChooserNative behind the file-chooser port.
#include "platform/linux/gtk/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/util/log.h"

namespace kelo::platform {
namespace {

using Answer = std::expected<std::optional<std::string>, std::string>;

// The caller's side of one dialog; the UI thread fills it in.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Answer answer = std::optional<std::string>();

    void finish(Answer a) {
        {
            std::lock_guard lock(mu);
            if (done) return;
            done = true;
            answer = std::move(a);
        }
        cv.notify_all();
    }
};

// Answers the caller when a posted job is dropped unrun (the loop ended).
struct AnswerIfDropped {
    std::shared_ptr<Pending> pending;
    ~AnswerIfDropped() {
        if (pending)
            pending->finish(
                std::unexpected(std::string("the window shell ended before the file dialog opened")));
    }
};

struct DialogData {
    std::shared_ptr<Pending> pending;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer user_data) {
    auto* data = static_cast<DialogData*>(user_data);
    Answer answer = std::optional<std::string>();
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
        if (uri) {
            answer = std::optional<std::string>(uri);
            g_free(uri);
        } else {
            answer = std::unexpected(std::string("the file dialog answered without a file"));
        }
    }
    data->pending->finish(std::move(answer));
    delete data;
    g_object_unref(dialog);
}

}  // namespace

Answer DesktopFileChooser::show(const std::function<Answer(PortalFileChooser&)>& through_portal,
                                std::function<void*()> make_dialog) {
    if (portal_ && portal_->available()) {
        auto chosen = through_portal(*portal_);
        if (chosen) return chosen;
        // A portal without a working chooser behind it: GTK's own dialog instead.
        log::warn("kelo_platform::file_chooser", "the portal's file chooser failed ({}); using GTK's dialog",
                  chosen.error());
    }
    auto pending = std::make_shared<Pending>();
    auto guard = std::make_unique<AnswerIfDropped>(AnswerIfDropped{pending});
    const bool posted =
        ui_ && ui_->post([guard = std::move(guard), make_dialog = std::move(make_dialog)]() mutable {
            std::shared_ptr<Pending> pending = std::exchange(guard->pending, nullptr);
            auto* dialog = static_cast<GtkFileChooserNative*>(make_dialog());
            g_signal_connect(dialog, "response", G_CALLBACK(on_response), new DialogData{pending});
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
    if (!posted)
        return std::unexpected(std::string("the file dialog cannot be shown: the window shell has ended"));
    std::unique_lock lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->done; });
    return pending->answer;
}

Answer DesktopFileChooser::choose_file(const std::string& title) {
    return show([&](PortalFileChooser& portal) { return portal.choose_file(title); },
                [title]() -> void* {
                    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
                    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
                    return dialog;
                });
}

Answer DesktopFileChooser::choose_folder(const std::string& title) {
    return show([&](PortalFileChooser& portal) { return portal.choose_folder(title); },
                [title]() -> void* {
                    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
                    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
                    return dialog;
                });
}

Answer DesktopFileChooser::save_file(const SaveFileRequest& request) {
    return show([&](PortalFileChooser& portal) { return portal.save_file(request); },
                [request]() -> void* {
                    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                        request.title.empty() ? nullptr : request.title.c_str(), nullptr,
                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
                    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                    if (!request.suggested_name.empty())
                        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
                    if (!request.extensions.empty()) {
                        GtkFileFilter* filter = gtk_file_filter_new();
                        gtk_file_filter_set_name(filter, request.filter_name.empty()
                                                             ? request.extensions.front().c_str()
                                                             : request.filter_name.c_str());
                        for (const std::string& ext : request.extensions)
                            gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
                        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
                    }
                    return dialog;
                });
}

}  // namespace kelo::platform
