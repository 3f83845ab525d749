// The dialogs of the dictation pipeline: the chosen microphone has gone
// away, a profile switch could not save its choice, and the library cannot
// be written. Both are handed to
// the desktop's dialog service from the main thread and never block the
// dictation worker; the answer comes back through a callback.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/dictation/results.h"
#include "app/shell/app_states.h"
#include "core/error.h"
#include "core/util/ui_dispatch.h"
#include "platform/message_dialogs.h"

namespace kelo::dictation {

// What a dialog goes through: the main thread that shows it and the dialog
// service. Either one null drops the dialog unseen, as does a main loop that
// has ended.
struct DialogPorts {
    std::shared_ptr<UiDispatch> ui;
    std::shared_ptr<platform::MessageDialogs> dialogs;
};

// The "Microphone unavailable" request for `error`, or none when the error is
// not a lost input device. Its answer goes through `navigator`.
std::optional<platform::DialogRequest> microphone_lost_request(const CoreError& error);
void show_microphone_lost(const DialogPorts& ports, MainNavigator navigator, const CoreError& error);

// The answer of the microphone dialog: "Open Settings" opens the microphone
// setting in the main window through `navigator` (null: there is none).
void on_microphone_dialog_answer(const MainNavigator* navigator, platform::DialogButton chosen);

platform::DialogRequest pending_notice_request(std::string notice);
void show_pending_notice(const DialogPorts& ports, std::string notice);

// "Your library can't be written": why (`reason`), and that the takes are
// kept until it can be.
platform::DialogRequest library_unwritable_request(const std::string& folder, std::string_view reason);
void show_library_unwritable(const DialogPorts& ports, const std::string& folder, std::string_view reason);

}  // namespace kelo::dictation
