/*
 * Builds the pipeline's three warning dialogs and posts them to the main thread, so the calling
 * worker goes on without waiting for an answer. Each show function builds a plain request and
 * passes it to post_dialog, which carries the request and its answer callback into a task for the
 * UI loop. The microphone dialog alone has a choice to act on: its callback takes the navigator
 * along and may open the settings page.
 */
#include "app/dictation/dialogs.h"

#include <string_view>

namespace kelo::dictation {
namespace {

// Matched by exact prefix against the text of an audio error, and the rest of the text is taken as
// the device name. The wording must stay the same as where the error is made, or the dialog no
// longer appears.
constexpr std::string_view kDeviceGone = "input device not found: ";

// Posts the dialog to the main thread; a loop that has ended drops it unseen.
void post_dialog(const DialogPorts& ports, platform::DialogRequest request,
                 platform::MessageDialogs::Answer answer) {
    // Both ports are checked at different times: the dispatcher now, the dialog service when the
    // task runs. The task holds its own shared pointer, so `ports` may be gone by then.
    if (!ports.ui) return;
    (void)ports.ui->post(
        [dialogs = ports.dialogs, request = std::move(request), answer = std::move(answer)]() mutable {
            if (dialogs) dialogs->show(std::move(request), std::move(answer));
        });
}

}  // namespace

std::optional<platform::DialogRequest> microphone_lost_request(const CoreError& error) {
    if (error.kind() != CoreError::Kind::Audio || !error.text().starts_with(kDeviceGone)) return std::nullopt;
    // "input device not found: USB Mic" gives "USB Mic". The prefix check above keeps the offset
    // within the text.
    const std::string device = error.text().substr(kDeviceGone.size());
    platform::DialogRequest request;
    request.title = "Microphone unavailable";
    request.message =
        "“" + device + "” is no longer available. Reconnect it, or choose another microphone in Settings.";
    request.kind = platform::DialogKind::warning;
    request.ok_label = "Open Settings";
    request.cancel_label = "Not Now";
    return request;
}

void show_microphone_lost(const DialogPorts& ports, MainNavigator navigator, const CoreError& error) {
    auto request = microphone_lost_request(error);
    // Callers may pass whichever recorder error they have; one that is not a lost device ends here
    // without a dialog.
    if (!request) return;
    post_dialog(ports, std::move(*request),
                [navigator = std::move(navigator)](platform::DialogButton chosen) {
                    on_microphone_dialog_answer(&navigator, chosen);
                });
}

void on_microphone_dialog_answer(const MainNavigator* navigator, platform::DialogButton chosen) {
    if (chosen != platform::DialogButton::ok) return;
    // The pointer may be null, and a navigator that was never bound has an empty function; calling
    // that would throw.
    if (navigator && navigator->navigate)
        navigator->navigate(Navigation{"settings", "dictation", "microphone"});
}

platform::DialogRequest pending_notice_request(std::string notice) {
    platform::DialogRequest request;
    request.title = "Profile switch not saved";
    request.message = std::move(notice);
    request.kind = platform::DialogKind::warning;
    return request;
}

void show_pending_notice(const DialogPorts& ports, std::string notice) {
    // The answer callback is empty because the notice offers no choice to act on.
    post_dialog(ports, pending_notice_request(std::move(notice)), {});
}

platform::DialogRequest library_unwritable_request(const std::string& folder, std::string_view reason) {
    platform::DialogRequest request;
    request.title = "Your library can't be written";
    // `reason` follows a full stop and gets none of its own, so it should be a whole sentence:
    // "... at /data/kelo. The disk is full."
    request.message =
        "kelo can't store anything in the library at " + folder + ". " + std::string(reason) +
        "\n\nYour dictations are kept, and go into the library as soon as it can be written again.";
    request.kind = platform::DialogKind::warning;
    return request;
}

void show_library_unwritable(const DialogPorts& ports, const std::string& folder, std::string_view reason) {
    post_dialog(ports, library_unwritable_request(folder, reason), {});
}

}  // namespace kelo::dictation
