// GtkFileChooserNative behind the file-chooser port.
#include "platform/linux/gtk/gtk_file_chooser.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/util/log.h"

namespace kelo::platform {
namespace {

using Answer = Result<std::optional<std::string>>;

// The caller's side of one dialog; the UI thread fills it in.
struct Pending {
    // Guards `done` and `answer`, which the waiting caller and the answering thread share.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // A success holding no file, which is how a dialog closed without a choice is reported.
    Answer answer = std::optional<std::string>();

    void finish(Answer a) {
        {
            std::lock_guard lock(mu);
            // The first answer stands; a later one is dropped, so the caller never sees its answer
            // change.
            if (done) return;
            done = true;
            answer = std::move(a);
        }
        // Sent after the lock is released, so the woken caller need not wait for it again.
        cv.notify_all();
    }
};

// The one answer a waiting caller gets, carried by the job that shows the
// dialog and then by the dialog itself. Move-only: a moved-from reply is
// empty, so exactly one holder answers. A holder destroyed before it
// answered (a job dropped unrun because the loop ended, a dialog destroyed
// without a response) answers with `unanswered`.
class Reply {
public:
    Reply(std::shared_ptr<Pending> pending, Error unanswered)
        : pending_(std::move(pending)), unanswered_(std::move(unanswered)) {}
    Reply(Reply&& other) noexcept
        : pending_(std::exchange(other.pending_, nullptr)), unanswered_(std::move(other.unanswered_)) {}
    // Assigning over a reply could discard a caller that is still waiting, so replies can only be
    // constructed by a move.
    Reply& operator=(Reply&&) = delete;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (pending_) pending_->finish(std::unexpected(std::move(unanswered_)));
    }

    void answer(Answer a) {
        // Emptying the pointer first makes a second call do nothing and leaves the destructor
        // nothing to answer.
        if (auto pending = std::exchange(pending_, nullptr)) pending->finish(std::move(a));
    }
    // The same caller, answered later by another holder.
    Reply hand_on(Error unanswered) { return Reply(std::exchange(pending_, nullptr), std::move(unanswered)); }

private:
    // Null once this holder has answered or passed the caller on.
    std::shared_ptr<Pending> pending_;
    Error unanswered_;
};

constexpr const char* kReplyKey = "kelo-file-dialog-reply";

// Runs on the UI thread when the user closes the dialog. The reply it fetches still belongs to the
// dialog and must not be deleted here.
void on_response(GtkNativeDialog* dialog, gint response, gpointer) {
    auto* reply = static_cast<Reply*>(g_object_get_data(G_OBJECT(dialog), kReplyKey));
    // Any response but accept, such as Cancel, keeps this value: a success without a file, not an
    // error.
    Answer answer = std::optional<std::string>();
    if (response == GTK_RESPONSE_ACCEPT) {
        // GTK hands over a newly allocated string, so it is copied and then freed.
        gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
        if (uri) {
            answer = std::optional<std::string>(uri);
            g_free(uri);
        } else {
            answer = fail(ErrorKind::protocol, "the file dialog answered without a file");
        }
    }
    // Must come before the dialog is released: a reply destroyed while still full would report
    // that the dialog closed without an answer, and the user's choice would be lost.
    reply->answer(std::move(answer));
    g_object_unref(dialog);  // destroys the now empty reply with it
}

}  // namespace

// Tries the portal on the calling thread, then posts a GTK dialog to the UI thread and blocks
// until it is answered. Calling this on the UI thread would hang at the wait, because the posted
// job could never run. `through_portal` is used only during the call, while `make_dialog` runs
// later on the other thread and must own what it uses.
Answer DesktopFileChooser::show(const std::function<Answer(PortalFileChooser&)>& through_portal,
                                std::function<void*()> make_dialog) {
    if (portal_ && portal_->available()) {
        auto chosen = through_portal(*portal_);
        // A portal dialog closed without a choice is a success too, so cancelling it does not
        // bring up a second dialog.
        if (chosen) return chosen;
        // A portal without a working chooser behind it: GTK's own dialog instead.
        log::warn("kelo_platform::file_chooser", "the portal's file chooser failed ({}); using GTK's dialog",
                  chosen.error());
    }
    // Shared, because the waiting caller and the holder of the reply both need it and either may
    // finish with it first.
    auto pending = std::make_shared<Pending>();
    Reply reply(pending,
                Error(ErrorKind::unavailable, "the window shell ended before the file dialog opened"));
    // The job takes over the reply. If it is destroyed before it runs, the reply's destructor
    // wakes the caller with the error given above.
    const bool posted = ui_ && ui_->post([reply = std::move(reply),
                                          make_dialog = std::move(make_dialog)]() mutable {
        auto* dialog = static_cast<GtkFileChooserNative*>(make_dialog());
        // From here the dialog owns the reply and deletes it when it is itself destroyed, so a
        // dialog that goes away without a response still ends the wait. Handing the reply on also
        // changes the fallback error from "unavailable" to "cancelled".
        g_object_set_data_full(
            G_OBJECT(dialog), kReplyKey,
            new Reply(reply.hand_on(Error(ErrorKind::cancelled, "the file dialog closed without an answer"))),
            [](gpointer r) { delete static_cast<Reply*>(r); });
        // Connected before the dialog is shown, so no response can come before the handler is in
        // place.
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    // A refused job will show no dialog, so the call returns without waiting.
    if (!posted)
        return fail(ErrorKind::unavailable, "the file dialog cannot be shown: the window shell has ended");
    std::unique_lock lock(pending->mu);
    // The condition covers an answer that arrived before the wait began, as well as wake-ups
    // without one.
    pending->cv.wait(lock, [&] { return pending->done; });
    return pending->answer;
}

Answer DesktopFileChooser::choose_file(const std::string& title) {
    // The portal function may borrow `title` because it finishes within the call; the dialog
    // function takes a copy for the UI thread.
    return show([&](PortalFileChooser& portal) { return portal.choose_file(title); },
                [title]() -> void* {
                    // The new dialog comes with one reference, which the response handler gives
                    // up. It has no parent window.
                    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
                    // One file at most, since the handler reads a single URI.
                    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
                    return dialog;
                });
}

Answer DesktopFileChooser::choose_folder(const std::string& title) {
    return show([&](PortalFileChooser& portal) { return portal.choose_folder(title); },
                [title]() -> void* {
                    // Differs from choosing a file in the action, which makes the dialog return a
                    // folder, and in the button text.
                    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
                    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
                    return dialog;
                });
}

Answer DesktopFileChooser::save_file(const SaveFileRequest& request) {
    // The request is copied whole into the dialog function, since its name and extensions are read
    // on the UI thread.
    return show([&](PortalFileChooser& portal) { return portal.save_file(request); },
                [request]() -> void* {
                    // An empty title is passed as null, which leaves the title to GTK rather than
                    // showing a blank one.
                    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
                        request.title.empty() ? nullptr : request.title.c_str(), nullptr,
                        GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
                    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
                    // Callers may replace the chosen file without asking, so the dialog has to ask
                    // about an existing one.
                    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
                    if (!request.suggested_name.empty())
                        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
                    if (!request.extensions.empty()) {
                        GtkFileFilter* filter = gtk_file_filter_new();
                        // Without a name of its own the filter shows its first extension:
                        // extensions "wav" and "flac" give a filter called "wav".
                        gtk_file_filter_set_name(filter, request.filter_name.empty()
                                                             ? request.extensions.front().c_str()
                                                             : request.filter_name.c_str());
                        // All extensions go into the one filter, so files matching any of them are
                        // listed together.
                        for (const std::string& ext : request.extensions)
                            gtk_file_filter_add_pattern(filter, extension_glob(ext).c_str());
                        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
                    }
                    return dialog;
                });
}

}  // namespace kelo::platform
