// Message dialogs over GTK, shown on the window shell's main thread.
#include <gtk/gtk.h>

#include "platform/linux/gtk/gtk_window_shell.h"

namespace kelo::platform {

// Posts the building of a dialog to the UI thread and returns without waiting for an answer. The
// posted job creates the dialog, ties its response signal to a heap record holding the callback,
// and presents it. The response handler frees that record, destroys the dialog and only then calls
// the callback.
void GtkMessageDialogs::show(DialogRequest request, Answer on_answer) {
    ui_->post([request = std::move(request), on_answer = std::move(on_answer)]() mutable {
        // Either label alone asks for two buttons: with only cancel_label set, the other button
        // reads OK.
        const bool two = request.ok_label.has_value() || request.cancel_label.has_value();
        GtkWidget* dialog = gtk_message_dialog_new(
            nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
            request.kind == DialogKind::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
            "%s", request.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
        if (two)
            gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.value_or("Cancel").c_str(),
                                  GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        struct Pending {
            Answer answer;
            bool two;
        };
        auto* pending = new Pending{std::move(on_answer), two};
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                             auto* p = static_cast<Pending*>(data);
                             // Closing a one-button dialog from its title bar counts as ok; with
                             // two buttons it counts as cancel.
                             const bool ok =
                                 response == GTK_RESPONSE_OK || (!p->two && response != GTK_RESPONSE_NONE);
                             // Moved out first, because the record is freed before the callback
                             // runs.
                             Answer answer = std::move(p->answer);
                             delete p;
                             gtk_widget_destroy(GTK_WIDGET(d));
                             if (answer) answer(ok ? DialogButton::ok : DialogButton::cancel);
                         }),
                         pending);
        gtk_window_present(GTK_WINDOW(dialog));
    });
}

}  // namespace kelo::platform
